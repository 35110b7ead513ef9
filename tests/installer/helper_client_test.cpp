// The window's side: HelperCardService starting the built helper and doing
// the card operations through it, with the install's steps turned back into
// the callbacks; and every way the helper can fail it (not started, not
// authorized, ended, answering nonsense, refusing), each of which must give
// a clean failure with a reason, never a hang or a signal.
#include "helper_test_support.h"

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

TEST_F(HelperClient, ListStatusInstallAndUninstallThroughTheHelper)
{
    std::unique_ptr<HelperCardService> service = make_helper_card_service({HOLVIK_HELPER_PATH, "--image", image()});
    const std::vector<DiskEntry> listed = image_entries(service->list({}), image());
    ASSERT_EQ(listed.size(), 1u) << service->last_error();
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
    // What the callbacks were told, in order, and on which thread.
    std::vector<std::string> told;
    bool elsewhere = false;
    const std::thread::id caller = std::this_thread::get_id();
    auto tell = [&](const std::string &what) {
        told.push_back(what);
        elsewhere = elsewhere || std::this_thread::get_id() != caller;
    };
    InstallCheck check;
    check.attempt = [&](int n) { tell("attempt " + std::to_string(n)); };
    check.verifying = [&]() { tell("verifying"); };
    check.pausing = [&](unsigned ms) { tell("pause " + std::to_string(ms)); };
    const InstallProgress progress = [&](uint64_t done, uint64_t total) {
        tell(std::to_string(done) + "/" + std::to_string(total));
    };
    std::string error_text = "untouched";
    bool in_place = true;
    ASSERT_EQ(service->install(listed[0], host, error_text, true, 0, progress, &in_place, &check), FS_SUCCESS)
        << error_text;
    const std::string total = "/" + std::to_string(size);
    const std::vector<std::string> pieces = {"1048576" + total, "2097152" + total, std::to_string(size) + total};
    std::vector<std::string> expected = {"attempt 1"};
    expected.insert(expected.end(), pieces.begin(), pieces.end());
    expected.push_back("verifying");
    expected.insert(expected.end(), pieces.begin(), pieces.end());
    expected.push_back("pause " + std::to_string(INSTALL_PAUSE_MS)); // the helper's, not the 0 passed
    EXPECT_EQ(told, expected);
    EXPECT_FALSE(elsewhere) << "callbacks are made on the calling thread";
    EXPECT_EQ(error_text, "untouched");
    EXPECT_FALSE(in_place);
    EXPECT_EQ(check.hash, xxhsum.output.substr(0, 32));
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
    std::string error_text;
    EXPECT_EQ(service->install({"/dev/null", "", 0}, host, error_text, false, 0, {}, nullptr, nullptr), FS_DEVICE);
    EXPECT_EQ(error_text.rfind(refused, 0), 0u) << error_text;
    EXPECT_EQ(error_text, service->last_error());

    EXPECT_EQ(service->uninstall(dir()), FS_DEVICE);
    EXPECT_EQ(service->last_error().rfind(refused, 0), 0u) << service->last_error();

    error_text = "untouched";
    EXPECT_EQ(service->install({image(), "", 0}, dir() + "/missing.brn", error_text, false, 0, {}, nullptr, nullptr),
              FS_FILE_NOT_FOUND);
    EXPECT_NE(error_text, "untouched");

    EXPECT_EQ(image_entries(service->list({}), image()).size(), 1u) << service->last_error();
    EXPECT_EQ(service->last_error(), "");
    EXPECT_TRUE(service->status(image()).valid);
}

struct BrokenHelper {
    const char *what;
    std::vector<std::string> command;
    std::string reason; // last_error() starts with it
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

    EXPECT_TRUE(service->list({image()}).empty());
    const std::string reason = service->last_error();
    EXPECT_EQ(reason.rfind(c.reason, 0), 0u) << reason;

    const DiskStatus none = service->status(image());
    EXPECT_FALSE(none.valid);
    EXPECT_EQ(service->last_error(), reason);

    const std::string host = write_host_file(dir(), "fw.brn", pattern_bytes(3 * HELPER_TEST_MiB, 8));
    std::string error_text;
    EXPECT_EQ(service->install({image(), "", 0}, host, error_text, false, 0, {}, nullptr, nullptr), FS_DEVICE);
    EXPECT_EQ(error_text, reason);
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
    EXPECT_TRUE(service->list({}).empty());
    const std::string reason = service->last_error();
    EXPECT_EQ(reason, "Cannot start the disk helper (/nonexistent/holvik-helper): No such file or directory");
    EXPECT_FALSE(service->status(image()).valid);
    EXPECT_EQ(service->uninstall(image()), FS_DEVICE);
    EXPECT_EQ(service->last_error(), reason);
}

// pkexec's two refusals and a helper's other ends read differently.
TEST(HelperEndReason, PkexecsRefusalsHaveTheirOwnReasons)
{
    const std::string dismissed = helper_end_reason(true, 126, 0);
    const std::string not_run = helper_end_reason(true, 127, 0);
    EXPECT_NE(dismissed.find("Administrator rights were not given"), std::string::npos) << dismissed;
    EXPECT_NE(not_run.find("could not be run"), std::string::npos) << not_run;
    EXPECT_EQ(helper_end_reason(true, 1, 0), "The disk helper ended (exit status 1).");
    EXPECT_EQ(helper_end_reason(false, 0, 11), "The disk helper was ended by signal 11.");
}

// A helper that has gone while the image is streamed to it: the writes
// fail (a SIGPIPE would end this test program), the install fails cleanly.
TEST_F(HelperClient, AHelperGoneDuringTheImageStreamFailsTheInstall)
{
    std::unique_ptr<HelperCardService> service = make_helper_card_service({"sh", "-c", "read request; exec 0<&-; sleep 0.2"});
    const std::string host = write_host_file(dir(), "fw.brn", pattern_bytes(4 * HELPER_TEST_MiB, 9));
    std::string error_text;
    EXPECT_EQ(service->install({image(), "", 0}, host, error_text, false, 0, {}, nullptr, nullptr), FS_DEVICE);
    EXPECT_EQ(error_text, helper_end_reason(true, 0, 0));
}

// After a failed start, restart() lets the next call start the helper again
// (as a "Try again" would, once the user means to authenticate).
TEST_F(HelperClient, RestartStartsTheHelperAgain)
{
    const std::string allowed = dir() + "/allowed";
    std::unique_ptr<HelperCardService> service = make_helper_card_service(
        {"sh", "-c", "test -e " + shell_quote(allowed) + " || exit 126; exec \"$0\" \"$@\"", HOLVIK_HELPER_PATH,
         "--image", image()});
    EXPECT_TRUE(service->list({}).empty());
    EXPECT_EQ(service->last_error(), helper_end_reason(true, 126, 0));
    write_host_file(dir(), "allowed", {});
    EXPECT_TRUE(service->list({}).empty()) << "no second start without restart()";
    service->restart();
    EXPECT_EQ(image_entries(service->list({}), image()).size(), 1u) << service->last_error();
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

} // namespace
