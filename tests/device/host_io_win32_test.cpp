// Whether anything is at a path on Windows: the disks and devices of the
// device namespace, which the C library's stat (and std::filesystem over
// it) does not find, are there; a disk number that names none is not.
#include "fs/device/host_io.h"
#include "support/image.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(HostPathExistsWin32, FindsTheDisksOfTheDeviceNamespace)
{
    // Every machine boots from disk 0; no machine here has a hundredth.
    EXPECT_TRUE(host_path_exists("\\\\.\\PHYSICALDRIVE0"));
    EXPECT_TRUE(host_path_exists("\\\\.\\NUL"));
    EXPECT_FALSE(host_path_exists("\\\\.\\PHYSICALDRIVE99"));
}

TEST(HostPathExistsWin32, FilesAndFolders)
{
    TempImage img(4096, "there.img");
    EXPECT_TRUE(host_path_exists(img.path()));
    EXPECT_TRUE(host_path_exists(img.dir()));
    EXPECT_FALSE(host_path_exists(img.dir() + "\\nothere.img"));
    EXPECT_FALSE(host_path_exists(img.dir() + "\\no\\such\\folder\\card.img"));
    EXPECT_FALSE(host_path_exists(""));
}

} // namespace
