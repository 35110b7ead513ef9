// Linux elevation through pkexec. pkexec clears the environment; the polkit
// action's allow_gui annotation keeps DISPLAY and XAUTHORITY, which is what
// the elevated window needs to reach the user's display.
#include "gui/command_line.h"
#include "gui/elevation.h"

#include <wx/translation.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace {

constexpr const char *PKEXEC = "pkexec";

bool ExecutableOnPath(const char *name)
{
    const char *path = getenv("PATH");
    std::string dirs = path ? path : "";
    size_t start = 0;
    while (start <= dirs.size()) {
        size_t end = dirs.find(':', start);
        if (end == std::string::npos)
            end = dirs.size();
        const std::string dir = end > start ? dirs.substr(start, end - start) : ".";
        if (access((dir + "/" + name).c_str(), X_OK) == 0)
            return true;
        start = end + 1;
    }
    return false;
}

} // namespace

bool IsVistaOrLater()
{
    return ExecutableOnPath(PKEXEC);
}

bool HasDiskRights()
{
    return geteuid() == 0;
}

bool NeedsElevationFor(const std::vector<std::string> &args, bool hasRights, bool canElevate)
{
    return HasRelaunchElevated(args) && !HasNoUacRequest(args) && !hasRights && canElevate;
}

std::vector<std::string> HelperLaunchCommand(const std::string &executable)
{
    if (!IsVistaOrLater() || executable.empty() || executable[0] != '/')
        return {};
    // The installed helper, which the polkit action names; then the build
    // tree's, for a window run where it was built.
    const std::string dir = executable.substr(0, executable.rfind('/'));
    for (const std::string &helper : {std::string(HOLVIK_HELPER_INSTALLED_PATH), dir + "/../tools/holvik-helper"}) {
        char resolved[PATH_MAX];
        if (realpath(helper.c_str(), resolved) && access(resolved, X_OK) == 0)
            return {PKEXEC, resolved};
    }
    return {};
}

std::vector<std::string> ElevatedCommand(const std::string &executable, const std::vector<std::string> &args)
{
    std::vector<std::string> command{PKEXEC, executable, NO_UAC_REQUEST_ARG};
    command.insert(command.end(), args.begin(), args.end());
    return command;
}

bool RunToEnd(const std::vector<std::string> &command)
{
    if (command.empty())
        return false;
    std::vector<char *> argv;
    for (const std::string &arg : command)
        argv.push_back(const_cast<char *>(arg.c_str()));
    argv.push_back(nullptr);
    pid_t pid;
    if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0)
        return false;
    int status = 0;
    while (waitpid(pid, &status, 0) < 0)
        if (errno != EINTR)
            return false;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

bool DiskNeedsRights(const std::string &device)
{
    // Root that still cannot open a disk (a container, a device policy) is
    // not helped by rights.
    if (HasDiskRights())
        return false;
    struct stat st;
    if (stat(device.c_str(), &st) != 0 || !S_ISBLK(st.st_mode))
        return false;
    const int fd = open(device.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        close(fd);
        return false;
    }
    return errno == EACCES || errno == EPERM;
}

const char *DiskRightsNote()
{
    return wxTRANSLATE("Physical disks are not listed: opening them needs root rights.");
}
