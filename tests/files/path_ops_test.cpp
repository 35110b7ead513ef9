// The path operations: what each gives for files, directories, missing
// names and the root, how components are cut and refused, and copying.
#include "dir_fixture.h"

namespace {

// Gives each test a directory "dir" holding an empty file "dir/file". The result tables and
// listings below are built on these two names.
class PathOps : public DirCard {
protected:
    void SetUp() override
    {
        // The base class sets up first because the next two calls already use vol(). A fatal
        // failure in SetUp makes googletest skip the test body.
        DirCard::SetUp();
        ASSERT_EQ(fs_mkdir(vol(), "dir"), FS_SUCCESS);
        ASSERT_EQ(fs_create(vol(), "dir/file"), FS_SUCCESS);
    }
};

TEST_F(PathOps, PresenceTestsWithoutHandles)
{
    // Each path goes through both opens, so a row shows how one name answers as a file and as a
    // directory. Either slash separates components and one trailing slash is accepted, but a
    // doubled one is not skipped: "dir//file" is not found. Going through a file, as in
    // "dir/file/x", gives FS_NOT_DIR, while a missing parent gives FS_FILE_NOT_FOUND.
    struct Case {
        const char *path;
        fs_result open_file; // fs_open, mode 0, null handle
        fs_result open_dir;  // fs_opendir, mode 0, null handle
    } cases[] = {
        {"dir/file", FS_SUCCESS, FS_NOT_DIR},
        {"/dir/file", FS_SUCCESS, FS_NOT_DIR},
        {"dir\\file", FS_SUCCESS, FS_NOT_DIR},
        {"dir", FS_NOT_FILE, FS_SUCCESS},
        {"dir/", FS_NOT_FILE, FS_SUCCESS},
        {"dir/missing", FS_FILE_NOT_FOUND, FS_FILE_NOT_FOUND},
        {"missing/file", FS_FILE_NOT_FOUND, FS_FILE_NOT_FOUND},
        {"dir/file/x", FS_NOT_DIR, FS_NOT_DIR},
        {"dir//file", FS_FILE_NOT_FOUND, FS_FILE_NOT_FOUND},
        {"", FS_FILE_NOT_FOUND, FS_SUCCESS},
        {"/", FS_FILE_NOT_FOUND, FS_SUCCESS},
        {"\\", FS_FILE_NOT_FOUND, FS_SUCCESS},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(fs_open(vol(), c.path, 0, nullptr), c.open_file) << c.path;
        EXPECT_EQ(fs_opendir(vol(), c.path, 0, nullptr), c.open_dir) << c.path;
    }
    // A null handle is allowed, as the loop shows, but a null volume or path is refused.
    EXPECT_EQ(fs_open(nullptr, "dir", 0, nullptr), FS_INVALID_PARAM);
    EXPECT_EQ(fs_open(vol(), nullptr, 0, nullptr), FS_INVALID_PARAM);
    EXPECT_EQ(fs_stat(vol(), nullptr, nullptr), FS_INVALID_PARAM);
}

TEST_F(PathOps, CreationModes)
{
    // Mode 2 in a missing directory: the directory is not made.
    EXPECT_EQ(fs_open(vol(), "nodir/f", FS_OPEN_CREATE, nullptr), FS_FILE_NOT_FOUND);
    EXPECT_EQ(fs_opendir(vol(), "nodir", 0, nullptr), FS_FILE_NOT_FOUND);

    // Mode 3: created read-only, and the handle is read-only.
    fs_file f;
    ASSERT_EQ(fs_open(vol(), "ro", FS_OPEN_READONLY | FS_OPEN_CREATE, &f), FS_SUCCESS);
    EXPECT_TRUE(fs_file_is_readonly(&f));
    fs_close(&f);
    fs_dirent d;
    // The entry is read back after the handle is closed, so the read-only bit is checked as part
    // of the file and not just of the open.
    ASSERT_EQ(fs_stat(vol(), "ro", &d), FS_SUCCESS);
    EXPECT_EQ(d.attr, uint32_t(ATTR_ARCHIVE | ATTR_READONLY));

    // Mode 6: exclusive.
    EXPECT_EQ(fs_open(vol(), "dir/file", FS_OPEN_CREATE | FS_OPEN_EXCLUSIVE, nullptr), FS_FILE_DUPLICATED);
    EXPECT_EQ(fs_open(vol(), "dir/new", FS_OPEN_CREATE | FS_OPEN_EXCLUSIVE, nullptr), FS_SUCCESS);
    EXPECT_EQ(fs_stat(vol(), "dir/new", &d), FS_SUCCESS);
    // The name is taken whichever kind holds it: a file blocks mkdir just as a directory does.
    EXPECT_EQ(fs_mkdir(vol(), "dir"), FS_FILE_DUPLICATED);
    EXPECT_EQ(fs_mkdir(vol(), "dir/file"), FS_FILE_DUPLICATED);
    EXPECT_EQ(fs_opendir(vol(), "made", FS_OPEN_CREATE, nullptr), FS_SUCCESS);
    EXPECT_EQ(fs_opendir(vol(), "made", FS_OPEN_CREATE, nullptr), FS_SUCCESS) << "not exclusive";
    EXPECT_EQ(fs_opendir(vol(), "dir/file", FS_OPEN_CREATE, nullptr), FS_NOT_DIR);
}

TEST_F(PathOps, TheRootHasNoEntry)
{
    fs_dirent d;
    for (const char *root : {"", "/", "\\"}) {
        EXPECT_EQ(fs_stat(vol(), root, &d), FS_FILE_NOT_FOUND) << root;
        EXPECT_EQ(fs_remove(vol(), root), FS_FILE_NOT_FOUND) << root;
        // Unlike "dir", which gives FS_FILE_DUPLICATED in CreationModes, the root is accepted by
        // mkdir in each of its spellings.
        EXPECT_EQ(fs_mkdir(vol(), root), FS_SUCCESS) << root;
        // With FS_OPEN_CREATE the same path that stat reports as not found is an invalid name,
        // since the root leaves no name to make an entry under.
        EXPECT_EQ(fs_lookup(vol(), root, 0, FS_OPEN_CREATE, &d), FS_INVALID_NAME) << root;
        EXPECT_EQ(fs_rename(vol(), root, "x"), FS_FILE_NOT_FOUND) << root;
    }
}

TEST_F(PathOps, ALongComponentIsRefusedNotCut)
{
    const std::string hundred(100, 'n');
    EXPECT_EQ(fs_create(vol(), ("dir/" + hundred).c_str()), FS_INVALID_NAME);
    // This file has to exist before the stat below: a lookup that cut 100 characters to 90 would
    // find it and succeed.
    EXPECT_EQ(fs_create(vol(), ("dir/" + std::string(90, 'n')).c_str()), FS_SUCCESS);
    fs_dirent d;
    EXPECT_EQ(fs_stat(vol(), ("dir/" + hundred).c_str(), &d), FS_INVALID_NAME) << "never found by its first 90";
    // The listing after the remount holds just one new name, so the refused create left no entry
    // on the volume.
    remount();
    EXPECT_EQ(list("dir"), (std::vector<std::string>{".", "..", "file", std::string(90, 'n')}));
    EXPECT_EQ(fs_create(vol(), "dir/bad|name"), FS_INVALID_NAME);
    EXPECT_EQ(fs_create(vol(), "dir/ lead"), FS_INVALID_NAME);
}

TEST_F(PathOps, CreateAndTruncateKeepTheGroups)
{
    std::vector<uint8_t> data = pattern_bytes(1000, 2);
    fs_file f;
    ASSERT_EQ(fs_open(vol(), "dir/file", 0, &f), FS_SUCCESS);
    // The write gives the file a first cluster, which the comparison after the second create
    // needs.
    ASSERT_EQ(fs_write(&f, data.data(), 1000), FS_SUCCESS);
    ASSERT_EQ(fs_close(&f), FS_SUCCESS);
    fs_dirent d;
    ASSERT_EQ(fs_stat(vol(), "dir/file", &d), FS_SUCCESS);
    EXPECT_EQ(d.size, 1000u);
    const uint32_t first = first_cluster(short_entry(d));
    // Creating over an existing file without FS_OPEN_EXCLUSIVE succeeds and empties it: the size
    // drops to 0 while the first cluster stays the same.
    ASSERT_EQ(fs_create(vol(), "dir/file"), FS_SUCCESS);
    ASSERT_EQ(fs_stat(vol(), "dir/file", &d), FS_SUCCESS);
    EXPECT_EQ(d.size, 0u);
    EXPECT_EQ(first_cluster(short_entry(d)), first);
    // Truncating also lengthens: here the file goes from 0 bytes to three groups.
    ASSERT_EQ(fs_truncate(vol(), "dir/file", 3 * group()), FS_SUCCESS);
    ASSERT_EQ(fs_stat(vol(), "dir/file", &d), FS_SUCCESS);
    EXPECT_EQ(d.size, 3 * group());
    EXPECT_EQ(fs_truncate(vol(), "dir", 10), FS_NOT_FILE);
    EXPECT_EQ(fs_truncate(vol(), "dir/none", 10), FS_FILE_NOT_FOUND);
    EXPECT_TRUE(card_consistent(img()));
}

TEST_F(PathOps, CopyMakesAByteIdenticalFile)
{
    // Three groups and 77 bytes more, so the length is not a whole number of groups.
    std::vector<uint8_t> data = pattern_bytes(3 * group() + 77, 8);
    fs_file f;
    ASSERT_EQ(fs_open(vol(), "dir/file", 0, &f), FS_SUCCESS);
    ASSERT_EQ(fs_write(&f, data.data(), uint32_t(data.size())), FS_SUCCESS);
    ASSERT_EQ(fs_close(&f), FS_SUCCESS);
    ASSERT_EQ(fs_copy(vol(), "/dir/file", "/copy"), FS_SUCCESS);
    remount();
    ASSERT_EQ(fs_open(vol(), "copy", FS_OPEN_READONLY, &f), FS_SUCCESS);
    // One byte of room beyond the expected length: a copy that is too long would make got larger
    // than data.size() and fail the comparison, where an exact buffer would hide the extra byte.
    std::vector<uint8_t> back(data.size() + 1);
    uint32_t got = 0;
    ASSERT_EQ(fs_read(&f, back.data(), uint32_t(back.size()), &got), FS_SUCCESS);
    fs_close(&f);
    back.resize(got);
    EXPECT_EQ(back, data);

    // The duplicate row relies on "copy" made above. Paths are held to stricter rules than in
    // fs_opendir, which takes "dir/" and "": here an empty path, a trailing slash or a doubled
    // leading slash is FS_INVALID_PARAM.
    struct Case {
        const char *from;
        const char *to;
        fs_result expected;
    } cases[] = {
        {"dir", "x", FS_NOT_FILE},
        {"dir/file", "copy", FS_FILE_DUPLICATED},
        {"//dir/file", "x", FS_INVALID_PARAM},
        {"", "x", FS_INVALID_PARAM},
        {"dir/file/", "x", FS_INVALID_PARAM},
        {"dir/file", "", FS_INVALID_PARAM},
        {"dir/file", "//x", FS_INVALID_PARAM},
        {"dir/file", "x/", FS_INVALID_PARAM},
        {"dir/none", "x", FS_FILE_NOT_FOUND},
    };
    for (const Case &c : cases)
        EXPECT_EQ(fs_copy(vol(), c.from, c.to), c.expected) << c.from << " -> " << c.to;
    // "x" is absent, so no failed copy left its target behind.
    EXPECT_EQ(list(""), (std::vector<std::string>{"dir", "copy"}));
    EXPECT_TRUE(card_consistent(img()));
}

TEST_F(PathOps, OpenHandlesFromPaths)
{
    fs_dir d;
    ASSERT_EQ(fs_opendir(vol(), "dir", 0, &d), FS_SUCCESS);
    fs_dirent e;
    EXPECT_EQ(fs_dir_find(&d, "file", &e), FS_SUCCESS);
    EXPECT_FALSE(fs_dir_is_readonly(&d));
    EXPECT_EQ(fs_closedir(&d), FS_SUCCESS);
    ASSERT_EQ(fs_opendir(vol(), "/", FS_OPEN_READONLY, &d), FS_SUCCESS);
    EXPECT_TRUE(fs_dir_is_readonly(&d));
    EXPECT_EQ(fs_dir_find(&d, "dir", &e), FS_SUCCESS);
    EXPECT_EQ(fs_closedir(&d), FS_SUCCESS);
    // Every handle is closed again: nothing keeps the volume busy.
    EXPECT_EQ(card->unmount(), FS_SUCCESS);
    // Leaves the volume mounted, as it was when the test body began.
    ASSERT_EQ(card->mount(), FS_SUCCESS);
}

} // namespace
