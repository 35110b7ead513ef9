// tavfs with names in any language, under a UTF-8 locale as a shell gives
// them: what mcopy wrote lists in `tavfs ls` as mdir shows it and `tavfs
// get` by that name gives its bytes; what tavfs puts, renames and removes,
// mdir lists and mtype reads, and fsck.fat finds clean; a name that is not
// UTF-8, or is too long, is refused in a sentence before the volume is
// touched.
#include "support/file_bytes.h"
#include "support/image.h"
#include "support/peers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

const std::string UTF8_LOCALE = "LC_ALL=C.UTF-8 ";

std::string tavfs_utf8(const std::string &args) { return UTF8_LOCALE + TAVFS_PATH + " " + args; }

const char *const GERMAN_NAME = "Gr\xC3\xBC\xC3\x9F" "e aus K\xC3\xB6ln.txt";                         // Grüße aus Köln.txt
const char *const JAPANESE = "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E.txt";                           // 日本語.txt
const char *const GREEK = "\xCE\x95\xCE\xBB\xCE\xBB\xCE\xB7\xCE\xBD\xCE\xB9\xCE\xBA\xCE\xAC.txt";   // Ελληνικά.txt
const char *const CYRILLIC = "\xD0\x9A\xD0\xB8\xD1\x80\xD0\xB8\xD0\xBB\xD0\xBB\xD0\xB8\xD1\x86\xD0\xB0.txt"; // Кириллица.txt

// The root's names as `mdir -b` prints them, without "::/".
std::vector<std::string> mdir_names(const std::string &q)
{
    std::vector<std::string> names;
    for (std::string line : lines_of(run_command(UTF8_LOCALE + "mdir -b -i " + q + " ::/").output))
        if (line.rfind("::/", 0) == 0)
            names.push_back(line.substr(3));
    return names;
}

TEST(LanguageNames, TavfsListsAndGetsWhatMcopyWrote)
{
    TempImage img(33ull << 20, "fat.img");
    const std::string q = shell_quote(img.path());
    ASSERT_EQ(run_command("mkfs.fat -F 32 -s 1 " + q).status, 0);
    const char *const names[] = {GERMAN_NAME, JAPANESE, GREEK, CYRILLIC, "\xC3\x96lfeld.TXT"};
    for (size_t i = 0; i < std::size(names); i++) {
        const std::string host = img.dir() + "/host" + std::to_string(i);
        write_host_file(host, pattern_bytes(500 + uint32_t(i) * 300, uint32_t(i) + 1));
        const CommandResult cp =
            run_command(UTF8_LOCALE + "mcopy -i " + q + " " + shell_quote(host) + " " + shell_quote(std::string("::/") + names[i]));
        ASSERT_EQ(cp.status, 0) << names[i] << ": " << cp.output;
    }
    const CommandResult ls = run_command(tavfs_utf8("ls " + q));
    ASSERT_EQ(ls.status, 0) << ls.output;
    EXPECT_EQ(lines_of(ls.output), mdir_names(q));
    EXPECT_EQ(lines_of(ls.output), std::vector<std::string>(std::begin(names), std::end(names)));
    const std::string out = img.dir() + "/got";
    for (size_t i = 0; i < std::size(names); i++) {
        const CommandResult get = run_command(tavfs_utf8("get " + q + " " + shell_quote(names[i]) + " " + shell_quote(out)));
        EXPECT_EQ(get.status, 0) << names[i] << ": " << get.output;
        EXPECT_TRUE(read_host_file(out) == read_host_file(img.dir() + "/host" + std::to_string(i))) << names[i];
    }
    // tavfs finds names whatever their case: the small letters of the German.
    const CommandResult any_case =
        run_command(tavfs_utf8("get " + q + " " + shell_quote("gr\xC3\xBC\xC3\x9F" "e aus k\xC3\xB6ln.txt") + " " + shell_quote(out)));
    EXPECT_EQ(any_case.status, 0) << any_case.output;
    EXPECT_TRUE(read_host_file(out) == read_host_file(img.dir() + "/host0"));
}

TEST(LanguageNames, MtoolsReadsWhatTavfsPutRenamedAndRemoved)
{
    TempImage img(64ull << 20, "own.img");
    const std::string q = shell_quote(img.path());
    ASSERT_EQ(run_command(tavfs_utf8("format " + q + " --cluster-sectors 1")).status, 0);
    const std::string host = img.dir() + "/host", host2 = img.dir() + "/host2";
    write_host_file(host, pattern_bytes(70000, 7));
    write_host_file(host2, pattern_bytes(900, 8));
    const std::vector<std::string> steps = {
        "put " + q + " " + shell_quote(host) + " " + shell_quote(GERMAN_NAME),
        "put " + q + " " + shell_quote(host2) + " " + shell_quote(JAPANESE),
        "put " + q + " " + shell_quote(host2) + " " + shell_quote(CYRILLIC),
        "mv " + q + " " + shell_quote(JAPANESE) + " " + shell_quote(GREEK),
        // Removed by its other case, as tavfs finds names.
        "rm " + q + " " + shell_quote("\xD0\x9A\xD0\x98\xD0\xA0\xD0\x98\xD0\x9B\xD0\x9B\xD0\x98\xD0\xA6\xD0\x90.TXT"),
    };
    for (const std::string &step : steps) {
        const CommandResult r = run_command(tavfs_utf8(step));
        ASSERT_EQ(r.status, 0) << step << ": " << r.output;
    }
    std::vector<std::string> listed = mdir_names(q);
    std::sort(listed.begin(), listed.end());
    std::vector<std::string> expected = {GERMAN_NAME, GREEK};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(listed, expected);
    const std::string out = img.dir() + "/typed";
    for (const auto &[name, source] : {std::pair<const char *, std::string>{GERMAN_NAME, host}, {GREEK, host2}}) {
        const CommandResult type =
            run_command(UTF8_LOCALE + "mtype -i " + q + " " + shell_quote(std::string("::/") + name) + " > " + shell_quote(out));
        ASSERT_EQ(type.status, 0) << name << ": " << type.output;
        EXPECT_TRUE(read_host_file(out) == read_host_file(source)) << name;
    }
    const CommandResult fsck = run_command("fsck.fat -n " + q);
    EXPECT_EQ(fsck_fat_faults(fsck.output), "") << fsck.output;
    const CommandResult check = run_command(tavfs_utf8("check " + q));
    EXPECT_EQ(check.status, 0) << check.output;
}

// The name Grüße.txt in Latin-1 bytes, as a shell under a Latin-1 locale
// passes it: 0xFC at position 2 starts no UTF-8 character.
const std::string LATIN1_NAME = "Gr\xFC\xDF" "e.txt";

struct Refusal {
    const char *args; // IMG, HOST and NAME replaced
    const char *command;
};

void PrintTo(const Refusal &r, std::ostream *os) { *os << "tavfs " << r.args; }

const Refusal REFUSALS[] = {
    {"put IMG HOST NAME", "put"},      {"get IMG NAME HOST", "get"},   {"ls IMG NAME", "ls"},
    {"rm IMG NAME", "rm"},             {"mkdir IMG NAME", "mkdir"},    {"mv IMG kept.txt NAME", "mv"},
    {"cp IMG kept.txt NAME", "cp"},    {"truncate IMG NAME 0", "truncate"},
};

// Runs the command with NAME standing for name and expects it refused
// before the volume is touched; what tavfs said.
std::string refusal(const Refusal &refused, const std::string &name)
{
    TempImage img(64ull << 20, "own.img");
    const std::string q = shell_quote(img.path());
    const std::string host = img.dir() + "/host";
    write_host_file(host, pattern_bytes(100, 3));
    EXPECT_EQ(run_command(tavfs_utf8("format " + q)).status, 0);
    EXPECT_EQ(run_command(tavfs_utf8("put " + q + " " + shell_quote(host) + " kept.txt")).status, 0);
    const std::string before = run_command("md5sum " + q).output;

    std::string args = refused.args;
    for (const auto &[key, value] : {std::pair<std::string, std::string>{"IMG", q}, {"HOST", shell_quote(host)},
                                     {"NAME", shell_quote(name)}})
        for (size_t at; (at = args.find(key)) != std::string::npos;)
            args.replace(at, key.size(), value);
    const CommandResult r = run_command(tavfs_utf8(args));
    EXPECT_EQ(r.status, 1) << r.output;
    EXPECT_EQ(run_command("md5sum " + q).output, before);
    return r.output;
}

class Unnameable : public ::testing::TestWithParam<Refusal> {};

TEST_P(Unnameable, NotUtf8IsRefusedInASentenceAndTheVolumeStaysAsItWas)
{
    EXPECT_EQ(refusal(GetParam(), LATIN1_NAME),
              std::string("tavfs ") + GetParam().command +
                  ": \"Gr\\xFC\\xDFe.txt\" is not a valid file name: it is not UTF-8 text (byte 0xFC at "
                  "position 2); give the name in UTF-8\n");
}

// 91 Cyrillic letters: 91 UTF-16 units in 182 bytes. The component is
// named, not the path that holds it.
TEST_P(Unnameable, TooLongIsRefusedWithTheLimitAndTheVolumeStaysAsItWas)
{
    std::string zhe;
    for (int i = 0; i < 91; i++)
        zhe += "\xD0\xB6";
    EXPECT_EQ(refusal(GetParam(), "sub/" + zhe),
              std::string("tavfs ") + GetParam().command + ": \"" + zhe +
                  "\" is not a valid file name: it is 91 characters (UTF-16 units) long, and a name may be at most 90 "
                  "characters long; choose a shorter name\n");
}

INSTANTIATE_TEST_SUITE_P(Commands, Unnameable, ::testing::ValuesIn(REFUSALS),
                         [](const auto &info) { return std::string(info.param.command); });

} // namespace
