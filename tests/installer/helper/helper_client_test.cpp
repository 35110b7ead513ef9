// The window's side: HelperCardService starting the built helper and doing
// the card operations through it, with the install's steps turned back into
// the callbacks; and every way the helper can fail it (not started, not
// authorized, ended, answering nonsense, refusing), each of which must give
// a clean failure with a reason, never a hang or a signal. A batch of cards
// goes through the same, each card's steps and result routed to it.
#include "installer/support/helper_test_support.h"
#include "installer/cards/install_batch.h"

#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

class HelperClient : public ::testing::Test {
protected:
    void SetUp() override
    {
        card = std::make_unique<PreformattedCard>(helper_test_card());
        ASSERT_EQ(card->made, FS_SUCCESS);
    }
    const std::string &image() const { return card->img.path(); }
    std::string dir() const { return card->img.dir(); }
    std::unique_ptr<PreformattedCard> card;
};

// The disk entries of the helper's listing that are the card image.
std::vector<DiskEntry> image_entries(const std::vector<DiskEntry> &disks, const std::string &image)
{
    std::vector<DiskEntry> kept;
    for (const DiskEntry &d : disks)
        if (d.device_id == image)
            kept.push_back(d);
    return kept;
}

// An install of host onto device as the main image, with no pause of the
// test's own (the helper keeps its own).
InstallRequest install_of(const std::string &device, const std::string &host)
{
    InstallRequest request;
    request.disk.device_id = device;
    request.host_path = host;
    request.pause_ms = 0;
    return request;
}

TEST_F(HelperClient, ListStatusInstallAndUninstallThroughTheHelper)
{
    std::unique_ptr<HelperCardService> service = make_helper_card_service({HOLVIK_HELPER_PATH, "--image", image()});
    const DiskListing listing = service->list({});
    const std::vector<DiskEntry> listed = image_entries(listing.disks, image());
    ASSERT_EQ(listed.size(), 1u) << listing.error;
    EXPECT_FALSE(listing.rights_missing);
    EXPECT_EQ(listed[0].caption, "Disk image");
    EXPECT_EQ(listed[0].size_mib, 64u);
    const DiskStatus fresh = service->status(image());
    EXPECT_TRUE(fresh.valid);
    EXPECT_EQ(fresh.device, image());
    EXPECT_EQ(fresh.label, "HOLVIKCARD");
    EXPECT_EQ(fresh.size_mib, 63u);
    EXPECT_EQ(fresh.fw_count, 0);

    const uint64_t size = 2 * HELPER_TEST_MiB + 321;
    const std::vector<uint8_t> firmware = pattern_bytes(size, 51);
    const std::string host = write_host_file(dir(), "KT4410x.brn", firmware);
    const CommandResult xxhsum = run_command("xxhsum -H2 < " + shell_quote(host));
    ASSERT_EQ(xxhsum.status, 0) << xxhsum.output;
    // What the observer was told, in order, and on which thread.
    class Told : public InstallObserver {
    public:
        void attempt_started(int n) override { tell("attempt " + std::to_string(n)); }
        void bytes_written(uint64_t done, uint64_t total) override
        {
            tell(std::to_string(done) + "/" + std::to_string(total));
        }
        void verifying() override { tell("verifying"); }
        void pausing(unsigned ms) override { tell("pause " + std::to_string(ms)); }
        std::vector<std::string> steps;
        bool elsewhere = false;

    private:
        void tell(const std::string &what)
        {
            steps.push_back(what);
            elsewhere = elsewhere || std::this_thread::get_id() != caller;
        }
        const std::thread::id caller = std::this_thread::get_id();
    } told;
    InstallRequest request = install_of(image(), host);
    request.disk = listed[0];
    request.second_image = true;
    const InstallResult installed = service->install(request, told);
    ASSERT_EQ(installed.code, FS_SUCCESS) << installed.text;
    const std::string total = "/" + std::to_string(size);
    const std::vector<std::string> pieces = {"1048576" + total, "2097152" + total, std::to_string(size) + total};
    std::vector<std::string> expected = {"attempt 1"};
    expected.insert(expected.end(), pieces.begin(), pieces.end());
    expected.push_back("verifying");
    expected.insert(expected.end(), pieces.begin(), pieces.end());
    expected.push_back("pause " + std::to_string(INSTALL_PAUSE_MS)); // the helper's, not the 0 passed
    EXPECT_EQ(told.steps, expected);
    EXPECT_FALSE(told.elsewhere) << "the observer is told on the calling thread";
    EXPECT_EQ(installed.failure, InstallFailure::NONE);
    EXPECT_EQ(installed.text, "");
    EXPECT_FALSE(installed.in_place);
    EXPECT_EQ(installed.hash, xxhsum.output.substr(0, 32));
    EXPECT_EQ(service->last_error(), "");
    std::string mtype_output;
    EXPECT_TRUE(mtype_bytes(image(), FIRMWARE_SECOND_PATH, &mtype_output) == firmware) << mtype_output;
    EXPECT_EQ(service->status(image()).fw_count, 1);

    EXPECT_EQ(service->uninstall(image()), FS_SUCCESS);
    EXPECT_EQ(service->status(image()).fw_count, 0);
    EXPECT_EQ(read_card_file(image(), FIRMWARE_SECOND_PATH).result, FS_FILE_NOT_FOUND);
}

// Refusals come back as failures with the helper's reason, and the helper
// goes on serving; a host file the window cannot open never reaches it.
TEST_F(HelperClient, RefusalsAreFailuresWithTheHelpersReason)
{
    std::unique_ptr<HelperCardService> service = make_helper_card_service({HOLVIK_HELPER_PATH, "--image", image()});
    const std::string refused = "The disk helper refused the request: ";
    const DiskStatus none = service->status("/dev/null");
    EXPECT_FALSE(none.valid);
    EXPECT_EQ(none.device, "/dev/null");
    EXPECT_EQ(service->last_error().rfind(refused, 0), 0u) << service->last_error();

    const std::string host = write_host_file(dir(), "fw.brn", pattern_bytes(5000, 7));
    InstallObserver quiet;
    const InstallResult elsewhere = service->install(install_of("/dev/null", host), quiet);
    EXPECT_EQ(elsewhere.code, FS_DEVICE);
    EXPECT_EQ(elsewhere.failure, InstallFailure::SERVICE);
    EXPECT_EQ(elsewhere.text.rfind(refused, 0), 0u) << elsewhere.text;
    EXPECT_EQ(elsewhere.text, service->last_error());

    EXPECT_EQ(service->uninstall(dir()), FS_DEVICE);
    EXPECT_EQ(service->last_error().rfind(refused, 0), 0u) << service->last_error();

    const InstallResult unread = service->install(install_of(image(), dir() + "/missing.brn"), quiet);
    EXPECT_EQ(unread.code, FS_FILE_NOT_FOUND);
    EXPECT_EQ(unread.failure, InstallFailure::HOST_FILE);
    EXPECT_NE(unread.text, "");

    const DiskListing listing = service->list({});
    EXPECT_EQ(image_entries(listing.disks, image()).size(), 1u) << listing.error;
    EXPECT_EQ(listing.error, "");
    EXPECT_EQ(service->last_error(), "");
    EXPECT_TRUE(service->status(image()).valid);
}

struct BrokenHelper {
    const char *what;
    std::vector<std::string> command;
    std::string reason; // the listing's error starts with it
};
void PrintTo(const BrokenHelper &c, std::ostream *os) { *os << c.what; }

class HelperClientBroken : public HelperClient, public ::testing::WithParamInterface<BrokenHelper> {};

// Every operation fails at once with the same reason, and the helper is not
// started again for the next call.
TEST_P(HelperClientBroken, EveryCallFailsCleanlyWithTheReason)
{
    const BrokenHelper &c = GetParam();
    // Counts the starts, so that a second start would show.
    const std::string starts = dir() + "/starts";
    std::vector<std::string> command = {"sh", "-c", "echo >> " + shell_quote(starts) + "; exec \"$0\" \"$@\""};
    command.insert(command.end(), c.command.begin(), c.command.end());
    std::unique_ptr<HelperCardService> service = make_helper_card_service(command);

    const DiskListing listing = service->list({image()});
    EXPECT_TRUE(listing.disks.empty());
    const std::string reason = listing.error;
    EXPECT_EQ(reason.rfind(c.reason, 0), 0u) << reason;
    EXPECT_EQ(service->last_error(), reason);

    const DiskStatus none = service->status(image());
    EXPECT_FALSE(none.valid);
    EXPECT_EQ(service->last_error(), reason);

    const std::string host = write_host_file(dir(), "fw.brn", pattern_bytes(3 * HELPER_TEST_MiB, 8));
    InstallObserver quiet;
    const InstallResult installed = service->install(install_of(image(), host), quiet);
    EXPECT_EQ(installed.code, FS_DEVICE);
    EXPECT_EQ(installed.failure, InstallFailure::SERVICE);
    EXPECT_EQ(installed.text, reason);
    EXPECT_EQ(service->uninstall(image()), FS_DEVICE);
    EXPECT_EQ(service->last_error(), reason);
    EXPECT_EQ(file_bytes(starts).size(), 1u) << "started once";
}

const std::string SH = "sh";

INSTANTIATE_TEST_SUITE_P(
    Table, HelperClientBroken,
    ::testing::Values(
        BrokenHelper{"NoSuchProgram", {"/nonexistent/holvik-helper"}, helper_end_reason(true, 127, 0)},
        BrokenHelper{"Dismissed", {SH, "-c", "exit 126"}, helper_end_reason(true, 126, 0)},
        BrokenHelper{"NotAuthorized", {SH, "-c", "exit 127"}, helper_end_reason(true, 127, 0)},
        BrokenHelper{"EndsAfterARequest", {SH, "-c", "read request; exit 3"}, helper_end_reason(true, 3, 0)},
        BrokenHelper{"Killed", {SH, "-c", "kill -9 $$"}, helper_end_reason(false, 0, 9)},
        BrokenHelper{"AnswersNonsense", {SH, "-c", "read request; echo hello; read more"},
                     "The disk helper gave an answer that cannot be read: hello"},
        BrokenHelper{"AnswersOutOfTurn", {SH, "-c", "read request; echo 'result 0'; read more"},
                     "The disk helper gave an answer out of turn: result%200"}),
    [](const ::testing::TestParamInfo<BrokenHelper> &info) { return std::string(info.param.what); });

// Not through a shell: the program itself cannot be started.
TEST_F(HelperClient, AProgramThatCannotStartFailsCleanly)
{
    std::unique_ptr<HelperCardService> service = make_helper_card_service({"/nonexistent/holvik-helper"});
    const DiskListing listing = service->list({});
    EXPECT_TRUE(listing.disks.empty());
    const std::string reason = listing.error;
    EXPECT_EQ(reason, "Cannot start the disk helper (/nonexistent/holvik-helper): No such file or directory");
    EXPECT_FALSE(service->status(image()).valid);
    EXPECT_EQ(service->uninstall(image()), FS_DEVICE);
    EXPECT_EQ(service->last_error(), reason);
}

// The helper's last answer to an install, as the install's result: a
// read-back that differed is named only by the installer's fixed text, and
// becomes a kind of its own; a refusal is the service's failure.
struct AnsweredInstall {
    const char *what;
    std::string answer; // the helper's last line
    fs_result code;
    InstallFailure failure;
    std::string text;
    bool in_place;
    std::string hash;
    CardProblem problem = CardProblem();
};
void PrintTo(const AnsweredInstall &c, std::ostream *os) { *os << c.what; }

class HelperInstallAnswer : public HelperClient, public ::testing::WithParamInterface<AnsweredInstall> {};

TEST_P(HelperInstallAnswer, BecomesTheResultWithItsKind)
{
    const AnsweredInstall &c = GetParam();
    const std::vector<uint8_t> firmware = pattern_bytes(100, 12);
    const std::string host = write_host_file(dir(), "fw.brn", firmware);
    // Takes the request and the image, then answers; ends at the quit.
    std::unique_ptr<HelperCardService> service = make_helper_card_service(
        {"sh", "-c", "read request; head -c " + std::to_string(firmware.size()) + " > /dev/null; echo " +
                         shell_quote("attempt 1") + "; echo " + shell_quote(c.answer) + "; read more"});
    class Attempts : public InstallObserver {
    public:
        void attempt_started(int n) override { told.push_back(n); }
        std::vector<int> told;
    } attempts;
    const InstallResult installed = service->install(install_of(image(), host), attempts);
    EXPECT_EQ(installed.code, c.code);
    EXPECT_EQ(installed.failure, c.failure);
    EXPECT_EQ(installed.text, c.text);
    EXPECT_EQ(installed.in_place, c.in_place);
    EXPECT_EQ(installed.hash, c.hash);
    EXPECT_TRUE(installed.problem == c.problem) << card_problem_word(installed.problem.kind);
    EXPECT_EQ(attempts.told, std::vector<int>{1});
}

const std::string CLIENT_HASH = "0123456789abcdef0123456789abcdef";
const std::string WRITE_REASON = "Error occurred when write device, reason: Input/output error (ERR=5)";

INSTANTIATE_TEST_SUITE_P(
    Table, HelperInstallAnswer,
    ::testing::Values(
        AnsweredInstall{"Installed", "result 0 0 " + CLIENT_HASH + " none 0 0 ", FS_SUCCESS, InstallFailure::NONE, "", false,
                        CLIENT_HASH},
        AnsweredInstall{"InstalledInPlace", "result 0 1 " + CLIENT_HASH + " none 0 0 ", FS_SUCCESS, InstallFailure::NONE, "",
                        true, CLIENT_HASH},
        AnsweredInstall{"ReadBackDiffers",
                        "result 5 0 " + CLIENT_HASH + " read-back-differs 0 0 " +
                            helper_encode_text(INSTALL_VERIFY_FAILED_TEXT),
                        FS_DEVICE, InstallFailure::READ_BACK, INSTALL_VERIFY_FAILED_TEXT, false, CLIENT_HASH,
                        {CardProblemKind::READ_BACK_DIFFERS, 0, 0}},
        AnsweredInstall{"CardFailed", "result 5 0  device-failed 0 0 " + helper_encode_text(WRITE_REASON), FS_DEVICE,
                        InstallFailure::CARD, WRITE_REASON, false, "", {CardProblemKind::DEVICE_FAILED, 0, 0}},
        AnsweredInstall{"CardFailedWithoutReason", "result 4 0  none 0 0 ", FS_NOSPACE, InstallFailure::CARD, "", false,
                        ""},
        AnsweredInstall{"TooLarge", "result 4 0  too-large 12582912 8175616 ", FS_NOSPACE, InstallFailure::CARD, "",
                        false, "", {CardProblemKind::IMAGE_TOO_LARGE, 12582912, 8175616}},
        AnsweredInstall{"Refused", "refused " + helper_encode_text("not served"), FS_DEVICE, InstallFailure::SERVICE,
                        "The disk helper refused the request: not served", false, ""},
        AnsweredInstall{"Stopped", "result 5 0  stopped 0 0 ", FS_DEVICE, InstallFailure::STOPPED, "", false, "",
                        {CardProblemKind::INSTALL_STOPPED, 0, 0}},
        AnsweredInstall{"FileChanged", "result 2 0  file-changed 0 0 ", FS_INVALID_PARAM, InstallFailure::HOST_FILE,
                        "", false, "", {CardProblemKind::HOST_FILE_CHANGED, 0, 0}},
        AnsweredInstall{"DeviceChanged", "result 5 0  device-changed 0 0 x", FS_DEVICE, InstallFailure::CARD, "x",
                        false, "", {CardProblemKind::DEVICE_CHANGED, 0, 0}}),
    [](const ::testing::TestParamInfo<AnsweredInstall> &info) { return std::string(info.param.what); });

// pkexec's two refusals and a helper's other ends read differently.
TEST(HelperEndReason, PkexecsRefusalsHaveTheirOwnReasons)
{
    const std::string dismissed = helper_end_reason(true, 126, 0);
    const std::string not_run = helper_end_reason(true, 127, 0);
    EXPECT_EQ(dismissed, card_problem_text({CardProblemKind::PASSWORD_NOT_GIVEN, 0, 0}));
    EXPECT_EQ(not_run, card_problem_text({CardProblemKind::HELPER_NOT_ALLOWED, 0, 0}));
    EXPECT_NE(dismissed, not_run);
    EXPECT_EQ(helper_end_reason(true, 1, 0), "The disk helper ended (exit status 1).");
    EXPECT_EQ(helper_end_reason(false, 0, 11), "The disk helper was ended by signal 11.");
}

// A helper that has gone while the image is streamed to it: the writes
// fail (a SIGPIPE would end this test program), the install fails cleanly.
TEST_F(HelperClient, AHelperGoneDuringTheImageStreamFailsTheInstall)
{
    std::unique_ptr<HelperCardService> service = make_helper_card_service({"sh", "-c", "read request; exec 0<&-; sleep 0.2"});
    const std::string host = write_host_file(dir(), "fw.brn", pattern_bytes(4 * HELPER_TEST_MiB, 9));
    InstallObserver quiet;
    const InstallResult installed = service->install(install_of(image(), host), quiet);
    EXPECT_EQ(installed.code, FS_DEVICE);
    EXPECT_EQ(installed.failure, InstallFailure::SERVICE);
    EXPECT_EQ(installed.text, helper_end_reason(true, 0, 0));
}

// After a failed start, restart() lets the next call start the helper again
// (as a "Try again" would, once the user means to authenticate).
TEST_F(HelperClient, RestartStartsTheHelperAgain)
{
    const std::string allowed = dir() + "/allowed";
    std::unique_ptr<HelperCardService> service = make_helper_card_service(
        {"sh", "-c", "test -e " + shell_quote(allowed) + " || exit 126; exec \"$0\" \"$@\"", HOLVIK_HELPER_PATH,
         "--image", image()});
    const DiskListing refused = service->list({});
    EXPECT_TRUE(refused.disks.empty());
    EXPECT_EQ(refused.error, helper_end_reason(true, 126, 0));
    write_host_file(dir(), "allowed", {});
    EXPECT_TRUE(service->list({}).disks.empty()) << "no second start without restart()";
    service->restart();
    const DiskListing listing = service->list({});
    EXPECT_EQ(image_entries(listing.disks, image()).size(), 1u) << listing.error;
    EXPECT_EQ(listing.error, "");
    EXPECT_EQ(service->last_error(), "");
}

// The service tells its helper to quit when it goes, and waits for it.
TEST_F(HelperClient, TheHelperEndsWithTheService)
{
    const std::string ended = dir() + "/ended";
    std::unique_ptr<HelperCardService> service = make_helper_card_service(
        {"sh", "-c", "\"$0\" \"$@\"; echo $? > " + shell_quote(ended), HOLVIK_HELPER_PATH, "--image", image()});
    EXPECT_TRUE(service->status(image()).valid) << service->last_error();
    service.reset();
    const std::vector<uint8_t> status = file_bytes(ended);
    EXPECT_EQ(std::string(status.begin(), status.end()), "0\n");
}

// What a batch's observer was told for each card, in order.
class BatchTold : public BatchObserver {
public:
    explicit BatchTold(size_t cards) : steps(cards), results(cards) {}
    void attempt_started(size_t card, int n) override { tell(card, "attempt " + std::to_string(n)); }
    void bytes_written(size_t card, uint64_t done, uint64_t total) override
    {
        tell(card, std::to_string(done) + "/" + std::to_string(total));
    }
    void verifying(size_t card) override { tell(card, "verifying"); }
    void pausing(size_t card, unsigned ms) override { tell(card, "pause " + std::to_string(ms)); }
    void finished(size_t card, const InstallResult &result) override
    {
        tell(card, "finished");
        results.at(card).push_back(result);
    }
    std::vector<std::vector<std::string>> steps;
    std::vector<std::vector<InstallResult>> results;
    bool elsewhere = false;

private:
    void tell(size_t card, const std::string &what)
    {
        steps.at(card).push_back(what);
        elsewhere = elsewhere || std::this_thread::get_id() != caller;
    }
    const std::thread::id caller = std::this_thread::get_id();
};

BatchRequest batch_of(const std::vector<std::string> &devices, const std::string &host)
{
    BatchRequest request;
    for (const std::string &device : devices)
        request.disks.push_back(install_of(device, host).disk);
    request.host_path = host;
    request.pause_ms = 0;
    return request;
}

bool same_result(const InstallResult &a, const InstallResult &b)
{
    return a.code == b.code && a.failure == b.failure && a.text == b.text && a.hash == b.hash &&
           a.in_place == b.in_place && a.problem == b.problem;
}

// Three card images and, between them, a device the helper does not serve
// and the first card under another name: the three hold the firmware as
// mtype reads it, the other two are refused each on its own, and every
// card's steps and its one result come in the request's order, on the
// calling thread.
TEST_F(HelperClient, ABatchInstallsEveryServedCardAndRefusesTheOthersAlone)
{
    PreformattedCard second(helper_test_card()), third(helper_test_card());
    ASSERT_EQ(second.made, FS_SUCCESS);
    ASSERT_EQ(third.made, FS_SUCCESS);
    const std::string link = dir() + "/first again.img";
    ASSERT_EQ(symlink(image().c_str(), link.c_str()), 0);
    std::unique_ptr<HelperCardService> service = make_helper_card_service(
        {HOLVIK_HELPER_PATH, "--image", image(), "--image", second.img.path(), "--image", third.img.path()});

    const uint64_t size = HELPER_TEST_MiB + 777;
    const std::vector<uint8_t> firmware = pattern_bytes(size, 61);
    const std::string host = write_host_file(dir(), "KT4410.brn", firmware);
    const CommandResult xxhsum = run_command("xxhsum -H2 < " + shell_quote(host));
    ASSERT_EQ(xxhsum.status, 0) << xxhsum.output;
    const BatchRequest request =
        batch_of({image(), "/dev/null", second.img.path(), third.img.path(), link}, host);
    BatchTold told(request.disks.size());
    const std::vector<InstallResult> results = service->install_many(request, told);

    ASSERT_EQ(results.size(), request.disks.size());
    const std::string refused = "The disk helper refused the request: ";
    const std::string total = "/" + std::to_string(size);
    std::vector<std::string> installed_steps = {"attempt 1", "1048576" + total, std::to_string(size) + total,
                                                "verifying", "1048576" + total, std::to_string(size) + total,
                                                "pause " + std::to_string(INSTALL_PAUSE_MS), "finished"};
    for (size_t card = 0; card < results.size(); card++) {
        const InstallResult &r = results[card];
        ASSERT_EQ(told.results[card].size(), 1u) << "card " << card;
        EXPECT_TRUE(same_result(told.results[card][0], r)) << "card " << card;
        if (card == 1 || card == 4) {
            EXPECT_EQ(r.code, FS_DEVICE) << card;
            EXPECT_EQ(r.failure, InstallFailure::SERVICE) << card;
            EXPECT_EQ(r.text.rfind(refused, 0), 0u) << r.text;
            EXPECT_EQ(told.steps[card], std::vector<std::string>{"finished"}) << card;
        } else {
            EXPECT_EQ(r.code, FS_SUCCESS) << card << ": " << r.text;
            EXPECT_EQ(r.hash, xxhsum.output.substr(0, 32)) << card;
            EXPECT_EQ(told.steps[card], installed_steps) << card;
        }
    }
    EXPECT_NE(results[4].text.find("card 0"), std::string::npos) << results[4].text;
    EXPECT_FALSE(told.elsewhere) << "the observer is told on the calling thread";
    for (const std::string &path : {image(), second.img.path(), third.img.path()}) {
        std::string mtype_output;
        EXPECT_TRUE(mtype_bytes(path, FIRMWARE_MAIN_PATH, &mtype_output) == firmware) << path << mtype_output;
    }
    EXPECT_EQ(service->status(third.img.path()).fw_count, 1) << "the helper goes on serving";
}

// The helper's answers to a batch of three cards, after it has read the
// request, and what each card ends with: a card the helper answered keeps
// its answer; a helper that ends, answers out of turn or refuses the batch
// fails every card still without one, as a single install fails.
struct BatchAnswers {
    const char *what;
    std::vector<std::string> lines; // the helper's answer lines
    std::string then;               // what the helper does after them
    std::vector<std::string> texts; // each card's result text; "ok" for the installed one
};
void PrintTo(const BatchAnswers &c, std::ostream *os) { *os << c.what; }

class HelperBatchAnswer : public HelperClient, public ::testing::WithParamInterface<BatchAnswers> {};

const std::string CARD_DONE = "result 0 0 " + CLIENT_HASH + " none 0 0 ";
const std::string OUT_OF_TURN = "The disk helper gave an answer out of turn: ";

TEST_P(HelperBatchAnswer, EndsEveryCardOnce)
{
    const BatchAnswers &c = GetParam();
    const std::vector<uint8_t> firmware = pattern_bytes(100, 13);
    const std::string host = write_host_file(dir(), "fw.brn", firmware);
    std::string script = "read request; read a; read b; read c; head -c " + std::to_string(firmware.size()) +
                         " > /dev/null;";
    for (const std::string &line : c.lines)
        script += " echo " + shell_quote(line) + ";";
    std::unique_ptr<HelperCardService> service = make_helper_card_service({"sh", "-c", script + " " + c.then});
    const BatchRequest request = batch_of({"/dev/sdx", "/dev/sdy", "/dev/sdz"}, host);
    BatchTold told(3);
    const std::vector<InstallResult> results = service->install_many(request, told);
    ASSERT_EQ(results.size(), 3u);
    for (size_t card = 0; card < 3; card++) {
        ASSERT_EQ(told.results[card].size(), 1u) << "card " << card;
        EXPECT_TRUE(same_result(told.results[card][0], results[card])) << "card " << card;
        if (c.texts[card] == "ok") {
            EXPECT_EQ(results[card].code, FS_SUCCESS) << card;
            EXPECT_EQ(results[card].hash, CLIENT_HASH) << card;
        } else {
            EXPECT_EQ(results[card].code, FS_DEVICE) << card;
            EXPECT_EQ(results[card].failure, InstallFailure::SERVICE) << card;
            EXPECT_EQ(results[card].text, c.texts[card]) << card;
        }
    }
    EXPECT_EQ(told.steps[1].front(), "attempt 1") << "told before the helper went astray";
}

const std::string ENDED_3 = helper_end_reason(true, 3, 0);

INSTANTIATE_TEST_SUITE_P(
    Table, HelperBatchAnswer,
    ::testing::Values(
        BatchAnswers{"EndsMidBatch",
                     {"card 1 attempt 1", "card 1 " + CARD_DONE, "card 2 attempt 1"},
                     "exit 3",
                     {ENDED_3, "ok", ENDED_3}},
        BatchAnswers{"EndsTheBatchBeforeEveryCard",
                     {"card 1 attempt 1", "card 1 " + CARD_DONE, "end"},
                     "read more",
                     {OUT_OF_TURN + "end", "ok", OUT_OF_TURN + "end"}},
        BatchAnswers{"AnswersForACardNotSent",
                     {"card 1 attempt 1", "card 3 attempt 1"},
                     "read more",
                     {OUT_OF_TURN + "card%203%20attempt%201", OUT_OF_TURN + "card%203%20attempt%201",
                      OUT_OF_TURN + "card%203%20attempt%201"}},
        BatchAnswers{"AnswersAnEndedCardAgain",
                     {"card 1 attempt 1", "card 1 " + CARD_DONE, "card 1 verifying"},
                     "read more",
                     {OUT_OF_TURN + "card%201%20verifying", "ok", OUT_OF_TURN + "card%201%20verifying"}},
        BatchAnswers{"RefusesOneCard",
                     {"card 0 refused not%20served", "card 1 attempt 1", "card 2 " + CARD_DONE,
                      "card 1 " + CARD_DONE, "end"},
                     "read more",
                     {"The disk helper refused the request: not served", "ok", "ok"}}),
    [](const ::testing::TestParamInfo<BatchAnswers> &info) { return std::string(info.param.what); });

// The firmware file changed after the window fixed its length and hash and
// before it sent the bytes, in place as a download still writing it would
// (a file renamed over the path changes nothing: the window sends from the
// file it opened). Every card is refused as a file that changed, and each
// card image keeps its bytes exactly; unchanged, the file is installed
// under the hash the request announced.
enum class HostChange { NONE, SHORTENED, REWRITTEN_SAME_LENGTH, MADE_LONGER };
struct FileChangeCase {
    const char *what;
    HostChange change;
    bool batch;
};
void PrintTo(const FileChangeCase &c, std::ostream *os) { *os << c.what; }

class HelperClientFileChange : public HelperClient, public ::testing::WithParamInterface<FileChangeCase> {};

bool change_host_file(const std::string &path, HostChange change)
{
    if (change == HostChange::NONE)
        return true;
    if (change == HostChange::SHORTENED)
        return truncate(path.c_str(), off_t(HELPER_TEST_MiB + 10)) == 0;
    FILE *file = fopen(path.c_str(), change == HostChange::MADE_LONGER ? "ab" : "r+b");
    if (!file)
        return false;
    const std::vector<uint8_t> bytes = pattern_bytes(4096, 99);
    const bool written = fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
    return fclose(file) == 0 && written;
}

TEST_P(HelperClientFileChange, IsRefusedAndNoCardChanges)
{
    const FileChangeCase &c = GetParam();
    PreformattedCard second(helper_test_card());
    ASSERT_EQ(second.made, FS_SUCCESS);
    std::unique_ptr<HelperCardService> service =
        make_helper_card_service({HOLVIK_HELPER_PATH, "--image", image(), "--image", second.img.path()});
    const std::vector<uint8_t> firmware = pattern_bytes(2 * HELPER_TEST_MiB + 99, 71);
    const std::string host = write_host_file(dir(), "KT4410.brn", firmware);
    const CommandResult xxhsum = run_command("xxhsum -H2 < " + shell_quote(host));
    ASSERT_EQ(xxhsum.status, 0) << xxhsum.output;
    int hooked = 0;
    bool changed = false;
    service->set_image_fixed_hook([&](const std::string &path) {
        hooked++;
        changed = path == host && change_host_file(path, c.change);
    });
    const std::vector<uint8_t> first_before = card->img.snapshot(), second_before = second.img.snapshot();

    std::vector<InstallResult> results;
    if (c.batch) {
        BatchTold told(2);
        results = service->install_many(batch_of({image(), second.img.path()}, host), told);
    } else {
        InstallObserver quiet;
        results.push_back(service->install(install_of(image(), host), quiet));
    }
    EXPECT_EQ(hooked, 1);
    ASSERT_TRUE(changed) << "the file could not be changed";
    for (size_t card_index = 0; card_index < results.size(); card_index++) {
        const InstallResult &r = results[card_index];
        if (c.change == HostChange::NONE) {
            EXPECT_EQ(r.code, FS_SUCCESS) << card_index << ": " << r.text;
            EXPECT_EQ(r.hash, xxhsum.output.substr(0, 32)) << card_index;
        } else {
            EXPECT_EQ(r.failure, InstallFailure::HOST_FILE) << card_index << ": " << r.text;
            EXPECT_TRUE(r.problem == (CardProblem{CardProblemKind::HOST_FILE_CHANGED, 0, 0}))
                << card_index << ": " << card_problem_word(r.problem.kind);
            EXPECT_EQ(r.hash, "") << card_index;
        }
    }
    if (c.change == HostChange::NONE) {
        std::string mtype_output;
        EXPECT_TRUE(mtype_bytes(image(), FIRMWARE_MAIN_PATH, &mtype_output) == firmware) << mtype_output;
    } else {
        EXPECT_TRUE(card->img.snapshot() == first_before) << "the first card changed";
        EXPECT_TRUE(second.img.snapshot() == second_before) << "the second card changed";
    }
    EXPECT_EQ(service->last_error(), "") << "the helper answered";
    EXPECT_TRUE(service->status(image()).valid) << "the helper goes on serving: " << service->last_error();
}

INSTANTIATE_TEST_SUITE_P(
    Table, HelperClientFileChange,
    ::testing::Values(FileChangeCase{"InstallUnchanged", HostChange::NONE, false},
                      FileChangeCase{"InstallShortened", HostChange::SHORTENED, false},
                      FileChangeCase{"InstallRewrittenSameLength", HostChange::REWRITTEN_SAME_LENGTH, false},
                      FileChangeCase{"InstallMadeLonger", HostChange::MADE_LONGER, false},
                      FileChangeCase{"BatchUnchanged", HostChange::NONE, true},
                      FileChangeCase{"BatchShortened", HostChange::SHORTENED, true},
                      FileChangeCase{"BatchRewrittenSameLength", HostChange::REWRITTEN_SAME_LENGTH, true},
                      FileChangeCase{"BatchMadeLonger", HostChange::MADE_LONGER, true}),
    [](const ::testing::TestParamInfo<FileChangeCase> &info) { return std::string(info.param.what); });

// A batch that install_batch would refuse is refused the same way here,
// before the helper is started.
TEST_F(HelperClient, ABatchOfTooManyCardsIsRefusedBeforeTheHelperIsAsked)
{
    const std::string starts = dir() + "/starts";
    std::unique_ptr<HelperCardService> service =
        make_helper_card_service({"sh", "-c", "echo >> " + shell_quote(starts) + "; read request"});
    const std::string host = write_host_file(dir(), "fw.brn", pattern_bytes(100, 14));
    std::vector<std::string> devices;
    for (size_t i = 0; i <= INSTALL_BATCH_MAX; i++)
        devices.push_back("/dev/sd" + std::string(1, char('a' + i)));
    BatchTold told(devices.size());
    const std::vector<InstallResult> results = service->install_many(batch_of(devices, host), told);
    ASSERT_EQ(results.size(), devices.size());
    for (size_t card = 0; card < results.size(); card++) {
        EXPECT_EQ(results[card].code, FS_INVALID_PARAM) << card;
        EXPECT_EQ(results[card].text, batch_too_many_text(devices.size())) << card;
        EXPECT_EQ(told.results[card].size(), 1u) << card;
    }
    EXPECT_TRUE(file_bytes(starts).empty()) << "the helper was started";
}

// A request's Stop, asked for from another thread while the answers are
// read (or before the install began), reaches the helper as the line stop
// after the image; the request line carries the give-up time within the
// protocol's bounds. The stand-in helper answers "stopped" only when both
// came as they should.
struct StopCase {
    const char *what;
    bool batch;
    bool stop_first; // requested before the call
    unsigned give_up_ms;
    std::string give_up_sent;
};
void PrintTo(const StopCase &c, std::ostream *os) { *os << c.what; }

class HelperClientStop : public HelperClient, public ::testing::WithParamInterface<StopCase> {};

TEST_P(HelperClientStop, ReachesTheHelperAsAStopLine)
{
    const StopCase &c = GetParam();
    const std::vector<uint8_t> firmware = pattern_bytes(100, 15);
    const std::string host = write_host_file(dir(), "fw.brn", firmware);
    const std::string tag = c.batch ? "card 0 " : "";
    const std::string script =
        std::string("read request; ") + (c.batch ? "read card; " : "") + "head -c " +
        std::to_string(firmware.size()) + " > /dev/null; echo " + shell_quote(tag + "attempt 1") +
        "; read line; case \"$request\" in *" + shell_quote(c.give_up_sent + " ") + "*) ;; *) line=wrong;; esac; " +
        "if [ \"$line\" = stop ]; then echo " + shell_quote(tag + "result 5 0  stopped 0 0 ") + "; else echo " +
        shell_quote(tag + "result 5 0  none 0 0 ") + "; fi; " + (c.batch ? "echo end; " : "") +
        "read more; printf %s \"$more\" > " + shell_quote(dir() + "/next");
    std::unique_ptr<HelperCardService> service = make_helper_card_service({"sh", "-c", script});
    const auto stop = std::make_shared<InstallStop>();
    if (c.stop_first)
        stop->request();
    // The stop is asked for from a thread of its own once the first
    // attempt is told, as the window's Stop button would.
    std::thread stopper;
    const auto stop_later = [&] {
        if (!stopper.joinable())
            stopper = std::thread([stop] { stop->request(); });
    };
    InstallResult result;
    if (c.batch) {
        class Told : public BatchObserver {
        public:
            explicit Told(std::function<void()> on_attempt) : on_attempt_(std::move(on_attempt)) {}
            void attempt_started(size_t, int) override { on_attempt_(); }

        private:
            std::function<void()> on_attempt_;
        } told(stop_later);
        BatchRequest request = batch_of({"/dev/sdx"}, host);
        request.stop = stop;
        request.give_up_ms = c.give_up_ms;
        const std::vector<InstallResult> results = service->install_many(request, told);
        ASSERT_EQ(results.size(), 1u);
        result = results[0];
    } else {
        class Told : public InstallObserver {
        public:
            explicit Told(std::function<void()> on_attempt) : on_attempt_(std::move(on_attempt)) {}
            void attempt_started(int) override { on_attempt_(); }

        private:
            std::function<void()> on_attempt_;
        } told(stop_later);
        InstallRequest request = install_of("/dev/sdx", host);
        request.stop = stop;
        request.give_up_ms = c.give_up_ms;
        result = service->install(request, told);
    }
    if (stopper.joinable())
        stopper.join();
    EXPECT_EQ(result.failure, InstallFailure::STOPPED) << result.text;
    EXPECT_TRUE(result.problem == (CardProblem{CardProblemKind::INSTALL_STOPPED, 0, 0}))
        << card_problem_word(result.problem.kind);
    // The listener is gone: a later stop writes nothing, and the next line
    // the helper reads is the next request.
    stop->request();
    EXPECT_FALSE(service->status("/dev/sdx").valid) << "the stand-in ends at its next line";
    const std::vector<uint8_t> next = file_bytes(dir() + "/next");
    EXPECT_EQ(std::string(next.begin(), next.end()), "status /dev/sdx");
}

INSTANTIATE_TEST_SUITE_P(
    Table, HelperClientStop,
    ::testing::Values(StopCase{"Install", false, false, INSTALL_GIVE_UP_MS, " 60000"},
                      StopCase{"Batch", true, false, 123456, " 123456"},
                      StopCase{"InstallStoppedBeforeItBegan", false, true, INSTALL_GIVE_UP_MS, " 60000"},
                      StopCase{"BatchStoppedBeforeItBegan", true, true, INSTALL_GIVE_UP_MS, " 60000"},
                      StopCase{"GiveUpBelowTheBound", false, false, 10, " 1000"},
                      StopCase{"GiveUpAboveTheBound", true, false, 4000000000u, " 3600000"}),
    [](const ::testing::TestParamInfo<StopCase> &info) { return std::string(info.param.what); });

} // namespace
