// Inputs the fuzz targets found, replayed as the targets lay them out: the
// bytes over the first bytes of the fuzzers' base image (tests/fuzz).
#include "fuzz/fuzz_image.h"
#include "support/image.h"

#include <gtest/gtest.h>

#include <memory>

namespace {

// The base image with input laid over its first bytes, in a file of its own.
struct FuzzedImage {
    TempImage img{FUZZ_IMAGE_BYTES, "fuzzed.img"};

    explicit FuzzedImage(const std::vector<uint8_t> &input)
    {
        std::vector<uint8_t> bytes = fuzz_read_base();
        std::copy(input.begin(), input.end(), bytes.begin());
        img.write(0, bytes);
    }

    static std::vector<uint8_t> fuzz_read_base()
    {
        TempImage base(FUZZ_IMAGE_BYTES, "base.img");
        EXPECT_TRUE(fuzz_make_image(base.path(), true));
        return base.snapshot();
    }
};

fs_result mount_result(const std::string &path, uint32_t flags)
{
    auto vol = std::make_unique<fs_volume>();
    const fs_result r = fs_mount(vol.get(), path.c_str(), 0, BLKDEV_ALL_SECTORS, flags);
    fs_unmount(vol.get());
    return r;
}

// The read target: a boot sector whose FAT is smaller than one group, with
// the copies marked inconsistent. The trial mount kept it as a card whose
// repair is pending, though the repair copies whole groups and refuses it:
// the disk list would offer a card no command can mend.
TEST(FuzzFindings, TrialMountRefusesAFatTooSmallToRepair)
{
    const std::vector<uint8_t> input = {0xe6, 0x01, 0x90, 'F',  'A',  'T',  '3',  '2',  'T',  'A',
                                        'V',  0x00, 0x02, 0x01, 0x40, 0x00, 0x02, 0x00, 0x00, 0x00,
                                        0x00, 0x2e, 0x00, 0x00, 0x02, 0x00, 0x00, 0xa6, 0x02, 0x00,
                                        0x00, 0xa7, 0x02, 0x04, 0x00, 0x00, 0x04};
    FuzzedImage fuzzed(input);
    const std::vector<uint8_t> before = fuzzed.img.snapshot();
    bool repair_pending = true;
    EXPECT_EQ(fs_probe(fuzzed.img.c_path(), 0, BLKDEV_ALL_SECTORS, FS_MOUNT_READONLY, &repair_pending),
              FS_INVALID_FS_FORMAT);
    EXPECT_FALSE(repair_pending);
    EXPECT_EQ(mount_result(fuzzed.img.path(), FS_MOUNT_READONLY), FS_INVALID_FS_FORMAT);
    EXPECT_EQ(mount_result(fuzzed.img.path(), 0), FS_INVALID_FS_FORMAT);
    EXPECT_TRUE(fuzzed.img.snapshot() == before) << "a refused mount wrote to the image";
}

} // namespace
