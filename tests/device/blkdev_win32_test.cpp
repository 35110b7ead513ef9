// Raw device access on Windows, on image files: names beyond ASCII, the
// reason texts of the system's refusals and of a seam's, no flush of a
// handle that cannot write, positions beyond 4 GiB, and which drive a
// handle reaches. The images are made and read back through the system's
// own cached file calls, not through the device layer.
#include "fs/device/blkdev.h"
#include "fs/device/blkdev_seam.h"
#include "fs/device/sector0_keep.h"
#include "fs/device/win32_text.h"
#include "support/test_names.h"
#include "support/sizes.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>
#include <windows.h>
#include <winioctl.h>

namespace {

// 64 bits wide, because the 5 and 6 GiB positions below do not fit in 32.
constexpr uint64_t GiB = 1024 * MiB;

// i * 7 alone repeats every 256 bytes and would make all sectors alike. The i >> 9 adds the sector
// number: byte 0 is seed, byte 512 is seed + 1, so a sector read from the wrong place shows.
std::vector<uint8_t> pattern(size_t n, uint8_t seed)
{
    std::vector<uint8_t> bytes(n);
    for (size_t i = 0; i < n; i++)
        bytes[i] = uint8_t(seed + i * 7 + (i >> 9));
    return bytes;
}

// A folder of its own under the system's temporary folder.
class ScratchFolder {
public:
    ScratchFolder()
    {
        wchar_t temp[MAX_PATH + 1] = {};
        GetTempPathW(MAX_PATH, temp);
        // The temporary path ends in a backslash already. The process id keeps parallel runs
        // apart, the counter several folders within one run.
        path_ = win32_utf8(temp) + "holvik-blkdev-" + std::to_string(GetCurrentProcessId()) + "-" +
                std::to_string(counter_++);
        CreateDirectoryW(win32_wide(path_.c_str()).c_str(), nullptr);
    }
    ~ScratchFolder()
    {
        // The files go first, because RemoveDirectoryW takes away an empty folder only. Tests
        // close their devices before this runs.
        for (const std::string &file : files_)
            DeleteFileW(win32_wide(file.c_str()).c_str());
        RemoveDirectoryW(win32_wide(path_.c_str()).c_str());
    }
    // A copy would delete the same files and folder while the other object still uses them.
    ScratchFolder(const ScratchFolder &) = delete;
    ScratchFolder &operator=(const ScratchFolder &) = delete;

    // An image of size bytes of zeros (sparse where the file system can).
    std::string image(const char *name, uint64_t size)
    {
        const std::string file = path_ + "\\" + name;
        files_.push_back(file);
        HANDLE h = CreateFileW(win32_wide(file.c_str()).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                               CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
        EXPECT_NE(h, INVALID_HANDLE_VALUE) << file;
        DWORD got = 0;
        // Has to come before the file grows, so that a 6 GiB image takes up next to no disk space.
        // The result is ignored: where sparse files are not supported, the image is an ordinary
        // file.
        DeviceIoControl(h, FSCTL_SET_SPARSE, nullptr, 0, nullptr, 0, &got, nullptr);
        LARGE_INTEGER end;
        end.QuadPart = LONGLONG(size);
        EXPECT_TRUE(SetFilePointerEx(h, end, nullptr, FILE_BEGIN) && SetEndOfFile(h));
        // The handle shares nothing, so it must be closed before the device layer can open the
        // image.
        CloseHandle(h);
        return file;
    }
    std::string path() const { return path_; }

private:
    static inline int counter_ = 0;
    std::string path_;
    std::vector<std::string> files_;
};

// Bytes of a file through a cached handle of the system's own.
std::vector<uint8_t> file_read(const std::string &file, uint64_t pos, size_t len)
{
    std::vector<uint8_t> bytes(len);
    // Shares reading and writing because the device under test may still hold the file open for
    // writing; without that this open would be refused.
    HANDLE h = CreateFileW(win32_wide(file.c_str()).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                           nullptr, OPEN_EXISTING, 0, nullptr);
    // On a handle opened without overlapped mode the structure just gives the position, split into
    // two halves: 5 GiB + 4096 is 0x140001000, so OffsetHigh is 1 and Offset 0x40001000.
    OVERLAPPED at{};
    at.Offset = DWORD(pos);
    at.OffsetHigh = DWORD(pos >> 32);
    DWORD got = 0;
    EXPECT_TRUE(ReadFile(h, bytes.data(), DWORD(len), &got, &at));
    EXPECT_EQ(got, len);
    CloseHandle(h);
    return bytes;
}

void file_write(const std::string &file, uint64_t pos, const std::vector<uint8_t> &bytes)
{
    // OPEN_EXISTING lets a mistyped path fail instead of creating a file that the folder does not
    // know and would not delete.
    HANDLE h = CreateFileW(win32_wide(file.c_str()).c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                           nullptr, OPEN_EXISTING, 0, nullptr);
    OVERLAPPED at{};
    at.Offset = DWORD(pos);
    at.OffsetHigh = DWORD(pos >> 32);
    DWORD got = 0;
    EXPECT_TRUE(WriteFile(h, bytes.data(), DWORD(bytes.size()), &got, &at));
    CloseHandle(h);
}

// Owns aligned memory for device transfers. fill and bytes do not check lengths: neither may go
// beyond the size given at construction.
struct AlignedBuffer {
    explicit AlignedBuffer(size_t n) : size(n), data(static_cast<uint8_t *>(fs_buffer_alloc(n))) {}
    ~AlignedBuffer() { fs_buffer_free(data); }
    void fill(const std::vector<uint8_t> &bytes) { memcpy(data, bytes.data(), bytes.size()); }
    std::vector<uint8_t> bytes(size_t n) const { return std::vector<uint8_t>(data, data + n); }
    size_t size;
    uint8_t *data;
};

// A seam that passes every call to the system, counts them, and fails
// writes with an errno of its own when asked (no Windows code behind it).
struct CountingSeam : blkdev_seam {
    // Registers itself for the whole device layer, and the destructor sets the seam to null rather
    // than to an earlier one. Keep one alive at a time, and do not nest them.
    CountingSeam() : blkdev_seam{read_call, write_call, flush_call} { blkdev_set_seam(this); }
    ~CountingSeam() { blkdev_set_seam(nullptr); }
    CountingSeam(const CountingSeam &) = delete;
    CountingSeam &operator=(const CountingSeam &) = delete;

    int reads = 0, writes = 0, flushes = 0;
    int write_errno = 0;

    static blkdev_io read_call(blkdev_seam *seam, intptr_t handle, void *buf, size_t len, uint64_t pos)
    {
        // The cast holds because the seam handed in is the base part of the CountingSeam that
        // registered itself.
        static_cast<CountingSeam *>(seam)->reads++;
        return blkdev_sys_read(handle, buf, len, pos);
    }
    static blkdev_io write_call(blkdev_seam *seam, intptr_t handle, const void *buf, size_t len, uint64_t pos)
    {
        auto *self = static_cast<CountingSeam *>(seam);
        // Counted before the errno is looked at, so refused attempts are included.
        self->writes++;
        if (self->write_errno)
            return blkdev_io_errno(self->write_errno);
        return blkdev_sys_write(handle, buf, len, pos);
    }
    static blkdev_error flush_call(blkdev_seam *seam, intptr_t handle)
    {
        static_cast<CountingSeam *>(seam)->flushes++;
        return blkdev_sys_flush(handle);
    }
};

// Builds the expected text from the system's own message, since that wording depends on the
// language of Windows. The code is in hexadecimal: 123 reads 7B. A code without a message gives
// "--".
std::string system_reason(const char *operation, unsigned long code)
{
    char hex[16];
    snprintf(hex, sizeof hex, "%lX", code);
    const std::string message = win32_error_message(code);
    return std::string("Error occurred when ") + operation + ", reason: " + (message.empty() ? "--" : message) +
           " (ERR=" + hex + ")";
}

TEST(BlkdevWin32, ImageWithANonAsciiNameIsWrittenAndReadBack)
{
    ScratchFolder folder;
    // The name is spelled as UTF-8 bytes, two for the umlaut and three for the euro sign, so the
    // test does not depend on the encoding of the source.
    const std::string image = folder.image("k\xc3\xa4rtchen \xe2\x82\xac.img", 4 * MiB);
    const auto bytes = pattern(1024, 3);
    AlignedBuffer buf(4096);
    blkdev dev;
    blkdev_init(&dev);
    ASSERT_TRUE(blkdev_open(&dev, image.c_str(), 0, BLKDEV_ALL_SECTORS, false)) << blkdev_reason(&dev);
    EXPECT_EQ(blkdev_size(&dev), 4 * MiB);
    EXPECT_EQ(dev.sector_count, 4 * MiB / 512);
    buf.fill(bytes);
    ASSERT_EQ(blkdev_write(&dev, 8192, buf.data, 1024), 1024u);
    EXPECT_TRUE(blkdev_flush(&dev)) << blkdev_reason(&dev);
    EXPECT_EQ(file_read(image, 8192, 1024), bytes) << "written through, seen by another handle";
    EXPECT_TRUE(blkdev_close(&dev)) << blkdev_reason(&dev);

    const auto other = pattern(512, 9);
    // The last sector of the image, at 4194304 - 512 = 4193792, written past the device layer to
    // check that its reads reach right up to the end.
    file_write(image, 4 * MiB - 512, other);
    ASSERT_TRUE(blkdev_open(&dev, image.c_str(), 0, BLKDEV_ALL_SECTORS, true)) << blkdev_reason(&dev);
    // Cleared so that the bytes left from the write cannot pass for a successful read.
    memset(buf.data, 0, buf.size);
    ASSERT_EQ(blkdev_read(&dev, 8192, buf.data, 1024), 1024u);
    EXPECT_EQ(buf.bytes(1024), bytes);
    ASSERT_EQ(blkdev_read(&dev, 4 * MiB - 512, buf.data, 512), 512u);
    EXPECT_EQ(buf.bytes(512), other);
    // Reading exactly at the end moves nothing and is not an error: the reason checked next stays
    // empty.
    EXPECT_EQ(blkdev_read(&dev, 4 * MiB, buf.data, 512), 0u) << "the end of the image";
    EXPECT_STREQ(blkdev_reason(&dev), "");
    EXPECT_TRUE(blkdev_close(&dev));
}

// Flushing a handle opened for reading is refused by the system; the device
// layer never asks, nor after nothing was written.
TEST(BlkdevWin32, OnlyAWrittenWritableHandleIsFlushed)
{
    ScratchFolder folder;
    const std::string image = folder.image("card.img", 1 * MiB);
    AlignedBuffer buf(4096);
    blkdev dev;
    blkdev_init(&dev);
    CountingSeam seam;

    ASSERT_TRUE(blkdev_open(&dev, image.c_str(), 0, BLKDEV_ALL_SECTORS, true));
    ASSERT_EQ(blkdev_read(&dev, 0, buf.data, 512), 512u);
    // Calls the system directly and so bypasses the seam: the count checked below holds just the
    // flushes the device layer asked for.
    const blkdev_error refused = blkdev_sys_flush(dev.handle);
    EXPECT_EQ(refused.code, uint32_t(ERROR_ACCESS_DENIED)) << "the system refuses it";
    EXPECT_EQ(refused.kind, BLKDEV_CODE_SYSTEM);
    // A refused write may have moved bytes on a writable handle; on this one
    // it cannot have, and there is still nothing to flush.
    EXPECT_EQ(blkdev_write(&dev, 0, buf.data, 512), 0u);
    EXPECT_TRUE(blkdev_flush(&dev)) << blkdev_reason(&dev);
    EXPECT_TRUE(blkdev_close(&dev));
    EXPECT_EQ(seam.flushes, 0);

    ASSERT_TRUE(blkdev_open(&dev, image.c_str(), 0, BLKDEV_ALL_SECTORS, false));
    EXPECT_TRUE(blkdev_flush(&dev));
    EXPECT_EQ(seam.flushes, 0) << "nothing written";
    buf.fill(pattern(512, 1));
    ASSERT_EQ(blkdev_write(&dev, 512, buf.data, 512), 512u);
    EXPECT_TRUE(blkdev_close(&dev)) << blkdev_reason(&dev);
    // The test asks for no flush after this write, so the one counted is made by the close.
    EXPECT_EQ(seam.flushes, 1);
    EXPECT_EQ(file_read(image, 512, 512), pattern(512, 1));
}

// A refusal of the system carries its own message and code; one a seam
// makes up carries only an errno, told as the C runtime tells it.
struct ReasonCase {
    const char *name;
    // The order matters: the test takes every step up to OpenNotUtf8 for an open and the later
    // ones for a write. A new open step belongs before WriteReadOnly.
    enum Step { OpenMissingFolder, OpenNotUtf8, WriteReadOnly, WriteSeamErrno } step;
    int seam_errno;
    unsigned long expected_code;
    const char *expected; // null: the system's message for expected_code
};

void PrintTo(const ReasonCase &c, std::ostream *os) { *os << c.name; }

class BlkdevWin32Reason : public ::testing::TestWithParam<ReasonCase> {};

TEST_P(BlkdevWin32Reason, TellsWhoRefusedAndWhy)
{
    const ReasonCase &c = GetParam();
    ScratchFolder folder;
    const std::string image = folder.image("card.img", 1 * MiB);
    file_write(image, 0, pattern(512, 4));
    AlignedBuffer buf(4096);
    blkdev dev;
    blkdev_init(&dev);
    CountingSeam seam;
    seam.write_errno = c.seam_errno;
    switch (c.step) {
    case ReasonCase::OpenMissingFolder:
        EXPECT_FALSE(
            blkdev_open(&dev, (folder.path() + "\\no folder\\card.img").c_str(), 0, BLKDEV_ALL_SECTORS, true));
        break;
    case ReasonCase::OpenNotUtf8:
        // The byte 0xFF occurs in no valid UTF-8, so the name cannot be converted and the refusal
        // is that of an invalid name.
        EXPECT_FALSE(blkdev_open(&dev, (folder.path() + "\\card\xff.img").c_str(), 0, BLKDEV_ALL_SECTORS, true));
        break;
    case ReasonCase::WriteReadOnly:
    case ReasonCase::WriteSeamErrno:
        // Both write cases share the path and differ in the handle: read-only lets the system
        // refuse, writable leaves the refusal to the seam's errno.
        ASSERT_TRUE(blkdev_open(&dev, image.c_str(), 0, BLKDEV_ALL_SECTORS, c.step == ReasonCase::WriteReadOnly));
        buf.fill(pattern(512, 5));
        EXPECT_EQ(blkdev_write(&dev, 0, buf.data, 512), 0u);
        // A refusal is retried up to the limit whatever its code, even when access is denied and
        // another attempt cannot help.
        EXPECT_EQ(seam.writes, BLKDEV_WRITE_ATTEMPTS);
        break;
    }
    const char *operation = c.step <= ReasonCase::OpenNotUtf8 ? "open device" : "write device";
    const std::string expected = c.expected ? c.expected : system_reason(operation, c.expected_code);
    EXPECT_EQ(blkdev_reason(&dev), expected);
    EXPECT_EQ(dev.last_error, c.expected_code);
    // Closing succeeds also after an open that failed, so callers may close without asking first.
    EXPECT_TRUE(blkdev_close(&dev));
    EXPECT_EQ(file_read(image, 0, 512), pattern(512, 4)) << "nothing written";
}

// The seam cases spell out their text because their numbers are C runtime errnos: ENOSPC is 28,
// shown as 1C. Looked up as a Windows code, 28 would give an unrelated message.
INSTANTIATE_TEST_SUITE_P(
    Cases, BlkdevWin32Reason,
    ::testing::Values(ReasonCase{"missing folder", ReasonCase::OpenMissingFolder, 0, ERROR_PATH_NOT_FOUND, nullptr},
                      ReasonCase{"path not UTF-8", ReasonCase::OpenNotUtf8, 0, ERROR_INVALID_NAME, nullptr},
                      ReasonCase{"write to a read-only handle", ReasonCase::WriteReadOnly, 0, ERROR_ACCESS_DENIED,
                                 nullptr},
                      ReasonCase{"seam errno", ReasonCase::WriteSeamErrno, ENOSPC, ENOSPC,
                                 "Error occurred when write device, reason: No space left on device (ERR=1C)"},
                      ReasonCase{"seam errno without a message", ReasonCase::WriteSeamErrno, 200, 200,
                                 "Error occurred when write device, reason: -- (ERR=C8)"}),
    [](const auto &info) { return test_name(info.param.name); });

// Positions past 4 GiB, from the offset and from the start sector alike.
TEST(BlkdevWin32, PositionsBeyondFourGiB)
{
    ScratchFolder folder;
    const std::string image = folder.image("large.img", 6 * GiB);
    AlignedBuffer buf(4096);
    blkdev dev;
    blkdev_init(&dev);
    ASSERT_TRUE(blkdev_open(&dev, image.c_str(), 0, BLKDEV_ALL_SECTORS, false)) << blkdev_reason(&dev);
    EXPECT_EQ(blkdev_size(&dev), 6 * GiB);
    // 6 GiB are 12582912 sectors: the byte size needs 64 bits, the sector count fits in 32.
    EXPECT_EQ(dev.sector_count, uint32_t(6 * GiB / 512));
    buf.fill(pattern(512, 21));
    ASSERT_EQ(blkdev_write(&dev, 5 * GiB + 4096, buf.data, 512), 512u);
    EXPECT_TRUE(blkdev_close(&dev));
    EXPECT_EQ(file_read(image, 5 * GiB + 4096, 512), pattern(512, 21));
    // Cut to 32 bits, 5 GiB + 4096 would become 1 GiB + 4096, so a truncated position would have
    // put the pattern here.
    EXPECT_EQ(file_read(image, 1 * GiB + 4096, 512), std::vector<uint8_t>(512, 0)) << "not wrapped at 4 GiB";

    // Sector 10485760. Offset 4096 from it is the place written above, reached this time through
    // the start, whose product with 512 has to be formed in 64 bits.
    const uint32_t start = uint32_t(5 * GiB / 512);
    ASSERT_TRUE(blkdev_open(&dev, image.c_str(), start, BLKDEV_ALL_SECTORS, true));
    EXPECT_EQ(dev.sector_count, uint32_t(1 * GiB / 512));
    ASSERT_EQ(blkdev_read(&dev, 4096, buf.data, 512), 512u);
    EXPECT_EQ(buf.bytes(512), pattern(512, 21));
    EXPECT_TRUE(blkdev_close(&dev));
}

// The first sectors kept in memory are found again by the drive's key: the
// same file through any handle, never another file.
TEST(BlkdevWin32, DriveKeyNamesTheFile)
{
    ScratchFolder folder;
    const std::string a = folder.image("a.img", 1 * MiB);
    const std::string b = folder.image("b.img", 1 * MiB);
    blkdev first, again, other;
    blkdev_init(&first);
    blkdev_init(&again);
    blkdev_init(&other);
    // The same file is held by two handles at once, one read-only and one writable, so the key
    // cannot come from the handle or its access mode.
    ASSERT_TRUE(blkdev_open(&first, a.c_str(), 0, BLKDEV_ALL_SECTORS, true));
    ASSERT_TRUE(blkdev_open(&again, a.c_str(), 0, BLKDEV_ALL_SECTORS, false));
    ASSERT_TRUE(blkdev_open(&other, b.c_str(), 0, BLKDEV_ALL_SECTORS, true));
    const sector0_key k1 = blkdev_drive_key(&first), k2 = blkdev_drive_key(&again), k3 = blkdev_drive_key(&other);
    // Rules out that the keys agree merely because no identity was found and both stayed zero.
    EXPECT_NE(k1.inode, 0u);
    EXPECT_EQ(k1.device, k2.device);
    EXPECT_EQ(k1.inode, k2.inode);
    // Both files lie in one folder and may well share the device part; the pair as a whole has to
    // differ.
    EXPECT_FALSE(k1.device == k3.device && k1.inode == k3.inode);
    blkdev_close(&first);
    blkdev_close(&again);
    blkdev_close(&other);
}

} // namespace
