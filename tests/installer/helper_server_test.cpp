// The helper's serving loop in this process, where the machine's disk
// listing and mount points can be stood in for: the system disk is never
// served however it is listed, the listing is taken afresh at every request,
// the install's retries and pause are told as lines, answers that cannot be
// written end the session once the operation is done, and which image files
// the helper accepts at its start.
#include "card_ops_support.h"

#include "installer/helper_server.h"
#include "support/fault_device.h"
#include "support/volume_check.h"

#include <optional>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using Lines = std::vector<std::string>;
constexpr uint64_t MiB = 1024 * 1024;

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
                                    "\ninstall /dev/null main 0\nbogus\nquit\nlist\n",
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
            served = serve("install " + helper_encode_text(image()) + " second " + std::to_string(c.size) + "\n" +
                               std::string(firmware.begin(), firmware.end()),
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

} // namespace
