// Start-up: the command line, and whether and how the program relaunches
// itself through pkexec to get the rights to open whole disks.
#include "gui/command_line.h"
#include "gui/elevation.h"

#include <cstdlib>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using Args = std::vector<std::string>;

// The option counts at any position, but only as an exact, case-sensitive match: a value after
// "=", capitals or a single dash make it a different argument.
TEST(NoUacRequest, MatchesTheWholeArgumentAnywhere)
{
    struct Case {
        Args args;
        bool found;
    } cases[] = {
        {{"--no-uac-request"}, true},
        {{"--image", "card.img", "--no-uac-request"}, true},
        {{"a", "--no-uac-request", "b"}, true},
        {{"--no-uac-request=1"}, false},
        {{"--NO-UAC-REQUEST"}, false},
        {{"-no-uac-request"}, false},
        {{}, false},
    };
    for (const Case &c : cases)
        EXPECT_EQ(HasNoUacRequest(c.args), c.found) << testing::PrintToString(c.args);
}

TEST(ImageArguments, EveryImageOptionAddsItsPath)
{
    // The paths come back in command-line order with other options skipped. An option at the end
    // with no path after it adds nothing, and neither does a bare path.
    struct Case {
        Args args;
        Args images;
    } cases[] = {
        {{"--image", "a.img"}, {"a.img"}},
        {{"--image", "a.img", "--no-uac-request", "--image", "with blank.img"}, {"a.img", "with blank.img"}},
        {{"--image"}, {}},
        {{"a.img"}, {}},
    };
    for (const Case &c : cases)
        EXPECT_EQ(ImagePaths(c.args), c.images) << testing::PrintToString(c.args);
}

TEST(ImageArguments, HelperImagesReachTheHelperAsAbsolutePaths)
{
    // The two options are read apart: "a.img" belongs to the window's list, and the last option
    // has no path to add.
    EXPECT_EQ(HelperImagePaths({"--image", "a.img", "--helper-image", "b.img", "--helper-image"}), Args{"b.img"});
    EXPECT_EQ(ImagePaths({"--helper-image", "b.img"}), Args{});
    char cwd[4096];
    // A relative path is resolved against this process's current directory, so the expected value
    // is built from it. A path that is already absolute passes unchanged.
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    EXPECT_EQ(WithHelperImages({"pkexec", "/usr/libexec/holvik/holvik-helper"}, {"card 1.img", "/srv/card2.img"}),
              (Args{"pkexec", "/usr/libexec/holvik/holvik-helper", "--image", std::string(cwd) + "/card 1.img",
                    "--image", "/srv/card2.img"}));
    EXPECT_EQ(WithHelperImages({"pkexec", "/h"}, {}), (Args{"pkexec", "/h"}));
}

// The whole window relaunches as root only when asked to: by default it
// stays the user's and the helper program opens the disks.
TEST(Elevation, RelaunchesOnlyWhenAskedWithoutRightsAndWithAWayToAsk)
{
    // A relaunch needs all of these at once: the exact option, no rights yet, a way to ask for
    // them, and no --no-uac-request, which wins over the request.
    struct Case {
        Args args;
        bool hasRights, canElevate, relaunch;
    } cases[] = {
        {{}, false, true, false},
        {{"--image", "x"}, false, true, false},
        {{"--relaunch-elevated"}, false, true, true},
        {{"--image", "x", "--relaunch-elevated"}, false, true, true},
        {{"--relaunch-elevated", "--no-uac-request"}, false, true, false},
        {{"--relaunch-elevated=1"}, false, true, false},
        {{"--relaunch-elevated"}, true, true, false},
        {{"--relaunch-elevated"}, false, false, false},
    };
    for (const Case &c : cases)
        EXPECT_EQ(NeedsElevationFor(c.args, c.hasRights, c.canElevate), c.relaunch)
            << testing::PrintToString(c.args) << " rights " << c.hasRights << " pkexec " << c.canElevate;
}

TEST(Elevation, RelaunchCommandKeepsEveryArgumentWhole)
{
    // The added --no-uac-request goes ahead of the caller's arguments. By the table above it rules
    // out a further relaunch, so the elevated program cannot start itself again.
    EXPECT_EQ(ElevatedCommand("/opt/holvik/holvik", {"a", "b c", "--image", "/tmp/my card.img"}),
              (Args{"pkexec", "/opt/holvik/holvik", "--no-uac-request", "a", "b c", "--image", "/tmp/my card.img"}));
    EXPECT_EQ(ElevatedCommand("/usr/bin/holvik", {}), (Args{"pkexec", "/usr/bin/holvik", "--no-uac-request"}));
}

TEST(Elevation, RunToEndReportsWhetherTheCommandSucceeded)
{
    // In the fourth row the second "sh" becomes $0, so "b c" is $1 and $# is 1; a command split at
    // blanks would give $# 2 and fail.
    struct Case {
        Args command;
        bool succeeded;
    } cases[] = {
        {{"true"}, true},
        {{"false"}, false},
        {{"sh", "-c", "exit 126"}, false}, // pkexec's answer to a refused prompt
        {{"sh", "-c", "test \"$1\" = 'b c' && test $# = 1", "sh", "b c"}, true},
        {{"holvik-no-such-program"}, false},
        {{}, false},
    };
    for (const Case &c : cases)
        EXPECT_EQ(RunToEnd(c.command), c.succeeded) << testing::PrintToString(c.command);
}

// Only a denial for want of rights counts; a missing or non-disk path never.
TEST(Elevation, DiskNeedsRightsOnlyForADeniedBlockDevice)
{
    EXPECT_FALSE(DiskNeedsRights("/nonexistent/disk"));
    EXPECT_FALSE(DiskNeedsRights("/dev/null")); // a character device
    // A block device node this process may not open: made as root, checked
    // by a child that gave its rights away.
    if (geteuid() != 0)
        GTEST_SKIP() << "making a device node needs root";
    char dir[] = "/tmp/holvik-dev-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    // mkdtemp makes the directory with mode 0700. Without search permission the child would be
    // stopped at the directory and never reach the node's own 0600.
    ASSERT_EQ(chmod(dir, 0755), 0);
    const std::string node = std::string(dir) + "/disk";
    if (mknod(node.c_str(), S_IFBLK | 0600, makedev(7, 200)) != 0) {
        rmdir(dir);
        GTEST_SKIP() << "device nodes cannot be made here";
    }
    EXPECT_FALSE(DiskNeedsRights(node)) << "root has the rights";
    // Rights given away by setuid cannot be taken back, so a child drops them and the parent stays
    // root for the clean-up.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The group goes first, since after setuid the process may no longer change it. A failed
        // drop ends as exit status 1.
        const bool ok = setgid(65534) == 0 && setuid(65534) == 0 && DiskNeedsRights(node);
        // _exit keeps the child from running on into the remaining tests and from flushing output
        // buffers copied from the parent.
        _exit(ok ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "a user without rights was not told";
    // The node goes first because rmdir removes only an empty directory.
    unlink(node.c_str());
    rmdir(dir);
}

} // namespace
