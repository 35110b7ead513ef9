// Ctrl+C stops tavfs install: sent while three cards are being written,
// every card ends with its old firmware or the new one (mtools as the
// judge), each result line says which, and the exit status says that not
// every card was installed.
#include "support/file_bytes.h"
#include "support/image.h"
#include "support/peers.h"
#include "tools/tavfs_command.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <spawn.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

// Interrupts a running install and compares what each card holds with what its result line claims.
// The cards first get an old firmware, then tavfs is started through posix_spawn, which yields the
// process id to signal and passes on this process's environment. A change in the modification time
// of the last card's image triggers the signal. Output goes to files that are read only after the
// child has ended.
extern char **environ;

namespace {

int64_t modified_ns(const std::string &path)
{
    struct stat st;
    if (stat(path.c_str(), &st) != 0)
        return -1;
    // Nanoseconds make writes within the same second visible: 2 s and 5 ns give 2000000005. The
    // cast comes first so that the product is computed in 64 bits.
    return int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
}

TEST(TavfsInstallStop, CtrlCLeavesEveryCardOldOrNewAsItsLineSays)
{
    TempImage a{0, "a.img"}, b{0, "b.img"}, c{0, "c.img"};
    const TempImage *cards[] = {&a, &b, &c};
    const std::string old_host = a.dir() + "/old.brn", host = a.dir() + "/fw.brn";
    // The new image is 96 MiB, so that writing it takes long enough for the signal to arrive
    // midway. Size and seed both differ from the old one, so the two cannot be confused.
    const std::vector<uint8_t> old_firmware = pattern_bytes(9000, 31), firmware = pattern_bytes(96 << 20, 32);
    write_host_file(old_host, old_firmware);
    write_host_file(host, firmware);
    for (const TempImage *card : cards) {
        CommandResult r = run_command(tavfs("mkcard " + shell_quote(card->path()) + " --size 1G"));
        ASSERT_EQ(r.status, 0) << r.output;
        r = run_command(tavfs("install " + shell_quote(card->path()) + " " + shell_quote(old_host) +
                              " --pause-ms 0 --no-verify"));
        ASSERT_EQ(r.status, 0) << r.output;
    }

    const std::string out = a.dir() + "/out.txt", err = a.dir() + "/err.txt";
    posix_spawn_file_actions_t files;
    posix_spawn_file_actions_init(&files);
    posix_spawn_file_actions_addopen(&files, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&files, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::vector<std::string> args = {TAVFS_PATH, "install", a.path(), b.path(), c.path(), host, "--pause-ms", "0"};
    std::vector<char *> argv;
    // argv points into the strings of args, so args must stay unchanged until the spawn; the list
    // has to end with a null pointer.
    for (std::string &arg : args)
        argv.push_back(&arg[0]);
    argv.push_back(nullptr);
    // Taken before the spawn; read later, it could already include the first write, and the loop
    // might miss it.
    const int64_t before = modified_ns(c.path());
    pid_t child = 0;
    // posix_spawn returns the error number itself, 0 for success. No shell stands in between, so
    // the signal reaches tavfs directly.
    ASSERT_EQ(posix_spawn(&child, TAVFS_PATH, &files, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&files);
    // Ctrl+C once the last card is being written.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // Polls every 2 ms for at most 60 s. After the deadline the signal is sent all the same, and
    // the checks below decide.
    while (modified_ns(c.path()) == before && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    kill(child, SIGINT);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    const std::string output = read_host_file(out), errors = read_host_file(err);

    // WEXITSTATUS further down has a meaning only if the child exited by itself.
    ASSERT_TRUE(WIFEXITED(status)) << "ended by the signal itself\n" << output << errors;
    const std::vector<std::string> lines = lines_of(output);
    ASSERT_EQ(lines.size(), 3u) << output << errors;
    size_t stopped = 0;
    for (size_t i = 0; i < 3; i++) {
        SCOPED_TRACE(cards[i]->path());
        std::string typed_output;
        const std::vector<uint8_t> typed = mtype_bytes(cards[i]->path(), "SYSTEM/KT4410.brn", &typed_output);
        // Any line that does not report an installation must say that the old firmware was kept,
        // so a third outcome fails.
        if (lines[i].rfind(cards[i]->path() + ": installed ", 0) == 0) {
            EXPECT_TRUE(typed == firmware) << typed.size() << " bytes " << typed_output;
        } else {
            EXPECT_NE(lines[i].find("keeps its old firmware"), std::string::npos) << lines[i];
            EXPECT_TRUE(typed == old_firmware) << typed.size() << " bytes " << typed_output;
            stopped++;
        }
        // Whichever firmware a card ended with, its volume must still pass the check.
        const CommandResult checked = run_command(tavfs("check " + shell_quote(cards[i]->path())));
        EXPECT_EQ(checked.status, 0) << checked.output;
    }
    // The last card had only begun when Ctrl+C came.
    EXPECT_GE(stopped, 1u) << output;
    EXPECT_EQ(WEXITSTATUS(status), 1) << output << errors;
    EXPECT_NE(errors.find("Stopping:"), std::string::npos) << errors;
}

} // namespace
