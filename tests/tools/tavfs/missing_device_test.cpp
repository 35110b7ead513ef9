// A device or image path with nothing at it, given to any tavfs command that
// takes one: refused at once by name, in English and German, with the
// sentence of NO_SUCH_DEVICE, exit status 1, no attempt, no pause, nothing
// made at the path and no card of the command written (a batch naming one
// is refused whole). A card there when the command begins and gone during
// it stays "pulled out": tests/installer/cards/missing_device_test.cpp.
#include "support/file_bytes.h"
#include "support/image.h"
#include "support/peers.h"
#include "support/test_names.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace {

const char *const ENGLISH = "There is no disk or card image at this path. Check the name of the disk or image file.";
const char *const GERMAN_SENTENCE = "Unter diesem Pfad gibt es keinen Datenträger und kein Kartenabbild. Prüfen Sie den Namen "
                           "des Datenträgers oder der Abbilddatei.";

struct TavfsRun {
    int status;
    std::string out, err;
};

// tavfs with environment settings before it; standard output and error apart.
TavfsRun run_tavfs(const std::string &args, const std::string &environment = "")
{
    TempImage errors(0, "stderr.txt");
    const CommandResult r = run_command("sh -c " + shell_quote(environment + TAVFS_PATH + " " + args + " 2>" +
                                                               shell_quote(errors.path())));
    return {r.status, r.output, read_host_file(errors.path())};
}

// The refusal of one path, as tavfs writes it.
std::string refusal(const std::string &command, const std::string &path, bool german)
{
    const std::string line = german ? "kein Datenträger und kein Kartenabbild unter " : "no disk or card image at ";
    return "tavfs " + command + ": " + line + path + ": " + (german ? GERMAN_SENTENCE : ENGLISH) + "\n";
}

// A card, a host file, and two paths with nothing at them (the second in a
// folder that is not there either).
struct Paths : ::testing::Test {
    TempImage card{0, "card.img"};
    std::string host = card.dir() + "/fw.brn";
    std::string missing = card.dir() + "/nothere.img";
    std::string missing_deep = card.dir() + "/no/such/folder/card.img";
    void SetUp() override
    {
        write_host_file(host, pattern_bytes(7000, 12));
        const CommandResult made =
            run_command(std::string(TAVFS_PATH) + " mkcard " + shell_quote(card.path()) + " --size 40M");
        ASSERT_EQ(made.status, 0) << made.output;
    }
    // Replaces MISSING, DEEP, CARD and HOST in a command template.
    std::string fill(std::string s) const
    {
        for (const auto &[key, value] : std::vector<std::pair<std::string, std::string>>{
                 {"MISSING", shell_quote(missing)}, {"DEEP", shell_quote(missing_deep)},
                 {"CARD", shell_quote(card.path())}, {"HOST", shell_quote(host)}})
            for (size_t at; (at = s.find(key)) != std::string::npos;)
                s.replace(at, key.size(), value);
        return s;
    }
};

struct MissingCase {
    const char *args; // MISSING or DEEP is the path refused
    bool deep;
};

void PrintTo(const MissingCase &c, std::ostream *os) { *os << "tavfs " << c.args; }

// Every command that takes a device, each way it can be given one. install
// keeps its default pause of 3 s after every attempt: a refusal makes none.
const MissingCase CASES[] = {
    {"info MISSING", false},
    {"info MISSING --readonly", false},
    {"ls MISSING", false},
    {"ls MISSING SYSTEM -l --start-sector 2048", false},
    {"get MISSING SYSTEM/KT4410.brn -", false},
    {"put MISSING HOST fw.bin", false},
    {"put MISSING HOST fw.bin --preformatted", false},
    {"rm MISSING a.bin", false},
    {"mkdir MISSING folder", false},
    {"mv MISSING a.bin b.bin", false},
    {"cp MISSING a.bin b.bin", false},
    {"truncate MISSING a.bin 10", false},
    {"status MISSING", false},
    {"install MISSING HOST", false},
    {"install DEEP HOST --second", true},
    {"install MISSING HOST --no-verify --pause-ms 3000", false},
    // Several cards: the whole batch is refused before any card is written.
    {"install CARD MISSING HOST", false},
    {"install MISSING CARD HOST --pause-ms 3000", false},
    {"uninstall MISSING", false},
    {"uninstall DEEP", true},
    {"check MISSING", false},
    {"check MISSING --repair", false},
    {"disks MISSING", false},
    {"disks CARD MISSING", false},
};

class MissingDevice : public Paths, public ::testing::WithParamInterface<MissingCase> {};

TEST_P(MissingDevice, IsRefusedAtOnceByName)
{
    const MissingCase &c = GetParam();
    const std::string args = fill(c.args);
    const std::string command = std::string(c.args).substr(0, std::string(c.args).find(' '));
    const std::string path = c.deep ? missing_deep : missing;
    const std::vector<uint8_t> card_before = card.snapshot();
    for (const bool german : {false, true}) {
        SCOPED_TRACE(german ? "German" : "English");
        const TavfsRun r = run_tavfs(args, german ? "LANGUAGE=de LANG=C.UTF-8 " : "");
        EXPECT_EQ(r.status, 1) << r.err;
        // One line: no attempt's diagnostics, no second attempt, no pause.
        EXPECT_EQ(r.err, refusal(command, path, german));
        EXPECT_EQ(r.err.find("attempt"), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find("ERROR"), std::string::npos) << r.err;
        EXPECT_EQ(r.out, "") << "no result line, no card of a batch installed";
        EXPECT_FALSE(std::filesystem::exists(path)) << "made at the path";
        EXPECT_TRUE(card.snapshot() == card_before) << "the card was written";
    }
}

INSTANTIATE_TEST_SUITE_P(Commands, MissingDevice, ::testing::ValuesIn(CASES), [](const auto &info) {
    return std::to_string(info.index) + "_" + test_name(info.param.args);
});

// Each missing path of a batch is named, once however often it is given;
// the cards that are there are left alone.
TEST_F(Paths, ABatchNamesEveryMissingPathOnce)
{
    const std::vector<uint8_t> card_before = card.snapshot();
    const TavfsRun r = run_tavfs(fill("install MISSING CARD DEEP MISSING HOST"));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, refusal("install", missing, false) + refusal("install", missing_deep, false));
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(card.snapshot() == card_before);
}

// Usage errors come before the refusal and stay usage errors; the host
// file is no device.
TEST_F(Paths, UsageErrorsComeFirst)
{
    TavfsRun r = run_tavfs(fill("ls MISSING a b"));
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_NE(r.err.find("too many arguments"), std::string::npos) << r.err;
    r = run_tavfs(fill("install MISSING HOST --bogus"));
    EXPECT_EQ(r.status, 2) << r.err;
    // HOSTFILE is no device: a missing one is the install's to report.
    r = run_tavfs(fill("install CARD MISSING --pause-ms 0"));
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(r.err.find("no disk or card image"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("The firmware file does not exist."), std::string::npos) << r.err;
}

// format makes a missing image when given its size and says so otherwise,
// as mkcard makes its image: neither is refused as a missing device.
TEST_F(Paths, FormatAndMkcardMakeTheirImage)
{
    TavfsRun r = run_tavfs(fill("format MISSING"));
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(r.err, "tavfs format: " + missing + " does not exist (give --sectors to create it)\n");
    EXPECT_FALSE(std::filesystem::exists(missing));
    r = run_tavfs(fill("format MISSING --sectors 140000"));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(std::filesystem::exists(missing));
    const std::string made = card.dir() + "/made.img";
    r = run_tavfs("mkcard " + shell_quote(made) + " --size 40M");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(std::filesystem::exists(made));
}

} // namespace
