// The firmware chosen is the firmware that lands: a host file that changes
// while it is installed (cut short, emptied, made longer, rewritten with
// other bytes of the same length, or changed between two attempts) never
// puts anything but the chosen bytes or the old firmware on a card, and
// never reports success for other bytes. One card, a batch held whole in
// memory, a batch that streams; read-back on and off; mtools as the judge.
// Linux only: mtools judges the cards, and the host file is changed with
// POSIX calls; the code under test is the same on Windows.
#include "installer/support/card_ops_support.h"

#include "installer/cards/firmware_identity.h"
#include "installer/cards/install_batch.h"
#include "support/environment.h"
#include "support/fault_device.h"
#include "support/peers.h"
#include "support/power_cut.h"
#include "tools/check/volume_checker.h"
#include "support/sizes.h"

#include <atomic>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <memory>
#include <ostream>
#include <sys/stat.h>
#include <sys/time.h>

namespace {

enum class Mode { ONE_CARD, BATCH_WHOLE, BATCH_STREAMING };
enum class Change { SHORTER_AT_START, SHORTER_MID, EMPTIED_MID, LONGER_MID, REWRITTEN_MID, BETWEEN_ATTEMPTS };

struct ChangeCase {
    Mode mode;
    Change change;
    bool verify;
};

const char *mode_name(Mode m)
{
    switch (m) {
    case Mode::ONE_CARD:
        return "one_card";
    case Mode::BATCH_WHOLE:
        return "batch_whole";
    case Mode::BATCH_STREAMING:
        return "batch_streaming";
    }
    return "?";
}

const char *change_name(Change c)
{
    switch (c) {
    case Change::SHORTER_AT_START:
        return "shorter_before_the_first_piece";
    case Change::SHORTER_MID:
        return "shorter_mid_stream";
    case Change::EMPTIED_MID:
        return "emptied_mid_stream";
    case Change::LONGER_MID:
        return "longer_mid_stream";
    case Change::REWRITTEN_MID:
        return "rewritten_same_length";
    case Change::BETWEEN_ATTEMPTS:
        return "rewritten_between_attempts";
    }
    return "?";
}

std::string case_name(const ChangeCase &c)
{
    return std::string(mode_name(c.mode)) + "_" + change_name(c.change) + (c.verify ? "_verified" : "_unverified");
}

void PrintTo(const ChangeCase &c, std::ostream *os) { *os << case_name(c); }

uint64_t image_bytes(Mode m)
{
    switch (m) {
    case Mode::ONE_CARD:
        return 6 * MiB + 333; // several pieces past the one read ahead
    case Mode::BATCH_WHOLE:
        return 2 * MiB + 4321; // within two cards' window: held whole
    case Mode::BATCH_STREAMING:
        return 10 * MiB + 777; // past two cards' window of 8 MiB
    }
    return 0;
}

// Makes the file's times an hour old, so that a rewrite moments later
// shows in them whatever the clock's tick.
void age(const std::string &path)
{
    struct timeval old[2];
    gettimeofday(&old[0], nullptr);
    old[0].tv_sec -= 3600;
    old[1] = old[0];
    ASSERT_EQ(utimes(path.c_str(), old), 0);
}

void change_file(const std::string &path, Change change, const std::vector<uint8_t> &chosen)
{
    switch (change) {
    case Change::SHORTER_AT_START:
    case Change::SHORTER_MID:
        ASSERT_EQ(truncate(path.c_str(), off_t(chosen.size() / 2)), 0);
        return;
    case Change::EMPTIED_MID:
        ASSERT_EQ(truncate(path.c_str(), 0), 0);
        return;
    case Change::LONGER_MID: {
        std::ofstream out(path, std::ios::binary | std::ios::app);
        out << std::string(1000, 'x');
        return;
    }
    case Change::REWRITTEN_MID:
    case Change::BETWEEN_ATTEMPTS: {
        // In place, as a copy over the old file writes it.
        const std::vector<uint8_t> other = pattern_bytes(chosen.size(), 99);
        FILE *f = fopen(path.c_str(), "r+b");
        ASSERT_NE(f, nullptr);
        ASSERT_EQ(fwrite(other.data(), 1, other.size(), f), other.size());
        fclose(f);
        return;
    }
    }
}

// Notes that card 0's second attempt has begun.
class SecondAttempt : public BatchObserver {
public:
    explicit SecondAttempt(std::atomic<bool> &begun) : begun_(begun) {}
    void attempt_started(size_t card, int attempt) override
    {
        if (card == 0 && attempt == 2)
            begun_ = true;
    }

private:
    std::atomic<bool> &begun_;
};

class HostFileChange : public ::testing::TestWithParam<ChangeCase> {};

TEST_P(HostFileChange, LeavesTheOldFirmwareOrTheWholeChosenOneNeverAMix)
{
    const ChangeCase &c = GetParam();
    const size_t count = c.mode == Mode::ONE_CARD ? 1 : 2;
    const uint64_t bytes = image_bytes(c.mode);
    // Placeholders of 3000 groups of 4 KiB take the largest image; the old
    // firmware fills one, the new image goes into the other.
    std::vector<std::unique_ptr<PreformattedCard>> cards;
    const std::vector<uint8_t> old_image = pattern_bytes(50000, 1), chosen = pattern_bytes(size_t(bytes), 2);
    for (size_t i = 0; i < count; i++) {
        cards.push_back(std::make_unique<PreformattedCard>(card_params(MTOOLS_CARD_BYTES, 2, 3000)));
        ASSERT_EQ(cards.back()->made, FS_SUCCESS);
        ASSERT_TRUE(put_card_files(cards.back()->img.path(), {{FIRMWARE_MAIN_PATH, old_image}}));
    }
    const std::string host = write_host_file(cards[0]->img.dir(), "fw.brn", chosen);
    age(host);

    // The change comes while card 0 is written: at its first write, or at
    // its first write of image bytes (a piece is far larger than any write
    // of the volume's own structures); between attempts that write fails.
    FaultDevice device;
    const std::string victim = cards[0]->img.path();
    device.applies_to = [victim](intptr_t handle) { return handle_is_file(handle, victim); };
    bool changed = false;
    std::atomic<bool> second_attempt{false};
    device.before_write = [&](uint64_t number, uint64_t, size_t len) {
        const bool image_write = len >= 256 * 1024;
        // Between attempts: from the change on, card 0's image writes fail
        // until its next attempt starts on the changed file.
        if (c.change == Change::BETWEEN_ATTEMPTS && changed && image_write && !second_attempt)
            device.failing_writes.insert(number);
        const bool now = c.change == Change::SHORTER_AT_START ? number == 1 : image_write;
        if (changed || !now)
            return;
        changed = true;
        change_file(host, c.change, chosen);
        if (c.change == Change::BETWEEN_ATTEMPTS)
            device.failing_writes.insert(number);
    };

    std::vector<InstallResult> results;
    int attempts = 0;
    ::testing::internal::CaptureStderr();
    if (c.mode == Mode::ONE_CARD) {
        InstallResult one;
        InstallCheck check;
        check.verify = c.verify;
        check.attempt = [&](int n) {
            attempts++;
            second_attempt = second_attempt || n == 2;
        };
        one.code = install_firmware_retrying(image_disk_entry(victim), host, one.text, false, 0, {}, nullptr, &check);
        one.problem = check.problem;
        one.failure = check.failure;
        one.hash = check.hash;
        results.push_back(one);
    } else {
        BatchRequest request;
        for (const auto &card : cards)
            request.disks.push_back(image_disk_entry(card->img.path()));
        request.host_path = host;
        request.pause_ms = 0;
        request.verify = c.verify;
        SecondAttempt told(second_attempt);
        results = install_batch(request, told);
    }
    const std::string diagnostics = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(changed) << "the change never came";
    ASSERT_EQ(results.size(), count);

    const std::string chosen_hash = hash_hex(XXH3_128bits(chosen.data(), chosen.size()));
    for (size_t i = 0; i < count; i++) {
        SCOPED_TRACE("card " + std::to_string(i));
        const std::string image = cards[i]->img.path();
        std::string output;
        const std::vector<uint8_t> typed = mtype_bytes(image, FIRMWARE_MAIN_PATH, &output);
        const CardFile held = read_card_file(image, FIRMWARE_MAIN_PATH);
        if (results[i].code == FS_SUCCESS) {
            EXPECT_EQ(results[i].hash, chosen_hash);
            EXPECT_TRUE(held.bytes == chosen) << held.bytes.size() << " bytes";
            EXPECT_TRUE(typed == chosen) << output;
        } else {
            EXPECT_EQ(results[i].problem.kind, CardProblemKind::HOST_FILE_CHANGED)
                << card_problem_word(results[i].problem.kind) << "\n" << diagnostics;
            EXPECT_EQ(results[i].failure, InstallFailure::HOST_FILE);
            EXPECT_TRUE(held.bytes == old_image) << held.bytes.size() << " bytes";
            EXPECT_TRUE(typed == old_image) << output;
        }
        const CheckReport report = check_volume(image, CARD_START_SECTOR);
        EXPECT_TRUE(report.read && report.findings.empty()) << check_findings_text(report);
    }
    // One card reads the file a piece ahead of its writes, so image bytes
    // are read after the change and it cannot succeed. A batch may have
    // read the whole file before it (a card that falls behind is cut loose
    // and the others go on), and then every card gets the chosen bytes.
    if (c.mode == Mode::ONE_CARD) {
        EXPECT_NE(results[0].code, FS_SUCCESS);
        // A changed file is not tried again: only the failed write earns
        // the second attempt, which finds the change.
        EXPECT_EQ(attempts, c.change == Change::BETWEEN_ATTEMPTS ? 2 : 1) << diagnostics;
    }
}

std::vector<ChangeCase> all_cases()
{
    std::vector<ChangeCase> cases;
    for (Mode m : {Mode::ONE_CARD, Mode::BATCH_WHOLE, Mode::BATCH_STREAMING})
        for (Change ch : {Change::SHORTER_AT_START, Change::SHORTER_MID, Change::EMPTIED_MID, Change::LONGER_MID,
                          Change::REWRITTEN_MID, Change::BETWEEN_ATTEMPTS})
            for (bool verify : {true, false})
                cases.push_back({m, ch, verify});
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Table, HostFileChange, ::testing::ValuesIn(all_cases()),
                         [](const auto &info) { return case_name(info.param); });

// The identity itself: a piece read again is compared with its first
// reading, a file that is longer, shorter or rewritten is told apart, and
// the whole hash is the file's.
TEST(FirmwareIdentity, FirstReadingFixesTheBytesAndEveryChangeIsNoticed)
{
    TempImage holder(4096);
    const std::vector<uint8_t> bytes = pattern_bytes(10000, 3);
    const std::string path = write_host_file(holder.dir(), "fw.bin", bytes);
    age(path);
    const std::shared_ptr<FirmwareIdentity> identity = FirmwareIdentity::open(path.c_str(), 4096);
    ASSERT_NE(identity, nullptr);
    EXPECT_EQ(identity->length(), bytes.size());
    EXPECT_EQ(identity->pieces(), 3u);
    EXPECT_EQ(identity->piece_length(2), 10000u - 8192u);
    std::vector<uint8_t> piece(4096);
    for (uint64_t n = 0; n < 3; n++)
        ASSERT_EQ(identity->read_piece(n, piece.data()), FirmwareRead::OK) << n;
    ASSERT_TRUE(identity->complete());
    EXPECT_TRUE(XXH128_isEqual(identity->digest(), XXH3_128bits(bytes.data(), bytes.size())));
    EXPECT_EQ(identity->read_piece(1, piece.data()), FirmwareRead::OK) << "a second reading of the same bytes";
    EXPECT_EQ(identity->read_piece(3, piece.data()), FirmwareRead::CHANGED) << "past the end";

    change_file(path, Change::REWRITTEN_MID, bytes);
    EXPECT_EQ(identity->read_piece(0, piece.data()), FirmwareRead::CHANGED);
    // The identity stays what the first reading fixed.
    EXPECT_TRUE(identity->complete());
    EXPECT_TRUE(XXH128_isEqual(identity->digest(), XXH3_128bits(bytes.data(), bytes.size())));

    // A first reading that finds the file changed breaks an identity for good.
    const std::string other = write_host_file(holder.dir(), "fw2.bin", bytes);
    age(other);
    const std::shared_ptr<FirmwareIdentity> broken = FirmwareIdentity::open(other.c_str(), 4096);
    ASSERT_NE(broken, nullptr);
    ASSERT_EQ(broken->read_piece(0, piece.data()), FirmwareRead::OK);
    change_file(other, Change::LONGER_MID, bytes);
    EXPECT_EQ(broken->read_piece(1, piece.data()), FirmwareRead::CHANGED);
    EXPECT_EQ(broken->read_piece(2, piece.data()), FirmwareRead::CHANGED);
    EXPECT_FALSE(broken->complete());
}

// The failure path of a changed host file cut at every write, under both
// models of what the medium keeps: after the repairing mount the card
// holds its old firmware at every cut, since the new image never takes the
// name, and its first sector is its own.
class ChangedFilePowerCut : public ::testing::TestWithParam<CutModel> {};

TEST_P(ChangedFilePowerCut, EveryCutLeavesTheOldFirmware)
{
    // Placeholders of 700 groups of 4 KiB: the image spans three pieces.
    PreformattedCard card(card_params(16 * MiB, 2, 700));
    ASSERT_EQ(card.made, FS_SUCCESS);
    const std::vector<uint8_t> old_image = pattern_bytes(9000, 11), chosen = pattern_bytes(2 * MiB + 100, 12);
    ASSERT_TRUE(put_card_files(card.img.path(), {{FIRMWARE_MAIN_PATH, old_image}}));
    const std::vector<uint8_t> first = card.img.read(0, BLKDEV_SECTOR_SIZE);
    const std::vector<uint8_t> prepared = card.img.snapshot();
    const std::string host = card.img.dir() + "/fw.brn";
    uint64_t failures = 0;
    const CutStats stats = cut_at_every_write(
        card.img, prepared, GetParam(),
        [&] {
            write_host_file(card.img.dir(), "fw.brn", chosen);
            age(host);
            // Rewritten once the first piece is on its way to the card.
            bool changed = false;
            const InstallProgress rewrite = [&](uint64_t done, uint64_t) {
                if (!changed && done >= MiB) {
                    changed = true;
                    change_file(host, Change::REWRITTEN_MID, chosen);
                }
            };
            InstallCheck check;
            std::string text;
            ::testing::internal::CaptureStderr();
            const fs_result r = install_firmware_retrying(image_disk_entry(card.img.path()), host, text, false, 0,
                                                          rewrite, nullptr, &check);
            ::testing::internal::GetCapturedStderr();
            failures += r != FS_SUCCESS && check.problem.kind == CardProblemKind::HOST_FILE_CHANGED;
        },
        [&](const CutPoint &) {
            ASSERT_EQ(list_firmware_dir(card.img.path(), WRITE_MOUNT_FLAGS).result, FS_SUCCESS);
            EXPECT_TRUE(card.img.read(0, BLKDEV_SECTOR_SIZE) == first) << "first sector not the original";
            EXPECT_TRUE(read_card_file(card.img.path(), FIRMWARE_MAIN_PATH).bytes == old_image);
            const CheckReport report = check_volume(card.img.path(), CARD_START_SECTOR);
            EXPECT_TRUE(report.read && report.findings.empty()) << check_findings_text(report);
        });
    std::cout << "[          ] " << GetParam() << ": " << stats << "\n";
    EXPECT_GT(stats.writes, 2u);
    // The uncut run and every cut one noticed the change (cut runs go on
    // writing into nothing after the cut).
    EXPECT_EQ(failures, stats.writes + 1);
}

INSTANTIATE_TEST_SUITE_P(Models, ChangedFilePowerCut, ::testing::Values(CutModel::clean, CutModel::unflushed),
                         [](const auto &info) { return std::string(cut_model_name(info.param)); });

} // namespace
