// A card that stops answering holds up no one, and a batch can be stopped.
// A reader that hangs (a write, a read-back read, the unmount after a
// failure blocking until the test lets it go) is given up after the
// give-up time while the other cards of its batch finish; the batch
// returns without waiting for it, and once its device answers again the
// card ends old or new with its first sector back. A Stop at each phase of
// a batch leaves every card old or new, as its result says.
// Linux only: mtools judges the cards, and the host file is changed with
// POSIX calls; the code under test is the same on Windows.
#include "installer/support/card_ops_support.h"

#include "installer/cards/card_watch.h"
#include "installer/cards/install_batch.h"
#include "support/environment.h"
#include "support/fault_device.h"
#include "support/peers.h"
#include "tools/check/volume_checker.h"
#include "support/sizes.h"

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <ostream>

namespace {

// A piece of the image is far larger than any transfer of the volume's
// own structures.
constexpr size_t IMAGE_TRANSFER = 256 * 1024;

// Holds the calls that come to it until opened; every wait bounded.
class Gate {
public:
    void hold()
    {
        std::unique_lock<std::mutex> guard(lock_);
        held_ = true;
        changed_.notify_all();
        changed_.wait_for(guard, std::chrono::seconds(60), [this] { return open_; });
    }
    bool wait_held()
    {
        std::unique_lock<std::mutex> guard(lock_);
        return changed_.wait_for(guard, std::chrono::seconds(60), [this] { return held_; });
    }
    void open()
    {
        std::lock_guard<std::mutex> guard(lock_);
        open_ = true;
        changed_.notify_all();
    }
    bool is_open()
    {
        std::lock_guard<std::mutex> guard(lock_);
        return open_;
    }

private:
    std::mutex lock_;
    std::condition_variable changed_;
    bool held_ = false, open_ = false;
};

struct HungCards {
    std::vector<std::unique_ptr<PreformattedCard>> cards;
    std::vector<std::vector<uint8_t>> first_sectors;
    BatchRequest request;
    HungCards(size_t count, const std::vector<uint8_t> &old_image)
    {
        for (size_t i = 0; i < count; i++) {
            cards.push_back(std::make_unique<PreformattedCard>(card_params(MTOOLS_CARD_BYTES, 2, 4200)));
            EXPECT_EQ(cards.back()->made, FS_SUCCESS);
            EXPECT_TRUE(put_card_files(path(i), {{FIRMWARE_MAIN_PATH, old_image}}));
            first_sectors.push_back(cards.back()->img.read(0, BLKDEV_SECTOR_SIZE));
            request.disks.push_back(image_disk_entry(path(i)));
        }
        request.pause_ms = 0;
    }
    std::string path(size_t i) const { return cards[i]->img.path(); }
};

// Old or new, judged by mtools and the checker, with the first sector the
// card came with.
std::string card_state(const HungCards &cards, size_t i, const std::vector<uint8_t> &old_image,
                       const std::vector<uint8_t> &image)
{
    std::string output;
    const std::vector<uint8_t> typed = mtype_bytes(cards.path(i), FIRMWARE_MAIN_PATH, &output);
    const CheckReport report = check_volume(cards.path(i), CARD_START_SECTOR);
    EXPECT_TRUE(report.read && report.findings.empty()) << check_findings_text(report);
    EXPECT_TRUE(cards.cards[i]->img.read(0, BLKDEV_SECTOR_SIZE) == cards.first_sectors[i]) << "first sector";
    return typed == old_image ? "old" : typed == image ? "new" : "mixed (" + std::to_string(typed.size()) + " bytes)";
}

enum class Hang { WRITE, READ_BACK, UNMOUNT_AFTER_FAILURE };
struct HangCase {
    Hang hang;
    size_t cards;
    bool streaming;
};

std::string hang_name(const HangCase &c)
{
    const char *what = c.hang == Hang::WRITE       ? "write"
                       : c.hang == Hang::READ_BACK ? "read_back"
                                                   : "unmount_after_failure";
    return std::string(what) + "_of_" + std::to_string(c.cards) + (c.streaming ? "_streaming" : "_held_whole");
}
void PrintTo(const HangCase &c, std::ostream *os) { *os << hang_name(c); }

class HungCard : public ::testing::TestWithParam<HangCase> {};

TEST_P(HungCard, IsGivenUpWhileTheOthersFinishAndEndsOldOrNewOnceItAnswers)
{
    const HangCase &c = GetParam();
    const std::vector<uint8_t> old_image = pattern_bytes(40000, 4);
    // Streaming: more than the window of all the cards together.
    const std::vector<uint8_t> image = pattern_bytes(c.streaming ? 4 * MiB * c.cards + 5000 : 2 * MiB + 99, 5);
    HungCards cards(c.cards, old_image);
    cards.request.host_path = write_host_file(cards.cards[0]->img.dir(), "fw.brn", image);
    cards.request.give_up_ms = 400;

    Gate gate;
    FaultDevice device;
    const std::string victim = cards.path(0);
    device.applies_to = [victim](intptr_t handle) { return handle_is_file(handle, victim); };
    bool failed_once = false;
    device.before_write = [&](uint64_t number, uint64_t, size_t len) {
        if (c.hang == Hang::WRITE && len >= IMAGE_TRANSFER)
            gate.hold();
        // Image writes fail (the device layer's own retries too); the
        // unmount of that failed attempt then writes the volume's state
        // back, and hangs there.
        if (c.hang == Hang::UNMOUNT_AFTER_FAILURE) {
            if (len >= IMAGE_TRANSFER) {
                failed_once = true;
                device.failing_writes.insert(number);
            } else if (failed_once) {
                gate.hold();
            }
        }
    };
    device.before_read = [&](uint64_t, uint64_t, size_t len) {
        if (c.hang == Hang::READ_BACK && len >= IMAGE_TRANSFER)
            gate.hold();
    };

    BatchObserver quiet;
    ::testing::internal::CaptureStderr();
    const std::vector<InstallResult> results = install_batch(cards.request, quiet);
    // The batch came back while the hung card still hangs.
    const bool came_back_first = !gate.is_open();
    EXPECT_TRUE(gate.wait_held());
    gate.open();
    EXPECT_TRUE(abandoned_cards_wait(60000)) << "the given-up card never ended";
    const std::string diagnostics = ::testing::internal::GetCapturedStderr();

    EXPECT_TRUE(came_back_first);
    ASSERT_EQ(results.size(), c.cards);
    EXPECT_EQ(results[0].problem.kind, CardProblemKind::CARD_NOT_ANSWERING)
        << card_problem_word(results[0].problem.kind);
    EXPECT_NE(card_problem_text(results[0].problem).find("stopped answering"), std::string::npos);
    for (size_t i = 1; i < c.cards; i++) {
        EXPECT_EQ(results[i].code, FS_SUCCESS) << i << ": " << card_problem_word(results[i].problem.kind);
        EXPECT_EQ(card_state(cards, i, old_image, image), "new") << i;
    }
    // Hung before its image took the name: old; in the read-back: new.
    EXPECT_EQ(card_state(cards, 0, old_image, image), c.hang == Hang::READ_BACK ? "new" : "old") << diagnostics;
}

std::vector<HangCase> hang_cases()
{
    std::vector<HangCase> cases;
    for (Hang h : {Hang::WRITE, Hang::READ_BACK, Hang::UNMOUNT_AFTER_FAILURE})
        for (size_t n : {size_t(2), size_t(4)})
            for (bool streaming : {false, true})
                cases.push_back({h, n, streaming});
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Table, HungCard, ::testing::ValuesIn(hang_cases()),
                         [](const auto &info) { return hang_name(info.param); });

// A Stop at each phase of a 3-card batch: before the first piece, in the
// middle of the copy, during the read-back, during the settle pause. Every
// card ends old or new, its result says which (stopped: old; done: new),
// and the cards whose phase is certain end as that phase says.
enum class Phase { BEFORE_FIRST_PIECE, MID_COPY, READ_BACK, SETTLE };
const char *phase_name(Phase p)
{
    switch (p) {
    case Phase::BEFORE_FIRST_PIECE:
        return "before_the_first_piece";
    case Phase::MID_COPY:
        return "mid_copy";
    case Phase::READ_BACK:
        return "read_back";
    case Phase::SETTLE:
        return "settle";
    }
    return "?";
}

class StopBatch : public ::testing::TestWithParam<Phase> {};

class StopAtSettle : public BatchObserver {
public:
    explicit StopAtSettle(std::shared_ptr<InstallStop> stop) : stop_(std::move(stop)) {}
    // Card 0's pause: the other cards may be anywhere in their installs
    // then, as a loaded machine paces them.
    void pausing(size_t card, unsigned) override
    {
        if (card == 0)
            stop_->request();
    }

private:
    std::shared_ptr<InstallStop> stop_;
};

TEST_P(StopBatch, EveryCardEndsOldOrNewAsItsResultSays)
{
    const Phase phase = GetParam();
    const std::vector<uint8_t> old_image = pattern_bytes(30000, 6), image = pattern_bytes(5 * MiB + 17, 7);
    HungCards cards(3, old_image);
    cards.request.host_path = write_host_file(cards.cards[0]->img.dir(), "fw.brn", image);
    auto stop = std::make_shared<InstallStop>();
    cards.request.stop = stop;
    // The settle pause is long enough that only the Stop can cut it short
    // within the test's time.
    cards.request.pause_ms = phase == Phase::SETTLE ? 600000 : 0;

    FaultDevice device;
    const std::string first = cards.path(0);
    device.applies_to = [first](intptr_t handle) { return handle_is_file(handle, first); };
    device.before_write = [&](uint64_t number, uint64_t, size_t len) {
        if ((phase == Phase::BEFORE_FIRST_PIECE && number == 1) || (phase == Phase::MID_COPY && len >= IMAGE_TRANSFER))
            stop->request();
    };
    device.before_read = [&](uint64_t, uint64_t, size_t len) {
        if (phase == Phase::READ_BACK && len >= IMAGE_TRANSFER)
            stop->request();
    };

    StopAtSettle settle(stop);
    BatchObserver quiet;
    ::testing::internal::CaptureStderr();
    const std::vector<InstallResult> results =
        install_batch(cards.request, phase == Phase::SETTLE ? static_cast<BatchObserver &>(settle) : quiet);
    ::testing::internal::GetCapturedStderr();
    ASSERT_EQ(results.size(), 3u);
    EXPECT_TRUE(stop->requested());
    for (size_t i = 0; i < 3; i++) {
        SCOPED_TRACE("card " + std::to_string(i));
        const std::string state = card_state(cards, i, old_image, image);
        if (results[i].code == FS_SUCCESS) {
            EXPECT_EQ(state, "new");
        } else {
            EXPECT_EQ(results[i].failure, InstallFailure::STOPPED);
            EXPECT_EQ(results[i].problem.kind, CardProblemKind::INSTALL_STOPPED);
            EXPECT_NE(card_problem_text(results[i].problem).find("keeps its old firmware"), std::string::npos);
            EXPECT_EQ(state, "old");
        }
    }
    // Card 0 met the Stop in the phase named: before its image took the
    // name it keeps the old one; after, it finishes.
    const bool named = phase == Phase::READ_BACK || phase == Phase::SETTLE;
    EXPECT_EQ(results[0].code == FS_SUCCESS, named);
}

INSTANTIATE_TEST_SUITE_P(Phases, StopBatch,
                         ::testing::Values(Phase::BEFORE_FIRST_PIECE, Phase::MID_COPY, Phase::READ_BACK,
                                           Phase::SETTLE),
                         [](const auto &info) { return std::string(phase_name(info.param)); });

// One card through install_firmware_retrying, the way tavfs and the window's
// single install go: a Stop between attempts starts no new one, and a card
// that hangs is given up there too, without waiting for it.
TEST(InstallRetrying, StopsBetweenAttemptsAndGivesUpAHungCard)
{
    const std::vector<uint8_t> old_image = pattern_bytes(30000, 8), image = pattern_bytes(3 * MiB, 9);
    HungCards cards(1, old_image);
    const std::string host = write_host_file(cards.cards[0]->img.dir(), "fw.brn", image);
    {
        // Every image write fails: worth another attempt, but the Stop
        // comes in the pause after the first.
        FaultDevice device;
        device.before_write = [&](uint64_t number, uint64_t, size_t len) {
            if (len >= IMAGE_TRANSFER)
                device.failing_writes.insert(number);
        };
        InstallCheck check;
        check.stop = std::make_shared<InstallStop>();
        int attempts = 0;
        check.attempt = [&](int) { attempts++; };
        check.pausing = [&](unsigned) { check.stop->request(); };
        std::string text;
        ::testing::internal::CaptureStderr();
        const fs_result r = install_firmware_retrying(cards.request.disks[0], host, text, false, 600000, {}, nullptr,
                                                      &check);
        ::testing::internal::GetCapturedStderr();
        EXPECT_NE(r, FS_SUCCESS);
        EXPECT_EQ(attempts, 1);
        EXPECT_EQ(check.failure, InstallFailure::STOPPED);
        EXPECT_EQ(check.problem.kind, CardProblemKind::INSTALL_STOPPED);
    }
    EXPECT_EQ(card_state(cards, 0, old_image, image), "old");
    {
        Gate gate;
        FaultDevice device;
        device.before_write = [&](uint64_t, uint64_t, size_t len) {
            if (len >= IMAGE_TRANSFER)
                gate.hold();
        };
        InstallCheck check;
        check.give_up_ms = 300;
        std::string text;
        ::testing::internal::CaptureStderr();
        const fs_result r = install_firmware_retrying(cards.request.disks[0], host, text, false, 0, {}, nullptr,
                                                      &check);
        const bool came_back_first = !gate.is_open();
        EXPECT_TRUE(gate.wait_held());
        gate.open();
        EXPECT_TRUE(abandoned_cards_wait(60000));
        ::testing::internal::GetCapturedStderr();
        EXPECT_TRUE(came_back_first);
        EXPECT_NE(r, FS_SUCCESS);
        EXPECT_EQ(check.problem.kind, CardProblemKind::CARD_NOT_ANSWERING);
    }
    EXPECT_EQ(card_state(cards, 0, old_image, image), "old");
}

} // namespace
