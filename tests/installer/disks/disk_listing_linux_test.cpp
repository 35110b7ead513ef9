// The Linux listing: whole disks of a /sys/block tree written in the column
// form and read back by the same parser; image files after the disks.
#include "installer/disks/disks.h"
#include "installer/disks/disks_internal.h"
#include "installer/support/listing_support.h"
#include "support/image.h"
#include "support/peers.h"

#include <fstream>
#include <gtest/gtest.h>
#include <sys/stat.h>

namespace {

// A fake /sys/block in a private temporary folder.
class SysBlockTree {
public:
    // The image is made with size 0 because just its temporary folder is wanted.
    SysBlockTree() : holder_(0), root_(holder_.dir() + "/block") { make_dir(root_); }
    const std::string &root() const { return root_; }

    // A disk with its size in 512-byte units; attributes are device/<name>.
    void disk(const std::string &name, const std::string &size_units,
              const std::vector<std::pair<std::string, std::string>> &device_attrs = {},
              const std::vector<std::string> &partitions = {})
    {
        // mkdir makes one level at a time, so each folder is made before what goes into it.
        const std::string dir = root_ + "/" + name;
        make_dir(dir);
        // An empty size leaves the file out altogether, which is a different case from a size of
        // "0": sdc has no file, sdb has a zero.
        if (!size_units.empty())
            put(dir + "/size", size_units + "\n");
        make_dir(dir + "/queue"); // a folder that is not a partition
        // Without attributes there is no device folder at all, as for vdb.
        if (!device_attrs.empty())
            make_dir(dir + "/device");
        for (const auto &attr : device_attrs)
            put(dir + "/device/" + attr.first, attr.second);
        for (const std::string &part : partitions) {
            make_dir(dir + "/" + part);
            // This file sets a partition's folder apart from queue: sda is expected to count 2,
            // not 3.
            put(dir + "/" + part + "/partition", "1\n");
        }
    }

private:
    // The assertion needs a function returning void, which is why the constructor goes through
    // this one. A failure leaves make_dir but not the test that called it.
    static void make_dir(const std::string &path) { ASSERT_EQ(mkdir(path.c_str(), 0755), 0) << path; }
    static void put(const std::string &path, const std::string &text) { std::ofstream(path) << text; }

    // Declared before root_, whose initializer asks it for the folder.
    TempImage holder_;
    std::string root_;
};

uint32_t mib_of_units(uint64_t units)
{
    // The product needs 64 bits: 62333952 units are 31914983424 bytes. The shift rounds down, here
    // from 30436.5 to 30436 MiB.
    return uint32_t((units * 512) >> 20);
}

// A cell of a listing line cut at the header's column positions.
std::string cell(const std::string &line, const std::string &header, const char *column, const char *next)
{
    // The column must be in the header and the line must reach it, otherwise substr throws.
    const size_t start = header.find(column);
    const size_t end = next ? header.find(next) : header.size();
    std::string text = line.substr(start, end - start);
    // For a cell of blanks find_last_not_of gives npos, and npos + 1 wraps to 0, so the cell comes
    // back empty, as vdb's Model does.
    return text.substr(0, text.find_last_not_of(' ') + 1);
}

TEST(SysBlockListing, WholeDisksRoundTripThroughTheParser)
{
    SysBlockTree sys;
    // The blanks and line ends that pad these attributes must be gone from the result, with one
    // blank between vendor and model: "ATA Samsung SSD 860".
    sys.disk("sda", "976773168", {{"vendor", "ATA     \n"}, {"model", "Samsung SSD 860 \n"}}, {"sda1", "sda2"});
    sys.disk("sdd", "62333952", {{"vendor", "Generic-\n"}, {"model", "SD/MMC/MS/MSPRO Multi-Card Reader 1.00\n"}},
             {"sdd1"});
    // This disk has a name attribute in place of vendor and model, and the name must serve as both
    // Caption and Model.
    sys.disk("mmcblk0", "62333952", {{"name", "SD32G\n"}}, {"mmcblk0p1"});
    sys.disk("nvme0n1", "1000215216", {{"model", "WDC PC SN730\n"}});
    sys.disk("vdb", "2097152");
    // Left out: loop, RAM and optical devices, eMMC boot areas, empty
    // readers, and a disk without a size.
    for (const char *name : {"loop0", "ram0", "zram0", "sr0", "mmcblk0boot0", "mmcblk0boot1"})
        sys.disk(name, "8192");
    sys.disk("sdb", "0", {{"vendor", "Generic\n"}, {"model", "Card Reader\n"}});
    sys.disk("sdc", "");

    const std::string listing = sys_block_disk_listing(sys.root());
    // In order of name, not in the order the disks were made above. With no attributes to go by,
    // vdb is captioned with its own device name.
    const std::vector<DiskEntry> expected = {
        {"/dev/mmcblk0", "SD32G", mib_of_units(62333952)},
        {"/dev/nvme0n1", "WDC PC SN730", mib_of_units(1000215216)},
        {"/dev/sda", "ATA Samsung SSD 860", mib_of_units(976773168)},
        {"/dev/sdd", "Generic- SD/MMC/MS/MSPRO Multi-Card Reader 1.00", mib_of_units(62333952)},
        {"/dev/vdb", "vdb", mib_of_units(2097152)},
    };
    EXPECT_EQ(parse_listing_text(listing), expected);

    // The column form: every line as wide as the header, the columns in
    // order; Model and Partitions are written though the parser skips them.
    const std::vector<std::string> lines = lines_of(listing);
    // Fatal, because the loop at the end indexes lines by the position in expected.
    ASSERT_EQ(lines.size(), expected.size() + 1);
    const std::string &header = lines[0];
    for (const std::string &line : lines)
        EXPECT_EQ(line.size(), header.size()) << line;
    EXPECT_EQ(header.find("Caption"), 0u);
    EXPECT_LT(header.find("DeviceID"), header.find("Model"));
    EXPECT_LT(header.find("Model"), header.find("Partitions"));
    EXPECT_LT(header.find("Partitions"), header.find("Size"));
    struct Columns {
        const char *model;
        const char *partitions;
        std::string size_bytes;
    };
    // In the same order as expected. Model leaves out the vendor that the Caption carries, and is
    // blank for vdb although its Caption is not. Size is in bytes, so 2097152 units are
    // 1073741824.
    const Columns columns[] = {
        {"SD32G", "1", std::to_string(62333952ull * 512)},
        {"WDC PC SN730", "0", std::to_string(1000215216ull * 512)},
        {"Samsung SSD 860", "2", std::to_string(976773168ull * 512)},
        {"SD/MMC/MS/MSPRO Multi-Card Reader 1.00", "1", std::to_string(62333952ull * 512)},
        {"", "0", std::to_string(2097152ull * 512)},
    };
    for (size_t i = 0; i < expected.size(); i++) {
        const std::string &line = lines[i + 1];
        EXPECT_EQ(cell(line, header, "Model", "Partitions"), columns[i].model) << line;
        EXPECT_EQ(cell(line, header, "Partitions", "Size"), columns[i].partitions) << line;
        EXPECT_EQ(cell(line, header, "Size", nullptr), columns[i].size_bytes) << line;
    }
}

TEST(SysBlockListing, NoDisksGivesHeaderOnlyAndNoMissingFolderGivesNothing)
{
    SysBlockTree sys;
    // The loop device has a size, so it is its name that keeps it out and leaves the header alone.
    sys.disk("loop0", "8192");
    const std::string listing = sys_block_disk_listing(sys.root());
    EXPECT_EQ(lines_of(listing).size(), 1u);
    EXPECT_TRUE(parse_listing_text(listing).empty());
    EXPECT_TRUE(parse_listing_text(sys_block_disk_listing(sys.root() + "/missing")).empty());
}

TEST(ListDisks, ImagesFollowTheMachinesDisks)
{
    // The two sizes sit just beside a whole MiB to show rounding down: 5 bytes over 3 MiB gives 3,
    // and one byte short of 1 MiB gives 0.
    TempImage card(3 * 1024 * 1024 + 5);
    TempImage small(1024 * 1024 - 1, "small.img");
    // Never created: an image that can't be found still gets its row, with size 0.
    const std::string missing = card.dir() + "/missing.img";

    // These are the real disks of the machine running the test. There may be none, and the loops
    // over them then check nothing.
    const std::vector<DiskEntry> machine = list_disks();
    for (const DiskEntry &disk : machine) {
        // rfind with position 0 can match only at the start, so 0 means "begins with" and the
        // search does not go through the rest of the string.
        EXPECT_EQ(disk.device_id.rfind("/dev/", 0), 0u) << disk.device_id;
        for (const char *left_out : {"/dev/loop", "/dev/ram", "/dev/zram", "/dev/sr"})
            EXPECT_NE(disk.device_id.rfind(left_out, 0), 0u) << disk.device_id;
    }
    EXPECT_EQ(machine, parse_listing_text(sys_block_disk_listing("/sys/block")));
    // Each disk with the host's mount points on it, as a list.
    for (const DiskEntry &disk : machine)
        EXPECT_EQ(disk.mount_points, disk_mount_points(disk.device_id.c_str())) << disk.device_id;

    // Built on the machine's own list, so the test holds whatever disks are present and fixes the
    // images' place after them, in the order given.
    std::vector<DiskEntry> expected = machine;
    expected.push_back({card.path(), "Disk image", 3});
    expected.push_back({small.path(), "Disk image", 0});
    expected.push_back({missing, "Disk image", 0});
    const std::vector<DiskEntry> with_images = list_disks({card.path(), small.path(), missing});
    EXPECT_EQ(with_images, expected);
    // Starts at the first image; the disks before it may well have mount points.
    for (size_t i = machine.size(); i < with_images.size(); i++)
        EXPECT_TRUE(with_images[i].mount_points.empty()) << with_images[i].device_id;
}

} // namespace
