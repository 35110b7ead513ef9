// tavfs install with several devices: every card gets the image side by
// side (mtools as the judge), a device that is no card fails alone and is
// named, the exit status says whether all succeeded, and batches that
// cannot start are refused before any card is touched.
#include "support/file_bytes.h"
#include "support/image.h"
#include "support/peers.h"
#include "tools/tavfs_command.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Runs the tavfs install command on temporary card images and judges it by exit status, output and
// the bytes left behind. CardSet prepares three cards, a foreign volume and the firmware file, and
// each test builds its own, so no state passes between tests. split_run puts the stderr
// redirection inside the string quoted for sh, which keeps the result lines in the returned output
// and hands the summary and refusals back through err.
CommandResult split_run(const std::string &args, std::string &err)
{
    TempImage errors(0, "stderr.txt");
    CommandResult r = run_command("sh -c " + shell_quote(tavfs(args) + " 2>" + shell_quote(errors.path())));
    err = read_host_file(errors.path());
    return r;
}

struct CardSet {
    TempImage a{0, "a.img"}, b{0, "b.img"}, c{0, "c.img"};
    TempImage plain{64ull << 20, "plain.img"}; // a FAT32 volume of another system
    // Members are initialised in declaration order, so a must stay above host, whose path lies in
    // a's directory.
    std::string host = a.dir() + "/fw.brn";
    std::vector<uint8_t> firmware = pattern_bytes(7000, 21);
    CardSet()
    {
        write_host_file(host, firmware);
        for (TempImage *card : {&a, &b, &c}) {
            // ASSERT_* returns from the function and cannot be used in a constructor, so a failed
            // setup is only recorded and the test runs on.
            const CommandResult r = run_command(tavfs("mkcard " + shell_quote(card->path()) + " --size 64M"));
            EXPECT_EQ(r.status, 0) << r.output;
        }
        const CommandResult r = run_command("mkfs.fat -F 32 " + shell_quote(plain.path()));
        EXPECT_EQ(r.status, 0) << r.output;
    }
    std::string typed(const TempImage &card)
    {
        // The @@1M suffix tells mtools that the volume begins 1 MiB into the image. The status is
        // not looked at: a failed mtype shows when its output differs from the firmware.
        return run_command("mtype -i " + shell_quote(card.path() + "@@1M") + " ::SYSTEM/KT4410.brn").output;
    }
};

TEST(TavfsInstallCards, EveryCardInstalledAndTheOneThatIsNoCardNamed)
{
    CardSet set;
    const std::vector<uint8_t> plain_before = set.plain.snapshot();
    std::string err;
    // b named twice is one card.
    const CommandResult r = split_run("install " + shell_quote(set.a.path()) + " " + shell_quote(set.b.path()) + " " +
                                          shell_quote(set.plain.path()) + " " + shell_quote(set.c.path()) + " " +
                                          shell_quote(set.b.path()) + " " + shell_quote(set.host) + " --pause-ms 0",
                                      err);
    EXPECT_EQ(r.status, 1) << r.output << err;
    const std::vector<std::string> lines = lines_of(r.output);
    ASSERT_EQ(lines.size(), 4u) << r.output;
    const std::string wanted = std::string(set.firmware.begin(), set.firmware.end());
    // Result lines are expected in the order of the arguments; the null entry holds the place of
    // the foreign volume.
    const TempImage *cards[] = {&set.a, &set.b, nullptr, &set.c};
    for (size_t i = 0; i < 4; i++) {
        if (!cards[i]) {
            EXPECT_EQ(lines[i].rfind(set.plain.path() + ": not installed: ", 0), 0u) << lines[i];
            EXPECT_NE(lines[i].find("(NOT_FAT32)"), std::string::npos) << lines[i];
            continue;
        }
        // rfind with position 0 can match only at the start, so this tests for a prefix.
        EXPECT_EQ(lines[i].rfind(cards[i]->path() + ": installed ", 0), 0u) << lines[i];
        EXPECT_NE(lines[i].find("read back from the card and compared"), std::string::npos) << lines[i];
        // Comparing inside EXPECT_TRUE keeps 7000 raw bytes out of the failure message.
        EXPECT_TRUE(set.typed(*cards[i]) == wanted) << cards[i]->path();
    }
    EXPECT_NE(err.find("tavfs install: 3 of 4 cards installed"), std::string::npos) << err;
    EXPECT_TRUE(set.plain.snapshot() == plain_before) << "the volume of another system was changed";

    // All cards fine: exit 0, a line each.
    const CommandResult again = split_run("install " + shell_quote(set.a.path()) + " " + shell_quote(set.c.path()) +
                                              " " + shell_quote(set.host) + " --pause-ms 0 --no-verify",
                                          err);
    EXPECT_EQ(again.status, 0) << again.output << err;
    EXPECT_EQ(lines_of(again.output).size(), 2u) << again.output;
}

TEST(TavfsInstallCards, BatchesThatCannotStartAreRefusedBeforeAnyCardIsTouched)
{
    CardSet set;
    const std::vector<uint8_t> before = set.a.snapshot();
    // Seventeen that are there (a device that is not is refused before).
    std::string seventeen;
    // Sixteen empty files and card a make 17 devices, one over the limit. Card a is among them so
    // that its snapshot can show a write.
    for (int i = 0; i < 16; i++) {
        const std::string other = set.a.dir() + "/card" + std::to_string(i) + ".img";
        write_host_file(other, {});
        seventeen += shell_quote(other) + " ";
    }
    seventeen += shell_quote(set.a.path()) + " ";
    // Status 2 is expected for arguments that contradict each other, 1 for the other refusals. In
    // the last case .gone follows the quoted host path directly, so the shell joins both into one
    // word naming a file that was never written.
    const struct Case {
        std::string args;
        int status;
        std::string says;
    } cases[] = {
        {"install " + seventeen + shell_quote(set.host), 1, "17 cards were chosen, but at most 16"},
        {"install --all-cards " + shell_quote(set.a.path()) + " " + shell_quote(set.host), 2, "only HOSTFILE"},
        // A mistyped device: the whole batch, not that card alone.
        {"install " + shell_quote(set.a.path()) + " " + shell_quote(set.a.dir() + "/typo.img") + " " +
             shell_quote(set.host),
         1, "tavfs install: no disk or card image at " + set.a.dir() + "/typo.img: "},
        {"install " + shell_quote(set.a.path()) + " " + shell_quote(set.b.path()) + " " + shell_quote(set.host) +
             ".gone --pause-ms 0",
         1, "2 cards installed"},
    };
    for (const Case &c : cases) {
        std::string err;
        const CommandResult r = split_run(c.args, err);
        EXPECT_EQ(r.status, c.status) << c.args << "\n" << r.output << err;
        EXPECT_NE(err.find(c.says), std::string::npos) << err;
        // The snapshot dates from before the loop and the card is not restored between cases, so a
        // change made by one case would fail the later ones too.
        EXPECT_TRUE(set.a.snapshot() == before) << c.args;
    }
}

} // namespace
