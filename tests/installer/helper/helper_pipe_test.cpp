// The built holvik-helper over real pipes: what it lists, the status, an
// install told line by line and checked with mtools and xxhsum, the
// uninstall, and every request it must refuse (devices it does not serve,
// malformed lines, images of another user under pkexec, a short image
// stream), after each of which it must go on serving, or end when the
// stream is lost.
#include "installer/support/helper_test_support.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using Lines = std::vector<std::string>;

std::string encoded(const std::string &path) { return helper_encode_text(path); }

// A partition the machine has, or one it would have; either must be refused.
std::string some_partition()
{
    if (DIR *d = opendir("/sys/class/block")) {
        while (dirent *e = readdir(d)) {
            struct stat st;
            const std::string name = e->d_name;
            if (name[0] != '.' && stat(("/sys/class/block/" + name + "/partition").c_str(), &st) == 0) {
                closedir(d);
                return "/dev/" + name;
            }
        }
        closedir(d);
    }
    return "/dev/sdz1";
}

// The helper run to the end of a fixed input fed through a pipe: its answer
// lines and exit status.
struct HelperRun {
    Lines lines;
    int status;
};
HelperRun run_helper(const std::string &dir, const std::vector<std::string> &args, const std::string &input)
{
    const std::string requests = dir + "/requests.bin";
    {
        std::ofstream out(requests, std::ios::binary);
        out << input;
    }
    std::string command = "cat " + shell_quote(requests) + " | { " + shell_quote(HOLVIK_HELPER_PATH);
    for (const std::string &arg : args)
        command += " " + shell_quote(arg);
    const CommandResult run = run_command(command + " 2>/dev/null; }");
    HelperRun result{{}, run.status};
    size_t start = 0, end;
    while ((end = run.output.find('\n', start)) != std::string::npos) {
        result.lines.push_back(run.output.substr(start, end - start));
        start = end + 1;
    }
    if (start < run.output.size())
        result.lines.push_back(run.output.substr(start) + "<no line end>");
    return result;
}

// The firmware space of helper_test_card(), in bytes: one placeholder's
// groups, each of the format's default 8 clusters of 512 bytes.
// A well-formed image hash, for lines whose framing is what is tested.
const std::string HASH_FIELD = " 00112233445566778899aabbccddeeff";
const std::string FW_SPACE = std::to_string(uint64_t(helper_test_card().groups_each) * 8 * 512);

class HelperPipe : public ::testing::Test {
protected:
    void SetUp() override
    {
        PreformattedCardParams p = helper_test_card();
        p.label = "MY CARD";
        card = std::make_unique<PreformattedCard>(p);
        ASSERT_EQ(card->made, FS_SUCCESS);
    }
    const std::string &image() const { return card->img.path(); }
    std::string dir() const { return card->img.dir(); }
    // What the helper answers "list" with when it serves the card image.
    Lines card_listed() const { return {"disk " + encoded(image()) + " 64 Disk%20image", "end"}; }
    // The status of the card as the helper gives it, firmware files counted.
    std::string card_status(int fw_count) const
    {
        return "status 1 " + encoded(image()) + "  MY%20CARD 63 " + std::to_string(fw_count) + " 0 0 " + FW_SPACE;
    }
    std::unique_ptr<PreformattedCard> card;
};

// Only card images the helper was started with appear; the listing's other
// disks (none is a card on a test machine) may come before them.
Lines image_lines(const Lines &answer, const std::vector<std::string> &images)
{
    Lines kept;
    for (const std::string &line : answer)
        for (const std::string &image : images)
            if (line.rfind("disk " + encoded(image) + " ", 0) == 0)
                kept.push_back(line);
    if (!answer.empty())
        kept.push_back(answer.back());
    return kept;
}

TEST_F(HelperPipe, ListsTheCardImagesItWasGivenAndNoOtherImage)
{
    PreformattedCard small(card_params(8 * HELPER_TEST_MiB, 2, 4));
    ASSERT_EQ(small.made, FS_SUCCESS);
    TempImage not_a_card(HELPER_TEST_MiB, "zeros.img");
    const std::string link = dir() + "/link to small.img";
    ASSERT_EQ(symlink(small.img.path().c_str(), link.c_str()), 0);
    HelperProcess helper({"--image", image(), "--image", not_a_card.path(), "--image", link, "--image",
                          dir() + "/missing.img"});
    ASSERT_TRUE(helper.started()) << helper.start_reason();
    const Lines answer = helper.ask("list");
    EXPECT_EQ(image_lines(answer, {image(), not_a_card.path(), link, dir() + "/missing.img"}),
              (Lines{"disk " + encoded(image()) + " 64 Disk%20image",
                     "disk " + encoded(link) + " 8 Disk%20image", "end"}));
    for (const std::string &line : answer)
        EXPECT_TRUE(first_field(line) == "disk" || line == "end") << line;
}

// The whole path of an install: status, the image streamed after its line,
// every step told, the card holding the image byte for byte as mtype reads
// it, the hash xxhsum gives, no temporary file left, then the uninstall.
TEST_F(HelperPipe, StatusInstallAndUninstallOverThePipe)
{
    const std::string temp_dir = dir() + "/helper-tmp";
    ASSERT_EQ(mkdir(temp_dir.c_str(), 0700), 0);
    HelperProcess helper({"--image", image()}, {"TMPDIR=" + temp_dir});
    ASSERT_TRUE(helper.started()) << helper.start_reason();
    EXPECT_EQ(helper.ask("status " + encoded(image())), Lines{card_status(0)});

    const uint64_t size = 2 * HELPER_TEST_MiB + 5000;
    const std::vector<uint8_t> firmware = pattern_bytes(size, 41);
    const std::string host = write_host_file(dir(), "KT4410.brn", firmware);
    const CommandResult xxhsum = run_command("xxhsum -H2 < " + shell_quote(host));
    ASSERT_EQ(xxhsum.status, 0) << xxhsum.output;

    ASSERT_TRUE(helper.send("install " + encoded(image()) + " main " + std::to_string(size) + GIVE_UP_FIELD +
                            image_hash_field(firmware) + "\n"));
    ASSERT_TRUE(helper.send(firmware));
    // One attempt: the copy and the read-back each told per 1 MiB piece up
    // to the image's size, then the product's pause, then the result.
    const std::string total = " " + std::to_string(size);
    const Lines pieces = {"progress 1048576" + total, "progress 2097152" + total,
                          "progress" + total + total};
    Lines expected = {"attempt 1"};
    expected.insert(expected.end(), pieces.begin(), pieces.end());
    expected.push_back("verifying");
    expected.insert(expected.end(), pieces.begin(), pieces.end());
    expected.push_back("pause " + std::to_string(INSTALL_PAUSE_MS));
    expected.push_back("result 0 0 " + xxhsum.output.substr(0, 32) + " none 0 0 ");
    EXPECT_EQ(helper.answer(), expected);

    std::string mtype_output;
    EXPECT_TRUE(mtype_bytes(image(), FIRMWARE_MAIN_PATH, &mtype_output) == firmware) << mtype_output;
    EXPECT_EQ(helper.ask("status " + encoded(image())), Lines{card_status(1)});
    std::vector<std::string> left;
    if (DIR *d = opendir(temp_dir.c_str())) {
        while (dirent *e = readdir(d))
            if (e->d_name[0] != '.')
                left.push_back(e->d_name);
        closedir(d);
    }
    EXPECT_EQ(left, std::vector<std::string>{}) << "temporary files left";

    EXPECT_EQ(helper.ask("uninstall " + encoded(image())), Lines{"result 0"});
    EXPECT_EQ(helper.ask("status " + encoded(image())), Lines{card_status(0)});
    EXPECT_EQ(read_card_file(image(), FIRMWARE_MAIN_PATH).result, FS_FILE_NOT_FOUND);
    EXPECT_EQ(helper.ask("quit"), Lines{"<end>"});
    EXPECT_EQ(helper.finish(), helper_end_reason(true, 0, 0));
}

struct Unserved {
    const char *what;
    std::string device;
};

// Devices the helper does not serve, each asked for status, uninstall and
// install: refused every time, the card images untouched, and the helper
// still serving the card it was given.
TEST_F(HelperPipe, RefusesEveryDeviceItDoesNotServeAndGoesOn)
{
    PreformattedCard other(helper_test_card());
    ASSERT_EQ(other.made, FS_SUCCESS);
    ASSERT_TRUE(put_card_files(other.img.path(), {{FIRMWARE_MAIN_PATH, pattern_bytes(5000, 1)}}));
    const std::string link_to_other = dir() + "/other-link.img";
    ASSERT_EQ(symlink(other.img.path().c_str(), link_to_other.c_str()), 0);
    const std::string link_to_card = dir() + "/card-link.img";
    ASSERT_EQ(symlink(image().c_str(), link_to_card.c_str()), 0);
    const Unserved cases[] = {
        {"a character device", "/dev/null"},
        {"a partition", some_partition()},
        {"a card image not given", other.img.path()},
        {"a link to a card image not given", link_to_other},
        {"a folder", dir()},
        {"a missing file", dir() + "/missing.img"},
        {"the given image's name relative to another folder", "card.img"},
        {"the given image with a trailing slash", image() + "/"},
    };
    HelperProcess helper({"--image", image()});
    ASSERT_TRUE(helper.started()) << helper.start_reason();
    const std::vector<uint8_t> card_before = card->img.snapshot();
    const std::vector<uint8_t> other_before = other.img.snapshot();
    const std::vector<uint8_t> firmware = pattern_bytes(3000, 2);
    for (const Unserved &c : cases) {
        for (const std::string &request : {"status " + encoded(c.device), "uninstall " + encoded(c.device)}) {
            const Lines answer = helper.ask(request);
            ASSERT_EQ(answer.size(), 1u) << c.what;
            EXPECT_EQ(first_field(answer[0]), "refused") << c.what << ": " << request;
        }
        ASSERT_TRUE(helper.send("install " + encoded(c.device) + " main 3000" + GIVE_UP_FIELD +
                                image_hash_field(firmware) + "\n"));
        ASSERT_TRUE(helper.send(firmware));
        const Lines answer = helper.answer();
        ASSERT_EQ(answer.size(), 1u) << c.what;
        EXPECT_EQ(first_field(answer[0]), "refused") << c.what;
        // The install's bytes were read: the next line is a request again.
        EXPECT_EQ(helper.ask("status " + encoded(image())), Lines{card_status(0)}) << c.what;
    }
    EXPECT_TRUE(card->img.snapshot() == card_before);
    EXPECT_TRUE(other.img.snapshot() == other_before);
    // A link that leads to the given image is that image.
    EXPECT_EQ(helper.ask("status " + encoded(link_to_card)),
              Lines{"status 1 " + encoded(link_to_card) + "  MY%20CARD 63 0 0 0 " + FW_SPACE});
}

// Malformed lines get refused and the helper reads the next request; an
// install whose slot is wrong has its bytes dropped first.
TEST_F(HelperPipe, RefusesMalformedLinesAndGoesOn)
{
    const struct Case {
        std::string line;
        std::string image; // the bytes after the line
    } cases[] = {
        {"", ""},
        {"hello", ""},
        {"LIST", ""},
        {"list please", ""},
        {"list ", ""},
        {"status", ""},
        {"status " + encoded(image()) + " extra", ""},
        {"status /dev/sd%zz", ""},
        {"uninstall", ""},
        {"status " + std::string(HELPER_LINE_MAX + 100, 'x'), ""},
        {std::string("status /dev/\0null", 17), ""},
        {"install " + encoded(image()) + " third 5" + GIVE_UP_FIELD + image_hash_field("abcde"), "abcde"},
        {"install " + encoded(image()) + " main%20 7" + GIVE_UP_FIELD + image_hash_field("list\nxy"), "list\nxy"},
        {"install " + encoded(image()) + " main 7 999" + image_hash_field("list\nxy"), "list\nxy"},
        {"install " + encoded(image()) + " main 7" + GIVE_UP_FIELD + " LIST", "list\nxy"},
        {"install " + encoded(image()) + " main 7" + GIVE_UP_FIELD + " ", "list\nxy"},
        {"stop now", ""},
        // A batch with a wrong slot, give-up time or hash: its card lines
        // and bytes are dropped.
        {"batch third 5 2" + GIVE_UP_FIELD + image_hash_field("abcde"), "card " + encoded(image()) + "\nlist\nabcde"},
        {"batch main 5 2 3600001" + image_hash_field("abcde"), "card " + encoded(image()) + "\nlist\nabcde"},
        {"batch main 5 2" + GIVE_UP_FIELD + " " + std::string(31, 'a'), "card " + encoded(image()) + "\nlist\nabcde"},
    };
    HelperProcess helper({"--image", image()});
    ASSERT_TRUE(helper.started()) << helper.start_reason();
    const std::vector<uint8_t> before = card->img.snapshot();
    for (const Case &c : cases) {
        ASSERT_TRUE(helper.send(c.line + "\n" + c.image));
        const Lines answer = helper.answer();
        ASSERT_EQ(answer.size(), 1u) << c.line.substr(0, 60);
        EXPECT_EQ(first_field(answer[0]), "refused") << c.line.substr(0, 60);
        EXPECT_EQ(helper.ask("list"), card_listed()) << "after " << c.line.substr(0, 60);
    }
    EXPECT_TRUE(card->img.snapshot() == before);
}

// An install or batch line whose framing cannot be read loses the stream:
// refused, then the helper ends (status 1) without reading what follows as
// requests.
TEST_F(HelperPipe, AnInstallWithoutAReadableLengthEndsTheSession)
{
    const std::vector<std::string> lines = {
        "batch main 5" + GIVE_UP_FIELD + HASH_FIELD,
        "batch main 5 0" + GIVE_UP_FIELD + HASH_FIELD,
        "batch main 5 " + std::to_string(INSTALL_BATCH_MAX + 1) + GIVE_UP_FIELD + HASH_FIELD,
        "batch main x 1" + GIVE_UP_FIELD + HASH_FIELD,
        "batch main 5 1" + std::string(HELPER_LINE_MAX, '0') + GIVE_UP_FIELD + HASH_FIELD,
        // lines of before the give-up time and of before the image's hash
        "batch main 5 1",
        "batch main 5 1" + GIVE_UP_FIELD,
        "install " + encoded(image()) + " main" + GIVE_UP_FIELD + HASH_FIELD,
        "install " + encoded(image()) + " main 12x" + GIVE_UP_FIELD + HASH_FIELD,
        "install " + encoded(image()) + " main -5" + GIVE_UP_FIELD + HASH_FIELD,
        "install " + encoded(image()) + " main 5" + GIVE_UP_FIELD + HASH_FIELD + " extra",
        "install " + encoded(image()) + std::string(HELPER_LINE_MAX, 'x') + " main 5" + GIVE_UP_FIELD + HASH_FIELD,
        "install " + encoded(image()) + " main 5",
        "install " + encoded(image()) + " main 5" + GIVE_UP_FIELD,
    };
    const std::vector<uint8_t> before = card->img.snapshot();
    for (const std::string &line : lines) {
        const HelperRun run = run_helper(dir(), {"--image", image()}, line + "\nlist\nlist\n");
        EXPECT_EQ(run.status, 1) << line.substr(0, 60);
        ASSERT_EQ(run.lines.size(), 1u) << line.substr(0, 60);
        EXPECT_EQ(first_field(run.lines[0]), "refused");
    }
    EXPECT_TRUE(card->img.snapshot() == before);
}

// A stream that ends inside the image, or among a batch's card lines:
// refused, nothing written to the card (which keeps its earlier firmware),
// and the session over.
TEST_F(HelperPipe, AShortImageStreamLeavesTheCardUntouched)
{
    ASSERT_TRUE(put_card_files(image(), {{FIRMWARE_MAIN_PATH, pattern_bytes(7000, 3)}}));
    const std::vector<uint8_t> before = card->img.snapshot();
    const std::vector<uint8_t> firmware = pattern_bytes(100000, 4);
    const std::string card_line = helper_encode_batch_card(image()) + "\n";
    const std::string hash = image_hash_field(firmware);
    for (const std::string &request : {"install " + encoded(image()) + " main 100000" + GIVE_UP_FIELD + hash + "\n",
                                       "batch main 100000 2" + GIVE_UP_FIELD + hash + "\n" + card_line + card_line}) {
        for (const size_t sent : {size_t(0), size_t(1), size_t(60000), size_t(99999)}) {
            const std::string input = request + std::string(firmware.begin(), firmware.begin() + long(sent));
            const HelperRun run = run_helper(dir(), {"--image", image()}, input);
            EXPECT_EQ(run.status, 1) << request << sent;
            ASSERT_EQ(run.lines.size(), 1u) << request << sent;
            EXPECT_EQ(first_field(run.lines[0]), "refused") << sent;
            EXPECT_TRUE(card->img.snapshot() == before) << request << sent << " bytes sent";
        }
    }
    const std::string batch_line = "batch main 10 2" + GIVE_UP_FIELD + hash + "\n";
    for (const std::string &cut : {batch_line, batch_line + card_line}) {
        const HelperRun run = run_helper(dir(), {"--image", image()}, cut);
        EXPECT_EQ(run.status, 1) << cut;
        EXPECT_EQ(run.lines.size(), 1u) << cut;
    }
    // The same stream whole is installed: the refusals were for the length.
    // (A stream that ended while the install ran would stop it.)
    const std::string whole = "install " + encoded(image()) + " main 100000" + GIVE_UP_FIELD + hash + "\n" +
                              std::string(firmware.begin(), firmware.end()) + "quit\n";
    const HelperRun run = run_helper(dir(), {"--image", image()}, whole);
    EXPECT_EQ(run.status, 0);
    ASSERT_FALSE(run.lines.empty());
    EXPECT_EQ(run.lines.back().substr(0, 11), "result 0 0 ");
    EXPECT_TRUE(read_card_file(image(), FIRMWARE_MAIN_PATH).bytes == firmware);
}

// The window gone while an install runs (the end of the helper's input):
// the install is stopped as a stop line would, the card ends with its old
// firmware or the new one, whole, and the helper ends without a signal.
TEST_F(HelperPipe, TheInputsEndDuringAnInstallLeavesTheCardOldOrNew)
{
    const std::vector<uint8_t> old_firmware = pattern_bytes(7000, 3);
    ASSERT_TRUE(put_card_files(image(), {{FIRMWARE_MAIN_PATH, old_firmware}}));
    const std::vector<uint8_t> firmware = pattern_bytes(2 * HELPER_TEST_MiB, 43);
    HelperProcess helper({"--image", image()});
    ASSERT_TRUE(helper.started()) << helper.start_reason();
    ASSERT_TRUE(helper.send("install " + encoded(image()) + " main " + std::to_string(firmware.size()) +
                            GIVE_UP_FIELD + image_hash_field(firmware) + "\n"));
    ASSERT_TRUE(helper.send(firmware));
    EXPECT_EQ(helper.line(), "attempt 1") << "the install has begun";
    // Its answers cannot be written once the window has gone either.
    const std::string ended = helper.finish();
    EXPECT_TRUE(ended == helper_end_reason(true, 0, 0) || ended == helper_end_reason(true, 1, 0)) << ended;
    const CardFile now = read_card_file(image(), FIRMWARE_MAIN_PATH);
    EXPECT_EQ(now.result, FS_SUCCESS);
    EXPECT_TRUE(now.bytes == old_firmware || now.bytes == firmware) << now.bytes.size() << " bytes";
}

struct OwnerCase {
    const char *what;
    std::string pkexec_uid; // empty: not set
    bool served;
};
void PrintTo(const OwnerCase &c, std::ostream *os) { *os << c.what; }

class HelperImageOwner : public HelperPipe, public ::testing::WithParamInterface<OwnerCase> {};

// Started by pkexec, the helper serves only images of the user it acts for.
TEST_P(HelperImageOwner, ServesImagesOfTheUserPkexecActsForOnly)
{
    const OwnerCase &c = GetParam();
    // env -u takes PKEXEC_UID away should the test itself run under pkexec.
    const std::vector<std::string> environment = c.pkexec_uid.empty()
                                                     ? std::vector<std::string>{"-u", "PKEXEC_UID"}
                                                     : std::vector<std::string>{"PKEXEC_UID=" + c.pkexec_uid};
    HelperProcess helper({"--image", image()}, environment);
    ASSERT_TRUE(helper.started()) << helper.start_reason();
    const Lines listed = image_lines(helper.ask("list"), {image()});
    const Lines status = helper.ask("status " + encoded(image()));
    ASSERT_EQ(status.size(), 1u);
    if (c.served) {
        EXPECT_EQ(listed, card_listed());
        EXPECT_EQ(status[0], card_status(0));
    } else {
        EXPECT_EQ(listed, Lines{"end"});
        EXPECT_EQ(first_field(status[0]), "refused");
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, HelperImageOwner,
    ::testing::Values(OwnerCase{"NoPkexec", "", true}, OwnerCase{"TheOwner", std::to_string(getuid()), true},
                      OwnerCase{"AnotherUser", std::to_string(getuid() + 1), false},
                      OwnerCase{"Unreadable", "1x", false}, OwnerCase{"Empty", " ", false}),
    [](const ::testing::TestParamInfo<OwnerCase> &info) { return std::string(info.param.what); });

TEST(HelperArguments, AnythingButImagesIsAUsageError)
{
    const std::vector<std::string> cases[] = {
        {"--bogus"}, {"--image"}, {"card.img"}, {"--image=card.img"}, {"--image", "a.img", "--help"},
    };
    for (const std::vector<std::string> &args : cases) {
        std::string command = shell_quote(HOLVIK_HELPER_PATH);
        for (const std::string &arg : args)
            command += " " + shell_quote(arg);
        const CommandResult run = run_command(command + " < /dev/null");
        EXPECT_EQ(run.status, 2) << command;
        EXPECT_NE(run.output.find("usage: holvik-helper"), std::string::npos) << run.output;
    }
}

} // namespace
