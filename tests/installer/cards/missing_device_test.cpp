// An install onto a device path with nothing at it when the install begins
// (a mistyped name): NO_SUCH_DEVICE after one attempt, with no settle pause,
// the path named in the reason text; in a batch that card alone, holding no
// other card back. A card there at the start and gone in a later attempt is
// still a card pulled out (CARD_GONE), waited for with every attempt.
#include "installer/support/card_ops_support.h"

#include "installer/cards/install_batch.h"
#include "support/fault_device.h"
#include "support/sizes.h"

#include <cerrno>
#include <filesystem>
#include <mutex>

namespace {

// What the install told, in order: "attempt N", "verifying", "pause MS".
struct Told {
    std::vector<std::string> steps;
    void watch(InstallCheck &check)
    {
        check.attempt = [this](int n) { steps.push_back("attempt " + std::to_string(n)); };
        check.verifying = [this]() { steps.push_back("verifying"); };
        check.pausing = [this](unsigned ms) { steps.push_back("pause " + std::to_string(ms)); };
    }
};

TEST(DevicePathProblem, OnlyNothingAtThePathIsNoSuchDevice)
{
    TempImage img(4096, "there.img");
    const std::string dir = img.dir();
    const struct {
        std::string path;
        CardProblemKind kind;
    } cases[] = {
        {img.path(), CardProblemKind::NONE},
        // Something is there: what is wrong with it, the operation finds.
        {dir, CardProblemKind::NONE},
        {dir + "/nothere.img", CardProblemKind::NO_SUCH_DEVICE},
        {dir + "/no/such/folder/card.img", CardProblemKind::NO_SUCH_DEVICE},
        {"", CardProblemKind::NO_SUCH_DEVICE},
    };
    for (const auto &c : cases)
        EXPECT_EQ(device_path_problem(c.path).kind, c.kind) << "\"" << c.path << "\"";
    EXPECT_FALSE(card_problem_waiting_helps({CardProblemKind::NO_SUCH_DEVICE, 0, 0}));
    EXPECT_EQ(no_device_text("nothere.img"), "no disk or card image at nothere.img");
}

// A pause of 3 s is asked for: only the callbacks tell whether one was made.
TEST(MissingDevice, InstallEndsAfterOneAttemptWithoutAPause)
{
    PreformattedCard card(card_params(8 * MiB, 2, 4));
    ASSERT_EQ(card.made, FS_SUCCESS);
    const std::string host = write_host_file(card.img.dir(), "fw.brn", pattern_bytes(5000, 3));
    for (const std::string &path : {card.img.dir() + "/nothere.img", card.img.dir() + "/no/such/folder/card.img"}) {
        SCOPED_TRACE(path);
        InstallCheck check;
        Told told;
        told.watch(check);
        std::string error_text = "stale";
        ::testing::internal::CaptureStderr();
        const fs_result r =
            install_firmware_retrying(image_disk_entry(path), host, error_text, false, 3000, {}, nullptr, &check);
        const std::string diagnostics = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(r, FS_DEVICE);
        EXPECT_EQ(check.problem.kind, CardProblemKind::NO_SUCH_DEVICE) << card_problem_word(check.problem.kind);
        EXPECT_EQ(check.failure, InstallFailure::CARD);
        EXPECT_EQ(told.steps, std::vector<std::string>{"attempt 1"}) << "one attempt, and no pause after it";
        EXPECT_EQ(error_text, no_device_text(path).substr(0, INSTALL_ERROR_TEXT_CAP - 1));
        EXPECT_EQ(diagnostics,
                  reason_line(error_text.c_str()) + error_line("Open device or mount device failed!", FS_DEVICE));
        EXPECT_FALSE(std::filesystem::exists(path)) << "made at the path";
    }
}

// The card is there as the install begins; its first attempt fails with a
// write error, and during the pause after it the card goes. The attempts
// after it find nothing at the path: that is a card pulled out, waited for
// as before, not a mistyped name.
TEST(MissingDevice, ACardGoneAfterTheStartIsPulledOutAndWaitedFor)
{
    auto card = std::make_unique<PreformattedCard>(card_params(8 * MiB, 2, 4));
    ASSERT_EQ(card->made, FS_SUCCESS);
    const std::string path = card->img.path();
    const std::string host = write_host_file(card->img.dir(), "fw.brn", pattern_bytes(5000, 4));
    InstallCheck check;
    Told told;
    told.watch(check);
    bool pulled = false;
    check.pausing = [&](unsigned ms) {
        told.steps.push_back("pause " + std::to_string(ms));
        if (!pulled)
            pulled = std::filesystem::remove(path);
    };
    std::string error_text;
    fs_result r;
    ::testing::internal::CaptureStderr();
    {
        FaultDevice device;
        device.write_errno = EIO;
        device.failing_writes_from = 0;
        r = install_firmware_retrying(image_disk_entry(path), host, error_text, false, 1, {}, nullptr, &check);
    }
    ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(pulled);
    EXPECT_EQ(r, FS_DEVICE);
    EXPECT_EQ(check.problem.kind, CardProblemKind::CARD_GONE) << card_problem_word(check.problem.kind);
    EXPECT_EQ(told.steps, (std::vector<std::string>{"attempt 1", "pause 1", "attempt 2", "pause 1", "attempt 3",
                                                    "pause 1"}));
}

// Per card: the last attempt told, the pauses, and how often it ended.
class BatchSteps : public BatchObserver {
public:
    explicit BatchSteps(size_t cards) : attempts(cards), pauses(cards), ends(cards) {}
    void attempt_started(size_t card, int attempt) override
    {
        std::lock_guard<std::mutex> hold(lock);
        attempts[card] = attempt;
    }
    void pausing(size_t card, unsigned) override
    {
        std::lock_guard<std::mutex> hold(lock);
        pauses[card]++;
    }
    void finished(size_t card, const InstallResult &) override
    {
        std::lock_guard<std::mutex> hold(lock);
        ends[card]++;
    }
    std::mutex lock;
    std::vector<int> attempts, pauses, ends;
};

// The image is larger than the batch's window, so it streams, and the
// window waits for every card still to read: the card refused at its start
// must not be waited for.
TEST(MissingDevice, ABatchRefusesThatCardAloneAndHoldsNoOneBack)
{
    PreformattedCard card(card_params(64 * MiB, 2, 2400));
    ASSERT_EQ(card.made, FS_SUCCESS);
    const std::vector<uint8_t> image = pattern_bytes(9 * MiB + 777, 5);
    ASSERT_GT(image.size(), 2 * BATCH_WINDOW_PER_CARD);
    const std::string host = write_host_file(card.img.dir(), "big.brn", image);
    const std::string missing = card.img.dir() + "/nothere.img";
    BatchRequest request;
    request.disks = {image_disk_entry(missing), image_disk_entry(card.img.path())};
    request.host_path = host;
    request.pause_ms = 1;
    BatchSteps steps(2);
    ::testing::internal::CaptureStderr();
    const std::vector<InstallResult> results = install_batch(request, steps);
    ::testing::internal::GetCapturedStderr();
    ASSERT_EQ(results.size(), 2u);

    EXPECT_EQ(results[0].code, FS_DEVICE);
    EXPECT_EQ(results[0].failure, InstallFailure::CARD);
    EXPECT_EQ(results[0].problem.kind, CardProblemKind::NO_SUCH_DEVICE) << card_problem_word(results[0].problem.kind);
    EXPECT_EQ(results[0].text, no_device_text(missing).substr(0, INSTALL_ERROR_TEXT_CAP - 1));
    EXPECT_EQ(steps.attempts[0], 1);
    EXPECT_EQ(steps.pauses[0], 0);
    EXPECT_FALSE(std::filesystem::exists(missing));

    EXPECT_EQ(results[1].code, FS_SUCCESS) << card_problem_text(results[1].problem) << " " << results[1].text;
    EXPECT_EQ(steps.attempts[1], 1);
    EXPECT_EQ(steps.pauses[1], 1) << "the settle pause after a successful attempt";
    EXPECT_TRUE(read_card_file(card.img.path(), FIRMWARE_MAIN_PATH).bytes == image);
    EXPECT_EQ(steps.ends, (std::vector<int>{1, 1}));
}

} // namespace
