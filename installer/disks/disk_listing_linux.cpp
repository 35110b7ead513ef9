// The Linux disk listing: there is no "wmic", so the listing is written here
// in its column form from /sys/block and read back by parse_disk_listing,
// one parser for every platform.
#include "installer/disks/disks_internal.h"
#include "installer/disks/listing_text.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <sys/stat.h>

namespace {

// /sys/block gives sizes in 512-byte units whatever the disk's sector size.
constexpr uint64_t SYS_BLOCK_UNIT = 512;

// The first line of a sysfs attribute, blanks around it and control
// characters removed so that it cannot break the column form.
std::string sys_attribute(const std::string &path)
{
    std::ifstream in(path);
    std::string text;
    std::getline(in, text);
    for (char &c : text)
        if (static_cast<unsigned char>(c) < 0x20)
            c = ' ';
    return trimmed_blanks(text);
}

// Devices that are never a card reader's medium: loop and RAM disks,
// optical drives, and the boot partitions of eMMC chips.
bool is_listed_kind(const std::string &name)
{
    if (starts_with(name, "loop") || starts_with(name, "ram") || starts_with(name, "zram") ||
        starts_with(name, "sr"))
        return false;
    return !(starts_with(name, "mmcblk") && name.find("boot") != std::string::npos);
}

std::vector<std::string> folder_names(const std::string &dir)
{
    std::vector<std::string> names;
    if (DIR *d = opendir(dir.c_str())) {
        while (dirent *e = readdir(d))
            if (e->d_name[0] != '.')
                names.push_back(e->d_name);
        closedir(d);
    }
    std::sort(names.begin(), names.end());
    return names;
}

size_t partition_count(const std::string &disk_dir)
{
    size_t count = 0;
    struct stat st;
    for (const std::string &name : folder_names(disk_dir))
        if (stat((disk_dir + "/" + name + "/partition").c_str(), &st) == 0)
            count++;
    return count;
}

std::vector<ListingRow> sys_block_rows(const std::string &sys_block_dir)
{
    std::vector<ListingRow> rows;
    for (const std::string &name : folder_names(sys_block_dir)) {
        const std::string dir = sys_block_dir + "/" + name;
        const uint64_t bytes = strtoull(sys_attribute(dir + "/size").c_str(), nullptr, 10) * SYS_BLOCK_UNIT;
        // An empty card reader reports size 0: nothing to probe.
        if (!is_listed_kind(name) || bytes == 0)
            continue;
        const std::string vendor = sys_attribute(dir + "/device/vendor");
        std::string model = sys_attribute(dir + "/device/model");
        if (model.empty()) // SD and MMC cards carry their product name instead
            model = sys_attribute(dir + "/device/name");
        std::string caption = vendor.empty() ? model : model.empty() ? vendor : vendor + " " + model;
        if (caption.empty())
            caption = name;
        rows.push_back({caption, "/dev/" + name, model, std::to_string(partition_count(dir)),
                        std::to_string(bytes)});
    }
    return rows;
}

} // namespace

std::string sys_block_disk_listing(const std::string &sys_block_dir)
{
    return column_listing(sys_block_rows(sys_block_dir));
}

FILE *disk_listing_open()
{
    FILE *listing = tmpfile();
    if (!listing)
        return nullptr;
    const std::string text = sys_block_disk_listing("/sys/block");
    if (fwrite(text.data(), 1, text.size(), listing) != text.size() || fseek(listing, 0, SEEK_SET) != 0) {
        fclose(listing);
        return nullptr;
    }
    return listing;
}

void disk_listing_close(FILE *listing)
{
    fclose(listing);
}
