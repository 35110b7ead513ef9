// The helper's serving loop in this process, where the machine's disk
// listing and mount points can be stood in for: the system disk is never
// served however it is listed, the listing is taken afresh at every request,
// the install's retries and pause are told as lines, answers that cannot be
// written end the session once the operation is done, which image files
// the helper accepts at its start, a batch's cards answered each on its own,
// and an image file reached through the one descriptor it was checked on.
#include "installer/support/helper_test_support.h"

#include "installer/helper/helper_server.h"
#include "installer/helper/helper_session.h"
#include "support/fault_device.h"
#include "support/volume_check.h"
#include "support/sizes.h"

#include <cstring>
#include <functional>
#include <optional>
#include <stdio.h>
#include <sys/stat.h>
#include <system_error>
#include <thread>
#include <unistd.h>

namespace {

using Lines = std::vector<std::string>;

// serve_helper over temporary files: its exit value and its answer lines.
struct Served {
    int value;
    Lines lines;
};
Served serve(const std::string &input, const HelperPolicy &policy)
{
    FILE *in = tmpfile();
    FILE *out = tmpfile();
    Served served{-1, {}};
    if (!in || !out || fwrite(input.data(), 1, input.size(), in) != input.size()) {
        ADD_FAILURE() << "cannot make the streams";
        return served;
    }
    rewind(in);
    served.value = serve_helper(in, out, policy);
    rewind(out);
    std::string line;
    while (helper_read_line(out, line) == HelperLineRead::LINE)
        served.lines.push_back(line);
    fclose(in);
    fclose(out);
    return served;
}

class HelperServer : public ::testing::Test {
protected:
    void SetUp() override
    {
        card = std::make_unique<PreformattedCard>(card_params(8 * MiB, 2, 4));
        ASSERT_EQ(card->made, FS_SUCCESS);
    }
    const std::string &image() const { return card->img.path(); }
    // A policy that lists the card image as a disk of the machine with these
    // mount points; the listing's calls are counted.
    HelperPolicy disk_policy(const Lines &mount_points = {})
    {
        HelperPolicy policy;
        policy.pause_ms = 0;
        policy.card_disks = [this, mount_points]() {
            listings++;
            return std::vector<DiskEntry>{{image(), "Reader \xC3\xA4", 7, mount_points}};
        };
        return policy;
    }
    std::unique_ptr<PreformattedCard> card;
    int listings = 0;
};

const std::string SYSTEM_DISK_REFUSAL =
    "refused " + helper_encode_text("the disk holds the running system (a volume mounted at \"/\")");

// Mount points past the room the joined text once had (64 KiB), "/" last.
Lines many_mount_points_then_root()
{
    Lines points;
    for (int i = 0; i < 2000; i++)
        points.push_back("/media/user/a-card-reader-with-a-long-name-" + std::to_string(i));
    points.push_back("/");
    return points;
}

// A listed card disk is served unless one of its volumes is mounted at "/",
// wherever that volume comes in its list, however many come before it, and
// whatever the other mount points' names hold.
TEST_F(HelperServer, NeverServesTheSystemDisk)
{
    const struct Case {
        const char *what;
        Lines mount_points;
        bool served;
    } cases[] = {
        {"none", {}, true},
        {"a card's", {"/media/u/CARD"}, true},
        {"two others", {"/srv", "/home"}, true},
        {"look-alikes of the root", {"/x/", "//"}, true},
        {"a name holding the status's separator and a slash", {"/mnt/a, /, b"}, true},
        {"a name ending in the separator and a slash", {"/mnt/a, /"}, true},
        {"the root alone", {"/"}, false},
        {"the root first", {"/", "/home"}, false},
        {"the root last", {"/boot/efi", "/"}, false},
        {"the root between", {"/boot", "/", "/home"}, false},
        {"the root after 2000 others", many_mount_points_then_root(), false},
    };
    for (const Case &c : cases) {
        const std::string device = helper_encode_text(image());
        const Served served =
            serve("list\nstatus " + device + "\nuninstall " + device + "\n", disk_policy(c.mount_points));
        EXPECT_EQ(served.value, 0);
        const Lines expected =
            c.served ? Lines{"disk " + device + " 7 Reader%20%C3%A4", "end",
                             // an image has no host volumes; a placeholder holds 4 groups of 4 KiB
                             "status 1 " + device + "  HOLVIKCARD 7 0 0 0 16384",
                             "result 0"}
                     : Lines{"end", SYSTEM_DISK_REFUSAL, SYSTEM_DISK_REFUSAL};
        EXPECT_EQ(served.lines, expected) << c.what;
    }
}

TEST_F(HelperServer, ListsTheDisksAfreshAtEveryRequest)
{
    const std::string device = helper_encode_text(image());
    const Served served = serve("list\nstatus " + device + "\nstatus /dev/null\nuninstall " + device +
                                    "\ninstall /dev/null main 0" + GIVE_UP_FIELD + image_hash_field("") +
                                    "\nbogus\nquit\nlist\n",
                                disk_policy());
    EXPECT_EQ(served.value, 0);
    EXPECT_EQ(served.lines.size(), 7u);
    // Every well-formed request up to quit; not the malformed line, not
    // after quit.
    EXPECT_EQ(listings, 5);
}

// Every attempt is told; with the policy's pause of 0 no pause is, and the
// last attempt's reason comes back with its result.
TEST_F(HelperServer, TellsEveryAttemptOfAFailingInstall)
{
    // Placeholders of 4 groups of 4 KiB: 100 kB has no room, and no attempt
    // can change that; a card that takes no writes past its reserved region
    // may, so it is tried again.
    CardGeometry geo;
    ASSERT_TRUE(card_geometry(card->img, &geo, CARD_VOLUME_POS));
    const struct Case {
        const char *what;
        size_t size;
        bool refusing;
        Lines attempts;
        fs_result code;
        CardProblem problem;
    } cases[] = {
        {"too large", 100000, false, {"attempt 1"}, FS_NOSPACE, image_too_large(100000, 16384)},
        {"writes refused", 10000, true, {"attempt 1", "attempt 2", "attempt 3"}, FS_DEVICE,
         {CardProblemKind::DEVICE_FAILED, 0, 0}},
    };
    for (const Case &c : cases) {
        const std::vector<uint8_t> firmware = pattern_bytes(c.size, 5);
        HelperPolicy policy = disk_policy();
        Served served;
        {
            std::optional<FaultDevice> refusing;
            if (c.refusing) {
                refusing.emplace();
                refusing->failing_writes_from = geo.fat_pos;
            }
            ::testing::internal::CaptureStderr();
            // A stream that ended while the install ran would stop it
            // before its next attempt.
            served = serve("install " + helper_encode_text(image()) + " second " + std::to_string(c.size) +
                               GIVE_UP_FIELD + image_hash_field(firmware) + "\n" +
                               std::string(firmware.begin(), firmware.end()) + "quit\n",
                           policy);
            ::testing::internal::GetCapturedStderr();
        }
        EXPECT_EQ(served.value, 0) << c.what;
        ASSERT_FALSE(served.lines.empty());
        Lines attempts;
        for (const std::string &line : served.lines)
            if (line.rfind("attempt ", 0) == 0)
                attempts.push_back(line);
        EXPECT_EQ(attempts, c.attempts) << c.what;
        HelperMessage result;
        ASSERT_TRUE(helper_parse_answer(served.lines.back(), result)) << served.lines.back();
        EXPECT_EQ(result.kind, HelperAnswer::INSTALL_RESULT);
        EXPECT_EQ(result.result, c.code) << c.what;
        EXPECT_TRUE(result.problem == c.problem) << served.lines.back();
        EXPECT_EQ(result.hash, "");
        EXPECT_EQ(read_card_file(image(), FIRMWARE_SECOND_PATH).result, FS_FILE_NOT_FOUND);
    }
}

// Answers that cannot be written (a full device) end the session, but only
// once the operation under way is done: the uninstall still happens.
TEST_F(HelperServer, AnUnwritableOutputEndsTheSessionAfterTheOperation)
{
    ASSERT_TRUE(put_card_files(image(), {{FIRMWARE_MAIN_PATH, pattern_bytes(3000, 6)}}));
    FILE *in = tmpfile();
    FILE *out = fopen("/dev/full", "w");
    ASSERT_TRUE(in && out);
    const std::string input = "uninstall " + helper_encode_text(image()) + "\nlist\n";
    ASSERT_EQ(fwrite(input.data(), 1, input.size(), in), input.size());
    rewind(in);
    EXPECT_EQ(serve_helper(in, out, disk_policy()), 1);
    EXPECT_EQ(listings, 1) << "the list after the failed answer is not served";
    EXPECT_EQ(read_card_file(image(), FIRMWARE_MAIN_PATH).result, FS_FILE_NOT_FOUND);
    fclose(in);
    fclose(out);
}

// The image files the helper takes at its start: regular files after links,
// of the user pkexec acts for when it does.
TEST_F(HelperServer, AcceptsRegularImageFilesOfTheRightOwnerOnly)
{
    const std::string link = card->img.dir() + "/link.img";
    ASSERT_EQ(symlink(image().c_str(), link.c_str()), 0);
    const int64_t me = int64_t(getuid());
    const struct Case {
        std::string path;
        int64_t owner;
        bool accepted;
    } cases[] = {
        {image(), HELPER_ANY_OWNER, true},
        {image(), me, true},
        {link, me, true},
        {image(), me + 1, false},
        {link, me + 1, false},
        {image(), HELPER_NO_OWNER, false},
        {card->img.dir(), HELPER_ANY_OWNER, false},
        {card->img.dir() + "/missing.img", HELPER_ANY_OWNER, false},
        {"/dev/null", HELPER_ANY_OWNER, false},
        {"", HELPER_ANY_OWNER, false},
    };
    for (const Case &c : cases) {
        HelperPolicy policy;
        policy.image_owner = c.owner;
        const std::vector<std::string> left_out = helper_add_images(policy, {c.path});
        ASSERT_EQ(policy.images.size(), c.accepted ? 1u : 0u) << c.path << " owner " << c.owner;
        EXPECT_EQ(left_out.size(), c.accepted ? 0u : 1u);
        if (c.accepted) {
            EXPECT_EQ(policy.images[0].given, c.path);
            EXPECT_EQ(policy.images[0].canonical, helper_canonical_path(image()));
        }
    }
}

// The policy of a helper started with these image files, serving no disk.
HelperPolicy image_policy(const std::vector<std::string> &images)
{
    HelperPolicy policy;
    policy.pause_ms = 0;
    policy.card_disks = [] { return std::vector<DiskEntry>(); };
    EXPECT_EQ(helper_add_images(policy, images), std::vector<std::string>{});
    return policy;
}

// The lines of one card of a batch, without their "card <job> ".
Lines card_lines(const Lines &lines, size_t job)
{
    const std::string tag = "card " + std::to_string(job) + " ";
    Lines kept;
    for (const std::string &line : lines)
        if (line.rfind(tag, 0) == 0)
            kept.push_back(line.substr(tag.size()));
    return kept;
}

// A batch's cards, each checked on its own: a malformed card line, a device
// not served, a card line too long and the card named again under another
// name are refused alone, the one good card is installed, and the batch's
// bytes are read to their end, so that the next request is found.
TEST_F(HelperServer, ABatchRefusesItsBadCardsAloneAndInstallsTheRest)
{
    const std::string link = card->img.dir() + "/same card.img";
    ASSERT_EQ(symlink(image().c_str(), link.c_str()), 0);
    const std::vector<uint8_t> firmware = pattern_bytes(5000, 21);
    const std::string request = "batch second 5000 5" + GIVE_UP_FIELD + image_hash_field(firmware) + "\n" +
                                helper_encode_batch_card(image()) +
                                "\nbogus\n" +
                                helper_encode_batch_card("/dev/null") + "\ncard " +
                                std::string(HELPER_LINE_MAX, 'x') + "\n" + helper_encode_batch_card(link) + "\n" +
                                std::string(firmware.begin(), firmware.end()) + "list\n";
    const Served served = serve(request, image_policy({image()}));
    EXPECT_EQ(served.value, 0);
    for (size_t job : {1, 2, 3, 4}) {
        const Lines refused = card_lines(served.lines, job);
        ASSERT_EQ(refused.size(), 1u) << "card " << job;
        EXPECT_EQ(first_field(refused[0]), "refused") << "card " << job;
    }
    EXPECT_NE(card_lines(served.lines, 4)[0].find("card%200"), std::string::npos) << card_lines(served.lines, 4)[0];
    const Lines installed = card_lines(served.lines, 0);
    ASSERT_FALSE(installed.empty());
    EXPECT_EQ(installed.front(), "attempt 1");
    EXPECT_EQ(installed.back().rfind("result 0 0 ", 0), 0u) << installed.back();
    // Every card's lines, then the batch's end, then the list's answer.
    const Lines tail = {"end", "disk " + helper_encode_text(image()) + " 8 Disk%20image", "end"};
    ASSERT_GE(served.lines.size(), tail.size());
    EXPECT_EQ(Lines(served.lines.end() - 3, served.lines.end()), tail);
    EXPECT_TRUE(read_card_file(image(), FIRMWARE_SECOND_PATH).bytes == firmware);
}

// An input stream that gives its first bytes in one read, then, when the
// helper reads on for the image (its checks of the request done), calls
// between and gives the rest.
class SplitStream {
public:
    SplitStream(std::string first, std::string rest, std::function<void()> between)
        : first_(std::move(first)), rest_(std::move(rest)), between_(std::move(between))
    {
    }
    FILE *open()
    {
        cookie_io_functions_t io;
        std::memset(&io, 0, sizeof io);
        io.read = [](void *cookie, char *buf, size_t size) {
            return static_cast<SplitStream *>(cookie)->read(buf, size);
        };
        return fopencookie(this, "r", io);
    }

private:
    ssize_t read(char *buf, size_t size)
    {
        if (!first_given_) {
            first_given_ = true;
            if (size < first_.size()) {
                ADD_FAILURE() << "the stream's buffer takes only " << size << " bytes";
                return -1;
            }
            std::memcpy(buf, first_.data(), first_.size());
            return ssize_t(first_.size());
        }
        if (between_) {
            between_();
            between_ = nullptr;
        }
        const size_t n = std::min(size, rest_.size() - taken_);
        std::memcpy(buf, rest_.data() + taken_, n);
        taken_ += n;
        return ssize_t(n);
    }
    std::string first_, rest_;
    std::function<void()> between_;
    bool first_given_ = false;
    size_t taken_ = 0;
};

struct SwapCase {
    const char *what;
    std::string (*request)(const std::string &device, const std::vector<uint8_t> &image);
};
void PrintTo(const SwapCase &c, std::ostream *os) { *os << c.what; }

class HelperDeviceSwap : public HelperServer, public ::testing::WithParamInterface<SwapCase> {};

// The last result line of an install's or a batch's answer.
std::string result_line(FILE *out)
{
    rewind(out);
    std::string line, result;
    while (helper_read_line(out, line) == HelperLineRead::LINE)
        if (line.find("result ") != std::string::npos)
            result = line;
    return result;
}

// Between the check of the request and the write, while the image comes:
// another card image renamed over the path, or the file grown. Served as
// a card disk (written through its path) or as an image file the helper
// was started with (written through the file it holds), the card is
// refused as a changed device and nothing is written, neither to the file
// checked nor to the one now at the path; unchanged, it is installed.
TEST_P(HelperDeviceSwap, ADeviceChangedAfterTheCheckIsNotWritten)
{
    enum class Change { NONE, RENAMED_OVER, GROWN };
    const struct Case {
        const char *what;
        bool as_disk;
        Change change;
    } cases[] = {
        {"an image file, unchanged", false, Change::NONE},
        {"an image file, another renamed over it", false, Change::RENAMED_OVER},
        {"an image file, grown", false, Change::GROWN},
        {"a disk, unchanged", true, Change::NONE},
        {"a disk, another renamed over it", true, Change::RENAMED_OVER},
        {"a disk, grown", true, Change::GROWN},
    };
    const std::vector<uint8_t> firmware = pattern_bytes(6000, 22);
    for (const Case &c : cases) {
        SetUp();
        PreformattedCard other(card_params(8 * MiB, 2, 4));
        ASSERT_EQ(other.made, FS_SUCCESS);
        const std::vector<uint8_t> other_before = other.img.snapshot();
        const std::vector<uint8_t> checked_before = card->img.snapshot();
        // The checked file keeps a name of its own, to be read afterwards.
        const std::string checked = card->img.dir() + "/checked.img";
        unlink(checked.c_str());
        ASSERT_EQ(link(image().c_str(), checked.c_str()), 0);
        const HelperPolicy policy = c.as_disk ? disk_policy() : image_policy({image()});

        bool changed = c.change == Change::NONE;
        // A stream that ended while the install ran would stop it.
        SplitStream input(GetParam().request(image(), firmware),
                          std::string(firmware.begin(), firmware.end()) + "quit\n", [&] {
                              if (c.change == Change::RENAMED_OVER)
                                  changed = rename(other.img.path().c_str(), image().c_str()) == 0;
                              else if (c.change == Change::GROWN)
                                  changed = truncate(image().c_str(), off_t(9 * MiB)) == 0;
                          });
        FILE *in = input.open();
        FILE *out = tmpfile();
        ASSERT_TRUE(in && out);
        EXPECT_EQ(serve_helper(in, out, policy), 0) << c.what;
        fclose(in);
        const std::string result = result_line(out);
        fclose(out);
        ASSERT_TRUE(changed) << c.what << ": the change between the check and the image";

        const std::vector<uint8_t> checked_after = file_bytes(checked);
        if (c.change == Change::NONE) {
            EXPECT_NE(result.find("result 0 0 "), std::string::npos) << c.what << ": " << result;
            EXPECT_TRUE(read_card_file(checked, FIRMWARE_MAIN_PATH).bytes == firmware) << c.what;
        } else {
            EXPECT_NE(result.find("result 5 0  device-changed 0 0 "), std::string::npos) << c.what << ": " << result;
            // Grown, the file holds zeros past its old end and nothing else new.
            EXPECT_TRUE(std::vector<uint8_t>(checked_after.begin(),
                                             checked_after.begin() + long(checked_before.size())) == checked_before)
                << c.what << ": the file checked was written";
        }
        if (c.change == Change::RENAMED_OVER) {
            EXPECT_TRUE(file_bytes(image()) == other_before) << c.what << ": the file renamed over the path was written";
        }
        unlink(checked.c_str());
    }
}

INSTANTIATE_TEST_SUITE_P(
    Requests, HelperDeviceSwap,
    ::testing::Values(SwapCase{"Install",
                               [](const std::string &device, const std::vector<uint8_t> &image) {
                                   return "install " + helper_encode_text(device) + " main " +
                                          std::to_string(image.size()) + GIVE_UP_FIELD + image_hash_field(image) +
                                          "\n";
                               }},
                      SwapCase{"Batch",
                               [](const std::string &device, const std::vector<uint8_t> &image) {
                                   return "batch main " + std::to_string(image.size()) + " 1" + GIVE_UP_FIELD +
                                          image_hash_field(image) + "\n" + helper_encode_batch_card(device) + "\n";
                               }}),
    [](const ::testing::TestParamInfo<SwapCase> &info) { return std::string(info.param.what); });

// Installs that stand in for the installer: each tells its first attempt,
// then waits for its Stop (a bounded wait: a stop that never comes fails the
// test, not hangs it) and ends stopped, or throws as the installer does
// when one of its threads cannot start. What they were given is kept.
class StopWaitingInstalls : public CardService {
public:
    explicit StopWaitingInstalls(bool throws = false) : throws_(throws) {}
    DiskListing list(const std::vector<std::string> &) override { return {}; }
    DiskStatus status(const std::string &) override { return {}; }
    fs_result uninstall(const std::string &) override { return FS_DEVICE; }
    InstallResult install(const InstallRequest &request, InstallObserver &observer) override
    {
        observer.attempt_started(1);
        return wait(request.stop, request.give_up_ms);
    }
    std::vector<InstallResult> install_many(const BatchRequest &request, BatchObserver &observer) override
    {
        for (size_t card = 0; card < request.disks.size(); card++)
            observer.attempt_started(card, 1);
        const InstallResult result = wait(request.stop, request.give_up_ms);
        std::vector<InstallResult> results(request.disks.size(), result);
        for (size_t card = 0; card < results.size(); card++)
            observer.finished(card, result);
        return results;
    }
    bool stopped = false;
    unsigned give_up_ms = 0;

private:
    InstallResult wait(const std::shared_ptr<InstallStop> &stop, unsigned given_give_up_ms)
    {
        give_up_ms = given_give_up_ms;
        if (throws_)
            throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
        constexpr unsigned STOP_AWAITED_MS = 20000;
        stopped = stop && stop->sleep_unless_stopped(STOP_AWAITED_MS);
        return stopped ? install_failed(InstallFailure::STOPPED, FS_DEVICE, "", {CardProblemKind::INSTALL_STOPPED, 0, 0})
                       : InstallResult();
    }
    bool throws_;
};

// The request line of an install or a one-card batch of image, announcing
// its hash; the image's bytes follow it.
std::string install_line(const std::string &device, const std::string &image,
                         const std::string &give_up = GIVE_UP_FIELD)
{
    return "install " + helper_encode_text(device) + " main " + std::to_string(image.size()) + give_up +
           image_hash_field(image) + "\n";
}
std::string batch_line(const std::string &device, const std::string &image, const std::string &give_up = GIVE_UP_FIELD)
{
    return "batch main " + std::to_string(image.size()) + " 1" + give_up + image_hash_field(image) + "\n" +
           helper_encode_batch_card(device) + "\n";
}

// A stop sent while an install or a batch runs, or the end of the input
// then, stops it; the request after the stop is served after the install's
// answer, and the give-up time of the request reaches the install.
TEST_F(HelperServer, AStopOrTheInputsEndStopsTheInstallUnderWay)
{
    const std::string firmware(3000, 'f');
    const std::string listed = "disk " + helper_encode_text(image()) + " 8 Disk%20image";
    const struct Case {
        const char *what;
        std::string input;
        Lines lines;
    } cases[] = {
        {"install, stop, list", install_line(image(), firmware, " 123456") + firmware + "stop\nlist\n",
         {"attempt 1", "result 5 0  stopped 0 0 ", listed, "end"}},
        {"batch, stop, list", batch_line(image(), firmware, " 123456") + firmware + "stop\nlist\n",
         {"card 0 attempt 1", "card 0 result 5 0  stopped 0 0 ", "end", listed, "end"}},
        {"install, the input's end", install_line(image(), firmware, " 123456") + firmware,
         {"attempt 1", "result 5 0  stopped 0 0 "}},
        {"batch, the input's end", batch_line(image(), firmware, " 123456") + firmware,
         {"card 0 attempt 1", "card 0 result 5 0  stopped 0 0 ", "end"}},
    };
    for (const Case &c : cases) {
        auto installs = std::make_shared<StopWaitingInstalls>();
        HelperPolicy policy = image_policy({image()});
        policy.installs = installs;
        const Served served = serve(c.input, policy);
        EXPECT_EQ(served.value, 0) << c.what;
        EXPECT_TRUE(installs->stopped) << c.what;
        EXPECT_EQ(installs->give_up_ms, 123456u) << c.what;
        EXPECT_EQ(served.lines, c.lines) << c.what;
    }
}

// A stop where a request is expected crossed its install's end: no answer,
// and the next request is served; one malformed is refused as any line.
TEST_F(HelperServer, AStopWhereARequestIsExpectedIsIgnored)
{
    const std::string listed = "disk " + helper_encode_text(image()) + " 8 Disk%20image";
    const Served served = serve("stop\nlist\nstop\nstop\nstop now\nlist\n", image_policy({image()}));
    EXPECT_EQ(served.value, 0);
    ASSERT_EQ(served.lines.size(), 5u);
    EXPECT_EQ(Lines(served.lines.begin(), served.lines.begin() + 2), (Lines{listed, "end"}));
    EXPECT_EQ(first_field(served.lines[2]), "refused");
    EXPECT_EQ(Lines(served.lines.begin() + 3, served.lines.end()), (Lines{listed, "end"}));
}

// A thread that cannot be started, the helper's own or one of the
// installer's, fails the install or the batch's card with the out-of-memory
// sentence instead of ending the helper; the card is left as it was and the
// next request is served.
TEST_F(HelperServer, AThreadThatCannotStartFailsTheCardAlone)
{
    const std::vector<uint8_t> firmware = pattern_bytes(3000, 23);
    const std::string bytes(firmware.begin(), firmware.end());
    const std::string listed = "disk " + helper_encode_text(image()) + " 8 Disk%20image";
    const std::string no_thread = "result 3 0  out-of-memory 0 0 " + helper_encode_text(HELPER_NO_THREAD_TEXT);
    const struct Case {
        const char *what;
        bool installer_throws;
        std::string input;
        Lines lines;
    } cases[] = {
        {"install, the helper's thread", false, install_line(image(), bytes) + bytes + "list\n",
         {no_thread, listed, "end"}},
        {"batch, the helper's thread", false, batch_line(image(), bytes) + bytes + "list\n",
         {"card 0 " + no_thread, "end", listed, "end"}},
        {"install, the installer's thread", true, install_line(image(), bytes) + bytes + "list\n",
         {"attempt 1", no_thread, listed, "end"}},
        {"batch, the installer's thread", true, batch_line(image(), bytes) + bytes + "list\n",
         {"card 0 attempt 1", "card 0 " + no_thread, "end", listed, "end"}},
    };
    const std::vector<uint8_t> before = card->img.snapshot();
    for (const Case &c : cases) {
        HelperPolicy policy = image_policy({image()});
        if (c.installer_throws)
            policy.installs = std::make_shared<StopWaitingInstalls>(true);
        else
            policy.start_thread = [](std::function<void()>) -> std::thread {
                throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
            };
        const Served served = serve(c.input, policy);
        EXPECT_EQ(served.value, 0) << c.what;
        EXPECT_EQ(served.lines, c.lines) << c.what;
        EXPECT_TRUE(card->img.snapshot() == before) << c.what;
    }
}

// An image that is not the one its request announced (the window's file
// changed while it was sent, or the window sent zeros in its place) goes
// onto no card: each card the request names and the helper serves is told
// that the file changed, a card not served is refused as ever, and the
// next request is served.
TEST_F(HelperServer, AnImageNotTheOneAnnouncedGoesOntoNoCard)
{
    const std::vector<uint8_t> firmware = pattern_bytes(5000, 24);
    const std::string announced(firmware.begin(), firmware.end());
    std::string one_byte_other = announced, zeros_from_the_middle = announced;
    one_byte_other[4321] ^= 1;
    std::fill(zeros_from_the_middle.begin() + 2500, zeros_from_the_middle.end(), '\0');
    const std::string install = "install " + helper_encode_text(image()) + " main 5000" + GIVE_UP_FIELD +
                                image_hash_field(announced) + "\n";
    const std::string batch = "batch main 5000 2" + GIVE_UP_FIELD + image_hash_field(announced) + "\n" +
                              helper_encode_batch_card("/dev/null") + "\n" + helper_encode_batch_card(image()) + "\n";
    const std::string listed = "disk " + helper_encode_text(image()) + " 8 Disk%20image";
    const struct Case {
        const char *what;
        std::string input;
        std::string tag; // of the result line: "" or "card 1 "
    } cases[] = {
        {"install, one byte other", install + one_byte_other + "list\n", ""},
        {"install, zeros from the middle on", install + zeros_from_the_middle + "list\n", ""},
        {"batch, one byte other", batch + one_byte_other + "list\n", "card 1 "},
        {"batch, zeros from the middle on", batch + zeros_from_the_middle + "list\n", "card 1 "},
    };
    const std::vector<uint8_t> before = card->img.snapshot();
    for (const Case &c : cases) {
        const Served served = serve(c.input, image_policy({image()}));
        EXPECT_EQ(served.value, 0) << c.what;
        const bool batch_case = !c.tag.empty();
        const Lines tail = batch_case ? Lines{"end", listed, "end"} : Lines{listed, "end"};
        ASSERT_EQ(served.lines.size(), tail.size() + (batch_case ? 2 : 1)) << c.what;
        if (batch_case) {
            EXPECT_EQ(served.lines[0].rfind("card 0 refused ", 0), 0u) << served.lines[0];
        }
        const std::string &result_line = served.lines[batch_case ? 1 : 0];
        ASSERT_EQ(result_line.rfind(c.tag, 0), 0u) << c.what << ": " << result_line;
        HelperMessage result;
        ASSERT_TRUE(helper_parse_answer(result_line, result)) << result_line;
        EXPECT_EQ(result.kind, HelperAnswer::INSTALL_RESULT) << result_line;
        EXPECT_EQ(result.result, FS_INTERNAL) << result_line;
        EXPECT_TRUE(result.problem == (CardProblem{CardProblemKind::HOST_FILE_CHANGED, 0, 0})) << result_line;
        EXPECT_EQ(result.hash, "") << result_line;
        EXPECT_EQ(Lines(served.lines.end() - long(tail.size()), served.lines.end()), tail) << c.what;
        EXPECT_TRUE(card->img.snapshot() == before) << c.what;
    }
    // The same image as announced is installed.
    const Served served = serve(install + announced + "quit\n", image_policy({image()}));
    ASSERT_FALSE(served.lines.empty());
    EXPECT_EQ(served.lines.back().rfind("result 0 0 " + image_hash_field(announced).substr(1), 0), 0u)
        << served.lines.back();
    EXPECT_TRUE(read_card_file(image(), FIRMWARE_MAIN_PATH).bytes == firmware);
}

} // namespace
