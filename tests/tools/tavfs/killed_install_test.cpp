// tavfs install and uninstall killed from outside at each of their device
// writes, with no seam of ours: strace delivers SIGKILL at the process's
// k-th pwrite64. Then, as a user would meet the card: a reading look says
// whether the drive's first sector is missing and that the card keeps a copy
// of it; a repairing write open (tavfs check --repair) finds the volume
// sound; each firmware file reads back whole as it was before or as the
// command makes it, never empty or partial; the first sector is the
// original; and the next install succeeds and leaves it so.
#include "fs/fs.h"
#include "support/file_bytes.h"
#include "support/image.h"
#include "support/peers.h"
#include "support/test_names.h"
#include "tools/tavfs_command.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <set>

namespace {

constexpr uint32_t START = 2048;


const char *const MAIN = "SYSTEM/KT4410.brn";
const char *const SECOND = "SYSTEM/KT4410x.brn";

struct KillCase {
    const char *what;
    std::map<std::string, std::string> before; // card path -> host file installed there first
    std::string install;                        // the host file the command installs; empty: uninstall
    bool second;                                // install as the second image
    std::map<std::string, std::set<std::string>> allowed; // card path -> the states a cut may leave
};

void PrintTo(const KillCase &c, std::ostream *os) { *os << c.what; }

class KilledCommand : public ::testing::TestWithParam<KillCase> {};

TEST_P(KilledCommand, LeavesOldOrNewFirmwareAndTheFirstSectorComesBack)
{
    const KillCase &c = GetParam();
    TempImage img(0, "card.img");
    const std::string q = shell_quote(img.path());
    const std::map<std::string, std::vector<uint8_t>> hosts = {{"OLD", pattern_bytes(150000, 1)},
                                                               {"OLD2", pattern_bytes(90000, 2)},
                                                               {"NEW", pattern_bytes(170000, 3)},
                                                               {"NEW2", pattern_bytes(120000, 4)}};
    for (const auto &[name, bytes] : hosts)
        write_host_file(img.dir() + "/" + name, bytes);
    auto host_path = [&](const std::string &name) { return shell_quote(img.dir() + "/" + name); };
    auto install = [&](const std::string &name, bool second) {
        return tavfs("install " + q + " " + host_path(name) + (second ? " --second" : "") + " --pause-ms 0");
    };
    CommandResult r = run_command(tavfs("mkcard " + q + " --size 64M --placeholders 3 --placeholder-groups 64"));
    ASSERT_EQ(r.status, 0) << r.output;
    for (const auto &[path, host] : c.before) {
        r = run_command(install(host, path == SECOND));
        ASSERT_EQ(r.status, 0) << r.output;
    }
    // A first sector no factory writes, so that only the card's copy brings it back.
    std::vector<uint8_t> first = img.read(0, 512);
    first[440] = 0x4B, first[441] = 0x69, first[442] = 0x6C, first[443] = 0x6C;
    img.write(0, first);
    const std::vector<uint8_t> prepared = img.snapshot();

    const std::string run = c.install.empty() ? tavfs("uninstall " + q) : install(c.install, c.second);
    const std::string trace = img.dir() + "/writes.txt";
    // The sanitizer build's leak check cannot run under ptrace: off for the
    // traced commands only.
    const std::string traced = "ASAN_OPTIONS=detect_leaks=0 strace -f -qq ";
    r = run_command(traced + "-o " + shell_quote(trace) + " -e trace=pwrite64 " + run);
    ASSERT_EQ(r.status, 0) << r.output;
    std::ifstream lines(trace);
    uint64_t writes = 0;
    for (std::string line; std::getline(lines, line);)
        writes += line.find("pwrite64(") != std::string::npos;
    ASSERT_GT(writes, 4u);

    std::map<std::string, std::map<std::string, uint64_t>> seen; // path -> state -> cuts
    uint64_t zero_first = 0;
    for (uint64_t k = 1; k <= writes; k++) {
        SCOPED_TRACE("killed at write " + std::to_string(k) + " of " + std::to_string(writes));
        img.restore(prepared);
        r = run_command(traced + "-o /dev/null -e trace=pwrite64 -e inject=pwrite64:signal=KILL:when=" +
                        std::to_string(k) + " " + run);
        ASSERT_NE(r.status, 0) << "not killed: " << r.output;

        const bool zero = img.read(0, 512) == std::vector<uint8_t>(512, 0);
        zero_first += zero;
        fs_first_sector state;
        ASSERT_EQ(fs_first_sector_state(img.c_path(), START, &state), FS_SUCCESS);
        EXPECT_EQ(state, zero ? FS_FIRST_SECTOR_SAVED : FS_FIRST_SECTOR_PRESENT);

        r = run_command(tavfs("check " + q + " --repair --start-sector 2048"));
        EXPECT_EQ(r.status, 0) << r.output;
        EXPECT_TRUE(img.read(0, 512) == first) << "first sector not the original";
        for (const auto &[path, states] : c.allowed) {
            const std::string out = img.dir() + "/got";
            r = run_command(tavfs("get " + q + " " + path + " " + shell_quote(out) + " --start-sector 2048"));
            std::string got = "absent";
            if (r.status == 0) {
                const std::string bytes = read_host_file(out);
                got = bytes.empty() ? "empty" : "partial";
                for (const auto &[name, host] : hosts)
                    if (bytes == std::string(host.begin(), host.end()))
                        got = name;
            } else {
                EXPECT_NE(r.output.find("FILE_NOT_FOUND"), std::string::npos) << r.output;
            }
            seen[path][got]++;
            EXPECT_TRUE(states.count(got)) << path << " is " << got;
        }
        r = run_command(install("NEW", false));
        EXPECT_EQ(r.status, 0) << r.output;
        EXPECT_TRUE(img.read(0, 512) == first) << "first sector not the original after the next install";
        if (::testing::Test::HasFailure())
            break;
    }
    std::cout << "[          ] " << c.what << ": " << writes << " writes;";
    for (const auto &[path, states] : seen) {
        std::cout << " " << path << ":";
        for (const auto &[state, cuts] : states)
            std::cout << " " << cuts << " " << state;
        std::cout << ";";
    }
    std::cout << " " << zero_first << " cuts left the first sector zero\n";
    // The cuts fall on both sides of the step that makes the change.
    for (const auto &[path, states] : c.allowed)
        EXPECT_EQ(seen[path].size(), states.size()) << path;
    EXPECT_GT(zero_first, 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Commands, KilledCommand,
    ::testing::Values(KillCase{"install over the old image", {{MAIN, "OLD"}}, "NEW", false, {{MAIN, {"OLD", "NEW"}}}},
                      KillCase{"first install", {}, "NEW", false, {{MAIN, {"absent", "NEW"}}}},
                      KillCase{"second image over its old one",
                               {{MAIN, "OLD"}, {SECOND, "OLD2"}},
                               "NEW2",
                               true,
                               {{MAIN, {"OLD"}}, {SECOND, {"OLD2", "NEW2"}}}},
                      KillCase{"uninstall",
                               {{MAIN, "OLD"}, {SECOND, "OLD2"}},
                               "",
                               false,
                               {{MAIN, {"OLD", "absent"}}, {SECOND, {"OLD2", "absent"}}}}),
    [](const auto &info) { return test_name(info.param.what); });

} // namespace
