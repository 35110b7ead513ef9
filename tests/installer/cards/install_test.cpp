// Installing firmware onto pre-formatted cards: what lands on the card (read
// back through the library and through mtools), the limits of the target's
// groups, the failures with their result codes and diagnostic lines, the
// retries, and the drive's first sector around every write mount.
#include "installer/support/card_ops_support.h"

#include "fs/device/blkdev_seam.h"
#include "support/fault_device.h"
#include "support/peers.h"
#include "support/volume_check.h"
#include "support/sizes.h"

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <cstdlib>
#include <functional>
#include <cstring>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr uint64_t SMALL_CARD_BYTES = 8 * MiB;

// The device layer said nothing: no reason line is written.
const std::string NO_REASON_LINE = "";

std::vector<uint8_t> host_bytes(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// The target and the other firmware path of an install.
const char *target_of(bool second) { return second ? FIRMWARE_SECOND_PATH : FIRMWARE_MAIN_PATH; }
const char *other_of(bool second) { return second ? FIRMWARE_MAIN_PATH : FIRMWARE_SECOND_PATH; }

// install_firmware with the host path in the slot the second flag picks.
fs_result install(const std::string &device, const std::string &host, bool second, std::string *reason = nullptr)
{
    char text[INSTALL_ERROR_TEXT_CAP];
    memset(text, 'x', sizeof text);
    const fs_result r = install_firmware(device.c_str(), second ? nullptr : host.c_str(),
                                         second ? host.c_str() : nullptr, text, sizeof text);
    if (reason)
        *reason = std::string(text, strnlen(text, sizeof text));
    return r;
}

// Watches the drive's first sector from the device seam: every write
// elsewhere must find zeros there, and the writes to it are kept.
// Writes at the drive's first sector, writes of the card's copy of it, and
// every other write, with whether the first sector held data at the time.
class FirstSectorWatch : public blkdev_seam {
public:
    explicit FirstSectorWatch(uint64_t copy_pos = 0) : blkdev_seam{do_read, do_write, do_flush}, copy_pos(copy_pos)
    {
        blkdev_set_seam(this);
    }
    ~FirstSectorWatch() { blkdev_set_seam(nullptr); }
    FirstSectorWatch(const FirstSectorWatch &) = delete;
    FirstSectorWatch &operator=(const FirstSectorWatch &) = delete;

    const uint64_t copy_pos;
    std::vector<std::vector<uint8_t>> sector0_writes;
    std::vector<std::vector<uint8_t>> copy_writes;
    uint64_t writes_elsewhere = 0;
    uint64_t writes_over_a_live_sector0 = 0;

private:
    static blkdev_io do_read(blkdev_seam *, intptr_t handle, void *buf, size_t len, uint64_t pos)
    {
        return blkdev_sys_read(handle, buf, len, pos);
    }
    static blkdev_io do_write(blkdev_seam *seam, intptr_t handle, const void *buf, size_t len, uint64_t pos)
    {
        auto *self = static_cast<FirstSectorWatch *>(seam);
        if (pos == 0) {
            const auto *bytes = static_cast<const uint8_t *>(buf);
            self->sector0_writes.emplace_back(bytes, bytes + std::min<size_t>(len, BLKDEV_SECTOR_SIZE));
        } else if (pos == self->copy_pos) {
            const auto *bytes = static_cast<const uint8_t *>(buf);
            self->copy_writes.emplace_back(bytes, bytes + std::min<size_t>(len, BLKDEV_SECTOR_SIZE));
        } else {
            self->writes_elsewhere++;
            // The device may be open without caching: an aligned buffer.
            void *sector = fs_buffer_alloc(4096);
            const blkdev_io io = blkdev_sys_read(handle, sector, BLKDEV_SECTOR_SIZE, 0);
            const bool read = !io.failed() && io.done == BLKDEV_SECTOR_SIZE;
            const std::vector<uint8_t> zeros(BLKDEV_SECTOR_SIZE, 0);
            if (!read || memcmp(sector, zeros.data(), BLKDEV_SECTOR_SIZE) != 0)
                self->writes_over_a_live_sector0++;
            fs_buffer_free(sector);
        }
        return blkdev_sys_write(handle, buf, len, pos);
    }
    static blkdev_error do_flush(blkdev_seam *, intptr_t handle) { return blkdev_sys_flush(handle); }
};

class Install : public ::testing::Test {
protected:
    void make_card(const PreformattedCardParams &p)
    {
        card = std::make_unique<PreformattedCard>(p);
        ASSERT_EQ(card->made, FS_SUCCESS);
    }
    const std::string &image() const { return card->img.path(); }
    std::string host(const std::string &name, const std::vector<uint8_t> &bytes)
    {
        return write_host_file(card->img.dir(), name, bytes);
    }
    std::unique_ptr<PreformattedCard> card;
};

TEST_F(Install, MainAndSecondImageReadBackByteIdentical)
{
    // 16 groups of 4 KiB per placeholder; the images end mid-piece.
    make_card(card_params(MTOOLS_CARD_BYTES, 3, 16));
    const std::vector<uint8_t> main_image = pattern_bytes(50 * 1024 + 321, 1);
    const std::vector<uint8_t> second_image = pattern_bytes(33 * 1024 + 7, 2);
    const std::vector<uint8_t> sector0 = card->img.read(0, BLKDEV_SECTOR_SIZE);

    ASSERT_EQ(install(image(), host("KT4410.brn", main_image), false), FS_SUCCESS);
    EXPECT_EQ(get_disk_status(image()).fw_count, 1);
    ASSERT_EQ(install(image(), host("KT4410x.brn", second_image), true), FS_SUCCESS);
    EXPECT_EQ(get_disk_status(image()).fw_count, 2);
    EXPECT_EQ(card->img.read(0, BLKDEV_SECTOR_SIZE), sector0);

    for (const auto &[path, bytes] : {std::make_pair(FIRMWARE_MAIN_PATH, main_image),
                                      std::make_pair(FIRMWARE_SECOND_PATH, second_image)}) {
        const CardFile through_library = read_card_file(image(), path);
        ASSERT_EQ(through_library.result, FS_SUCCESS) << path;
        EXPECT_TRUE(through_library.bytes == bytes) << path;

        const std::string out = card->img.dir() + "/mtype.out";
        const CommandResult typed = run_command("mtype -i " + shell_quote(image() + "@@1M") + " ::" + path +
                                                " > " + shell_quote(out));
        ASSERT_EQ(typed.status, 0) << path << ": " << typed.output;
        EXPECT_TRUE(host_bytes(out) == bytes) << path;
    }
    const FirmwareDir dir = list_firmware_dir(image());
    ASSERT_EQ(dir.result, FS_SUCCESS);
    EXPECT_EQ(dir.placeholders, 1u);
    EXPECT_EQ(dir.files, (std::map<std::string, uint32_t>{{"KT4410.brn", uint32_t(main_image.size())},
                                                          {"KT4410x.brn", uint32_t(second_image.size())}}));
}

// A second install of the same image replaces the file whole through the
// spare placeholder, whatever the lengths: no group is taken or given, the
// old image becomes the spare, and the other image stays.
TEST_F(Install, ReinstallReplacesTheFileInItsGroups)
{
    make_card(card_params(SMALL_CARD_BYTES, 3, 4));
    const struct Case {
        size_t first, then;
    } cases[] = {{10000, 2500}, {2500, 16384}, {16384, 1}, {1, 1024}};
    for (bool second : {false, true}) {
        const std::vector<uint8_t> other = pattern_bytes(700, 99);
        ASSERT_TRUE(put_card_files(image(), {{other_of(second), other}}));
        for (const Case &c : cases) {
            const std::vector<uint8_t> first = pattern_bytes(c.first, 3), then = pattern_bytes(c.then, 4);
            ASSERT_EQ(install(image(), host("a.brn", first), second), FS_SUCCESS);
            const uint64_t free_before = list_firmware_dir(image()).free_bytes;
            ASSERT_EQ(install(image(), host("b.brn", then), second), FS_SUCCESS) << c.first << " -> " << c.then;
            const CardFile got = read_card_file(image(), target_of(second));
            ASSERT_EQ(got.result, FS_SUCCESS);
            EXPECT_TRUE(got.bytes == then) << c.first << " -> " << c.then << " second " << second;
            EXPECT_TRUE(read_card_file(image(), other_of(second)).bytes == other);
            const FirmwareDir dir = list_firmware_dir(image());
            EXPECT_EQ(dir.free_bytes, free_before) << "no group taken or given";
            EXPECT_EQ(dir.placeholders, 1u);
        }
        ASSERT_EQ(uninstall_firmware(image().c_str()), FS_SUCCESS);
    }
}

// Progress is told after every piece: the count grows by the piece size up to
// the host file's size, which is given as the total each time; then the
// read-back is announced and counted the same way.
TEST_F(Install, ProgressCountsEveryPieceUpToTheFileSizeThenTheReadBack)
{
    make_card(card_params(24 * MiB, 2, 700)); // placeholders of 2.7 MiB
    const uint64_t size = 2 * MiB + 5000;
    const std::vector<uint8_t> firmware = pattern_bytes(size, 12);
    const std::string path = host("KT4410.brn", firmware);
    std::vector<std::pair<uint64_t, uint64_t>> told;
    char text[INSTALL_ERROR_TEXT_CAP] = {};
    InstallCheck check;
    check.verifying = [&told]() { told.emplace_back(0, 0); };
    ASSERT_EQ(install_firmware(image().c_str(), path.c_str(), nullptr, text, sizeof text,
                               [&told](uint64_t done, uint64_t total) { told.emplace_back(done, total); }, nullptr,
                               &check),
              FS_SUCCESS);
    const std::vector<std::pair<uint64_t, uint64_t>> pieces = {{MiB, size}, {2 * MiB, size}, {size, size}};
    std::vector<std::pair<uint64_t, uint64_t>> expected = pieces;
    expected.emplace_back(0, 0);
    expected.insert(expected.end(), pieces.begin(), pieces.end());
    EXPECT_EQ(told, expected);
    EXPECT_TRUE(read_card_file(image(), FIRMWARE_MAIN_PATH).bytes == firmware);
}

// The hash an install reports is the host file's XXH3-128 over pieces read
// ahead of the card's writes, as xxhsum computes it, verified or not.
TEST_F(Install, ReportsTheHostFilesHashAsXxhsumDoes)
{
    make_card(card_params(24 * MiB, 2, 700)); // placeholders of 2.7 MiB
    const std::string path = host("KT4410.brn", pattern_bytes(2 * MiB + 600 * 1024 + 3, 21));
    // Fed on standard input, xxhsum draws no progress line.
    const CommandResult peer = run_command("xxhsum -H2 < " + shell_quote(path));
    ASSERT_EQ(peer.status, 0) << peer.output;
    for (const bool verify : {true, false}) {
        InstallCheck check;
        check.verify = verify;
        char text[INSTALL_ERROR_TEXT_CAP] = {};
        ASSERT_EQ(install_firmware(image().c_str(), path.c_str(), nullptr, text, sizeof text, {}, nullptr, &check),
                  FS_SUCCESS);
        EXPECT_EQ(check.hash, peer.output.substr(0, 32)) << peer.output;
    }
}

// Groups larger than the installer's pieces: the image still goes from the
// host straight to the device in whole groups, none read first or held in
// the cache (each would cost a read of the group and a group of memory),
// and reads back byte for byte.
TEST_F(Install, GroupsLargerThanAPieceGoOutWhole)
{
    PreformattedCardParams p = card_params(64 * MiB, 2, 3, 64);
    p.sectors_per_cluster = 64; // 32 KiB clusters, 2 MiB groups
    make_card(p);
    const std::vector<uint8_t> firmware = pattern_bytes(5 * MiB + 100, 31);
    const std::string path = host("KT4410.brn", firmware);
    FaultDevice seam;
    InstallCheck check;
    check.verify = false;
    char text[INSTALL_ERROR_TEXT_CAP] = {};
    ASSERT_EQ(install_firmware(image().c_str(), path.c_str(), nullptr, text, sizeof text, {}, nullptr, &check),
              FS_SUCCESS)
        << text;
    // The placeholder's three groups, each in one write; nothing of them read.
    const auto data = std::find_if(seam.write_log.begin(), seam.write_log.end(),
                                   [](const FaultDevice::Transfer &w) { return w.length == 2 * MiB; });
    ASSERT_NE(data, seam.write_log.end()) << ::testing::PrintToString(seam.write_log);
    const uint64_t from = data->pos;
    EXPECT_EQ(std::vector<FaultDevice::Transfer>(data, data + 3),
              (std::vector<FaultDevice::Transfer>{{from, 2 * MiB}, {from + 2 * MiB, 2 * MiB}, {from + 4 * MiB, 2 * MiB}}));
    for (const auto &r : seam.read_log)
        EXPECT_TRUE(r.pos + r.length <= from || r.pos >= from + 6 * MiB) << "a read of the new image's groups at " << r.pos;
    EXPECT_TRUE(read_card_file(image(), FIRMWARE_MAIN_PATH).bytes == firmware);
}

// A card that gives back other bytes than it was given (large reads, which
// only the file's data takes here, come back with one byte changed) fails
// the read-back: the attempt fails with the verify text, the retries try
// again, and without the read-back the same card reports success.
TEST_F(Install, BytesTheCardGivesBackChangedFailTheReadBack)
{
    make_card(card_params(SMALL_CARD_BYTES, 3, 64));
    const std::vector<uint8_t> bytes = pattern_bytes(200 * 1024, 22);
    const std::string path = host("fw.brn", bytes);
    // The image's 50 groups of 4 KiB lie one after another: its read-back
    // is one read of them all; the directories are read a group at a time.
    const size_t data_from = 64 * 1024;
    {
        char text[INSTALL_ERROR_TEXT_CAP] = {};
        ::testing::internal::CaptureStderr();
        CorruptingReads card_reads(data_from);
        EXPECT_EQ(install_firmware(image().c_str(), path.c_str(), nullptr, text, sizeof text), FS_DEVICE);
        const std::string err = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(std::string(text), INSTALL_VERIFY_FAILED_TEXT);
        EXPECT_NE(err.find("Verifying device file \"SYSTEM/KT4410.brn\" failed!"), std::string::npos) << err;
        EXPECT_GT(card_reads.corrupted, 0u) << "the read-back never reached the data";
    }
    {
        DiskEntry disk;
        disk.device_id = image();
        std::string error_text;
        // What the window tells: each attempt, its read-back, the pause after it.
        std::vector<std::string> told;
        InstallCheck check;
        check.attempt = [&told](int n) { told.push_back("attempt " + std::to_string(n)); };
        check.verifying = [&told]() { told.push_back("verifying"); };
        check.pausing = [&told](unsigned ms) { told.push_back("pause " + std::to_string(ms)); };
        ::testing::internal::CaptureStderr();
        CorruptingReads card_reads(data_from);
        EXPECT_EQ(install_firmware_retrying(disk, path, error_text, false, 1, {}, nullptr, &check), FS_DEVICE);
        ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(told, (std::vector<std::string>{"attempt 1", "verifying", "pause 1", "attempt 2", "verifying",
                                                  "pause 1", "attempt 3", "verifying", "pause 1"}))
            << "each attempt reads back and pauses";
        EXPECT_EQ(error_text, INSTALL_VERIFY_FAILED_TEXT);
    }
    {
        InstallCheck check;
        check.verify = false;
        char text[INSTALL_ERROR_TEXT_CAP] = {};
        CorruptingReads card_reads(data_from);
        EXPECT_EQ(install_firmware(image().c_str(), path.c_str(), nullptr, text, sizeof text, {}, nullptr, &check),
                  FS_SUCCESS);
    }
    // What is on the card is the image: only the reads were changed.
    EXPECT_TRUE(read_card_file(image(), FIRMWARE_MAIN_PATH).bytes == bytes);
    EXPECT_TRUE(card_consistent(card->img, CARD_VOLUME_POS));
}

// A zero-length host file is refused before the card is touched, at the
// first attempt: it would only empty the target. A target whose entry
// records length 0 (left by an older version) is counted as empty by the
// status, not as an installed image.
TEST_F(Install, ZeroLengthFileIsRefusedAndAnEmptyTargetIsNotCounted)
{
    make_card(card_params(SMALL_CARD_BYTES, 3, 2));
    const std::string empty = host("empty.brn", {});
    for (bool second : {false, true}) {
        const std::vector<uint8_t> before = card->img.snapshot();
        DiskEntry disk;
        disk.device_id = image();
        std::string error_text = "stale";
        InstallCheck check;
        int attempts = 0;
        check.attempt = [&attempts](int) { attempts++; };
        ::testing::internal::CaptureStderr();
        const fs_result r = install_firmware_retrying(disk, empty, error_text, second, 0, {}, nullptr, &check);
        EXPECT_EQ(::testing::internal::GetCapturedStderr(),
                  "ERROR: FW file \"" + empty + "\" is empty! err=INVALID_PARAM(2)\n");
        EXPECT_EQ(r, FS_INVALID_PARAM);
        EXPECT_EQ(check.failure, InstallFailure::HOST_FILE);
        EXPECT_EQ(check.problem.kind, CardProblemKind::HOST_FILE_EMPTY);
        EXPECT_EQ(attempts, 1);
        EXPECT_TRUE(card->img.snapshot() == before) << "an empty host file changed the card";
    }
    ASSERT_TRUE(put_card_files(image(), {{FIRMWARE_MAIN_PATH, {}}, {FIRMWARE_SECOND_PATH, {}}}));
    const FirmwareDir dir = list_firmware_dir(image());
    EXPECT_EQ(dir.files, (std::map<std::string, uint32_t>{{"KT4410.brn", 0}, {"KT4410x.brn", 0}}));
    EXPECT_EQ(get_disk_status(image()).fw_count, 0);
    EXPECT_EQ(get_disk_status(image()).fw_empty, 2);
}

// An image larger than every placeholder's groups is refused before
// anything is written: no partial image ever lands on the card, and the
// first attempt reports it with both sizes and ends the install.
TEST_F(Install, HostFileLargerThanEveryPlaceholderIsRefusedWhole)
{
    const struct Case {
        uint32_t clusters_per_group, groups_each;
        size_t host_size;
    } cases[] = {
        {8, 2, 8192 + 1}, // 4 KiB groups: one byte too many
        {8, 2, 20000},
        {1, 3, 1537},     // 512-byte groups, 1536 bytes
        {1, 3, 5000},
    };
    for (const Case &c : cases) {
        make_card(card_params(SMALL_CARD_BYTES, 1, c.groups_each, c.clusters_per_group));
        const std::vector<uint8_t> before = card->img.snapshot();
        const std::vector<uint8_t> bytes = pattern_bytes(c.host_size, 6);
        DiskEntry disk;
        disk.device_id = image();
        std::string error_text = "stale";
        InstallCheck check;

        ::testing::internal::CaptureStderr();
        const fs_result r = install_firmware_retrying(disk, host("big.brn", bytes), error_text, false, 0, {}, nullptr,
                                                      &check);
        const std::string lines = ::testing::internal::GetCapturedStderr();

        EXPECT_EQ(r, FS_NOSPACE) << c.host_size;
        EXPECT_EQ(lines, NO_REASON_LINE + "ERROR: Open device file \"SYSTEM/KT4410.brn\" failed! err=NOSPACE(4)\n");
        EXPECT_TRUE(check.problem == image_too_large(c.host_size, uint64_t(c.groups_each) * c.clusters_per_group * 512))
            << card_problem_word(check.problem.kind) << " " << check.problem.image_bytes << " "
            << check.problem.space_bytes;
        EXPECT_EQ(error_text, "");
        EXPECT_EQ(read_card_file(image(), FIRMWARE_MAIN_PATH).result, FS_FILE_NOT_FOUND);
        EXPECT_TRUE(card->img.snapshot() == before) << c.host_size << ": a refused install changed the card";
    }
}

// Without a placeholder (or with the only one taken by the other image)
// the target cannot be made.
TEST_F(Install, NoPlaceholderLeftIsNoSpace)
{
    const struct Case {
        uint32_t placeholders;
        std::vector<const char *> present;
        bool second;
    } cases[] = {
        {0, {}, false},
        {0, {}, true},
        {1, {FIRMWARE_MAIN_PATH}, true},
        {1, {FIRMWARE_SECOND_PATH}, false},
    };
    for (const Case &c : cases) {
        make_card(card_params(SMALL_CARD_BYTES, c.placeholders, 2));
        std::map<std::string, std::vector<uint8_t>> files;
        for (const char *path : c.present)
            files[path] = pattern_bytes(100, 8);
        ASSERT_TRUE(put_card_files(image(), files));
        const std::vector<uint8_t> before = card->img.snapshot();

        ::testing::internal::CaptureStderr();
        std::string reason;
        const fs_result r = install(image(), host("fw.brn", pattern_bytes(10, 9)), c.second, &reason);
        EXPECT_EQ(::testing::internal::GetCapturedStderr(),
                  NO_REASON_LINE + "ERROR: Open device file \"" + target_of(c.second) +
                      "\" failed! err=NOSPACE(4)\n");
        EXPECT_EQ(r, FS_NOSPACE);
        EXPECT_EQ(reason, "");
        EXPECT_TRUE(card->img.snapshot() == before) << "a refused create changed the card";
    }
}

// The mended order: the host file is opened before the card is mounted,
// so a host file that cannot be opened leaves the card byte-identical,
// with no device access at all.
TEST_F(Install, HostFileThatCannotBeOpenedLeavesTheCardUntouched)
{
    make_card(card_params(SMALL_CARD_BYTES, 2, 4));
    const std::vector<uint8_t> installed = pattern_bytes(9000, 10);
    ASSERT_EQ(install(image(), host("KT4410.brn", installed), false), FS_SUCCESS);
    const std::string unreadable = host("locked.brn", pattern_bytes(10, 1));
    ASSERT_EQ(chmod(unreadable.c_str(), 0), 0);
    const bool root_reads_anyway = access(unreadable.c_str(), R_OK) == 0;
    std::vector<std::string> paths = {card->img.dir() + "/missing.brn", card->img.dir() + "/no/such/dir.brn"};
    if (!root_reads_anyway)
        paths.push_back(unreadable);
    const std::vector<uint8_t> before = card->img.snapshot();

    for (const std::string &path : paths) {
        DiskEntry disk;
        disk.device_id = image();
        std::string error_text = "stale";
        FaultDevice seam;
        ::testing::internal::CaptureStderr();
        const fs_result r = install_firmware_retrying(disk, path, error_text, false, 0);
        const std::string lines = ::testing::internal::GetCapturedStderr();
        // Not even the first sector was blanked: the device was never opened.
        EXPECT_EQ(seam.reads + seam.writes + seam.flushes, 0u) << path;

        EXPECT_EQ(r, FS_FILE_NOT_FOUND) << path;
        // No attempt can change it: one.
        EXPECT_EQ(lines, NO_REASON_LINE + "ERROR: Open FW file \"" + path + "\" failed! err=FILE_NOT_FOUND(17)\n");
        EXPECT_EQ(error_text, "");
        EXPECT_TRUE(card->img.snapshot() == before) << path << ": the card changed";
    }
    const CardFile kept = read_card_file(image(), FIRMWARE_MAIN_PATH);
    EXPECT_EQ(kept.result, FS_SUCCESS);
    EXPECT_TRUE(kept.bytes == installed);
}

// A host "file" that opens but cannot be read (a folder) is INTERNAL.
TEST_F(Install, HostFileReadErrorIsInternal)
{
    make_card(card_params(SMALL_CARD_BYTES, 1, 2));
    const std::string folder = card->img.dir() + "/folder.brn";
    ASSERT_TRUE(std::filesystem::create_directory(std::filesystem::u8path(folder)));
    ::testing::internal::CaptureStderr();
    std::string reason;
    const fs_result r = install(image(), folder, false, &reason);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              NO_REASON_LINE + "ERROR: Error occurred when reading the FW \"" + folder + "\" file! err=INTERNAL(1)\n");
    EXPECT_EQ(r, FS_INTERNAL);
    EXPECT_EQ(reason, "");
}

// A volume that does not mount for writing: the mount's code, nothing
// written; the device's reason text when the device layer gave one (a
// failed mount keeps it), else none and no reason line.
TEST_F(Install, MountFailuresReportTheMountsCode)
{
    make_card(card_params(SMALL_CARD_BYTES, 1, 2));
    TempImage plain(SMALL_CARD_BYTES, "plain.img");
    TempImage other_oem(SMALL_CARD_BYTES, "oem.img");
    ASSERT_EQ(preformatted_card_make(other_oem.path(), card_params(SMALL_CARD_BYTES, 1, 2)), FS_SUCCESS);
    other_oem.write(CARD_VOLUME_POS + 3, "MSDOS5.0", 8);
    TempImage dirty(SMALL_CARD_BYTES, "dirty.img");
    ASSERT_EQ(fs_format(dirty.c_path(), CARD_START_SECTOR, BLKDEV_ALL_SECTORS, nullptr, 0xFFFFFFFF), FS_SUCCESS);
    // With its partition table: a zero first sector is repaired by any write
    // open, even one whose mount is then refused.
    dirty.write(0, card->img.read(0, BLKDEV_SECTOR_SIZE));
    const std::string missing = plain.dir() + "/missing.img";
    const std::string fw = host("fw.brn", pattern_bytes(10, 1));

    const struct Case {
        std::string device;
        const TempImage *img; // null: no such file
        fs_result code;
        bool device_said; // the system's reason for the open that failed
    } cases[] = {
        {other_oem.path(), &other_oem, FS_NOT_THIS_CREATOR, false},
        {dirty.path(), &dirty, FS_PREFMT_DIRTY, false},
        {plain.path(), &plain, FS_NOT_FAT32, false},
        {missing, nullptr, FS_DEVICE, true},
    };
    for (const Case &c : cases) {
        const std::vector<uint8_t> before = c.img ? c.img->snapshot() : std::vector<uint8_t>();
        ::testing::internal::CaptureStderr();
        std::string reason;
        const fs_result r = install(c.device, fw, false, &reason);
        EXPECT_EQ(::testing::internal::GetCapturedStderr(),
                  reason_line(reason.c_str()) + "ERROR: Open device or mount device failed! err=" +
                      fs_result_text(c.code) + "(" + std::to_string(c.code) + ")\n")
            << c.device;
        EXPECT_EQ(r, c.code) << c.device;
        if (c.device_said) {
            EXPECT_EQ(reason.rfind("Error occurred when open device, reason: ", 0), 0u) << reason;
            EXPECT_NE(reason.find("(ERR="), std::string::npos) << reason;
        } else {
            EXPECT_EQ(reason, "") << c.device;
        }
        if (c.img) {
            EXPECT_TRUE(c.img->snapshot() == before) << c.device << " changed";
        }
    }
}

// The device's reason text of a failure after the mount reaches the
// caller's buffer, bounded by its capacity and terminated, and the
// platform's line ("ERROR(Linux)"). The first write after the blanking of
// the first sector (the image's groups, committed before the name is
// written) fails, with every retry of the device layer.
TEST_F(Install, DeviceFailureGivesTheReasonText)
{
    const std::string reason = "Error occurred when write device, reason: Input/output error (ERR=5)";
    const struct Case {
        size_t capacity;
        std::string text;
    } cases[] = {{INSTALL_ERROR_TEXT_CAP, reason}, {16, reason.substr(0, 15)}, {1, ""}};
    for (const Case &c : cases) {
        make_card(card_params(SMALL_CARD_BYTES, 1, 2));
        const std::string fw = host("fw.brn", pattern_bytes(3000, 12));
        std::vector<char> text(c.capacity, 'x');
        ::testing::internal::CaptureStderr();
        fs_result r;
        {
            FaultDevice device;
            device.failing_writes = {3, 4, 5}; // 1: the first sector's copy, 2: the blanking
            r = install_firmware(image().c_str(), fw.c_str(), nullptr, text.data(), text.size());
        }
        EXPECT_EQ(::testing::internal::GetCapturedStderr(),
                  std::string("ERROR(") + platform_name() + "): " + reason +
                      "\nERROR: Close device file \"SYSTEM/KT4410.brn\" failed! err=DEVICE(5)\n");
        EXPECT_EQ(r, FS_DEVICE);
        EXPECT_EQ(std::string(text.data()), c.text) << c.capacity;
    }
}

// A successful install is one attempt (one write mount: the first sector
// blanked and restored once), writes no diagnostic line and leaves the
// caller's error text as it was.
TEST_F(Install, RetryingStopsAtTheFirstSuccess)
{
    make_card(card_params(SMALL_CARD_BYTES, 2, 2));
    const std::vector<uint8_t> bytes = pattern_bytes(4000, 13);
    for (bool second : {false, true}) {
        DiskEntry disk;
        disk.device_id = image();
        std::string error_text = "from before";
        ::testing::internal::CaptureStderr();
        fs_result r;
        size_t sector0_writes;
        {
            FirstSectorWatch watch;
            r = install_firmware_retrying(disk, host("fw.brn", bytes), error_text, second, 0);
            sector0_writes = watch.sector0_writes.size();
        }
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
        EXPECT_EQ(r, FS_SUCCESS);
        EXPECT_EQ(sector0_writes, 2u);
        EXPECT_EQ(error_text, "from before");
        EXPECT_TRUE(read_card_file(image(), target_of(second)).bytes == bytes);
    }
    EXPECT_EQ(get_disk_status(image()).fw_count, 2);
}

// While a card operation holds the drive for writing its first sector is
// zero on the medium; afterwards it is the partition sector again. Before
// the blanking the sector is copied onto the card, and that copy is erased
// after the restore, so the card at rest is as it was.
TEST_F(Install, FirstSectorIsZeroWhileOpenForWritingAndRestoredAfter)
{
    make_card(card_params(SMALL_CARD_BYTES, 1, 2));
    CardGeometry geo;
    ASSERT_TRUE(card_geometry(card->img, &geo, CARD_VOLUME_POS));
    const std::vector<uint8_t> sector0 = card->img.read(0, BLKDEV_SECTOR_SIZE);
    ASSERT_EQ(sector0[510], 0x55);
    const std::vector<uint8_t> zeros(BLKDEV_SECTOR_SIZE, 0);
    const std::string fits = host("fits.brn", pattern_bytes(6000, 14));
    const std::string too_big = host("big.brn", pattern_bytes(9000, 15));
    const struct Case {
        const char *what;
        std::function<fs_result()> operation;
        fs_result result;
        bool changes; // writes more than the first sector
    } cases[] = {
        {"install", [&] { return install(image(), fits, false); }, FS_SUCCESS, true},
        // Refused before the image's file is touched: its groups cannot hold it.
        {"install failing with NOSPACE", [&] { return install(image(), too_big, false); }, FS_NOSPACE, false},
        {"uninstall", [&] { return uninstall_firmware(image().c_str()); }, FS_SUCCESS, true},
        {"uninstall of nothing", [&] { return uninstall_firmware(image().c_str()); }, FS_SUCCESS, false},
    };
    for (const Case &c : cases) {
        ::testing::internal::CaptureStderr();
        fs_result r;
        FirstSectorWatch watch(geo.first_sector_copy_pos);
        r = c.operation();
        ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(r, c.result) << c.what;
        EXPECT_EQ(watch.copy_writes, (std::vector<std::vector<uint8_t>>{sector0, zeros})) << c.what;
        EXPECT_EQ(card->img.read(geo.first_sector_copy_pos, BLKDEV_SECTOR_SIZE), zeros) << c.what;
        EXPECT_EQ(watch.writes_elsewhere > 0, c.changes) << c.what;
        EXPECT_EQ(watch.writes_over_a_live_sector0, 0u) << c.what;
        ASSERT_EQ(watch.sector0_writes.size(), 2u) << c.what;
        EXPECT_EQ(watch.sector0_writes.front(), zeros) << c.what;
        EXPECT_EQ(watch.sector0_writes.back(), sector0) << c.what;
        EXPECT_EQ(card->img.read(0, BLKDEV_SECTOR_SIZE), sector0) << c.what;
    }
}

} // namespace
