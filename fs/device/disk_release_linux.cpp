/*
 * Finds the mounts that belong to a disk and unmounts them. The path yields a device number, sysfs
 * adds those of the partitions, and the process's mount table is filtered by that set. Matching
 * goes by number, so the name a device was mounted under does not matter.
 */
#include "fs/device/disk_release_linux.h"

#include <algorithm>
#include <dirent.h>
#include <fstream>
#include <sstream>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

namespace {

// Mount points in mountinfo escape blanks and backslashes as octal: "\040".
std::string unescape_octal(const std::string &field)
{
    std::string out;
    for (size_t i = 0; i < field.size(); i++) {
        // Three digits must follow the backslash, else it is kept as it stands. "my\040card"
        // becomes "my card".
        if (field[i] == '\\' && i + 3 < field.size()) {
            const std::string digits = field.substr(i + 1, 3);
            if (std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '7'; })) {
                out += char(std::stoi(digits, nullptr, 8));
                i += 3;
                continue;
            }
        }
        out += field[i];
    }
    return out;
}

// Parses text such as "8:1"; dev is left unset on failure.
bool read_dev_file(const std::string &path, dev_t *dev)
{
    std::ifstream in(path);
    unsigned maj = 0, min = 0;
    char colon = 0;
    if (!(in >> maj >> colon >> min) || colon != ':')
        return false;
    *dev = makedev(maj, min);
    return true;
}

} // namespace

std::vector<dev_t> disk_device_numbers(dev_t disk)
{
    // The disk's own number stays in the result even when sysfs cannot be read.
    std::vector<dev_t> devices{disk};
    std::ostringstream sys;
    sys << "/sys/dev/block/" << major(disk) << ':' << minor(disk);
    DIR *dir = opendir(sys.str().c_str());
    if (!dir)
        return devices;
    while (dirent *e = readdir(dir)) {
        std::string sub = sys.str() + "/" + e->d_name;
        struct stat st;
        dev_t part;
        // Only a partition's directory has an entry named partition, which rules out queue,
        // holders and the like.
        if (e->d_name[0] != '.' && stat((sub + "/partition").c_str(), &st) == 0 &&
            read_dev_file(sub + "/dev", &part))
            devices.push_back(part);
    }
    closedir(dir);
    return devices;
}

std::vector<std::string> mountinfo_mount_points(const std::string &mountinfo,
                                                const std::vector<dev_t> &devices)
{
    std::vector<std::string> points;
    std::istringstream lines(mountinfo);
    std::string line;
    while (std::getline(lines, line)) {
        // In "36 35 8:1 / /mnt/a rw" the third field is the device and the fifth the mount point.
        // Splitting at blanks works because those inside a path are still escaped here.
        std::istringstream fields(line);
        std::string id, parent, numbers, root, point;
        if (!(fields >> id >> parent >> numbers >> root >> point))
            continue;
        unsigned maj = 0, min = 0;
        if (sscanf(numbers.c_str(), "%u:%u", &maj, &min) != 2)
            continue;
        if (std::find(devices.begin(), devices.end(), makedev(maj, min)) != devices.end())
            points.push_back(unescape_octal(point));
    }
    // Later mounts may sit on earlier ones: unmount them first.
    std::reverse(points.begin(), points.end());
    return points;
}

void disk_release_volumes(const char *path)
{
    struct stat st;
    // stat follows links, so a symbolic link to the disk works too.
    if (stat(path, &st) != 0 || !S_ISBLK(st.st_mode))
        return;
    std::ifstream in("/proc/self/mountinfo");
    std::stringstream text;
    // The table is copied whole first, since each unmount below changes it.
    text << in.rdbuf();
    // st_rdev is the disk itself; st_dev would be the file system holding the node. Flags of 0
    // make a busy mount refuse instead of being detached while in use, and the loop goes on to the
    // next.
    for (const std::string &point : mountinfo_mount_points(text.str(), disk_device_numbers(st.st_rdev)))
        umount2(point.c_str(), 0);
}
