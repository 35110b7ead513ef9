// Windows elevation through user account control. Opening a whole physical
// drive needs an administrator's token, so a window started without one
// starts itself again through the shell's "runas" verb (Windows asks the
// user) and waits for that copy; the manifest (holvik.exe.manifest) asks
// for the invoker's token so this first start never prompts by itself.
// There is no helper program: the elevated window opens the disks itself.
#include "gui/command_line.h"
#include "gui/elevation.h"
#include "installer/helper/command_quoting.h"

#include "fs/device/win32_text.h"

#include <wx/translation.h>
#include <windows.h>
#include <shellapi.h>
#include <versionhelpers.h>

bool IsVistaOrLater()
{
    // Version 6.0 brought user account control. The version helpers ask
    // VerifyVersionInfo, which the manifest's compatibility list does not
    // skew for this question.
    return IsWindowsVistaOrGreater();
}

bool HasDiskRights()
{
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token))
        return false;
    TOKEN_ELEVATION elevation{};
    DWORD size = 0;
    const bool read = GetTokenInformation(token, TokenElevation, &elevation, sizeof elevation, &size) != 0;
    CloseHandle(token);
    return read && elevation.TokenIsElevated != 0;
}

std::vector<std::string> HelperLaunchCommand(const std::string &)
{
    return {};
}

bool NeedsElevationFor(const std::vector<std::string> &args, bool hasRights, bool canElevate)
{
    // The design's own start: every start without the option relaunches;
    // "--relaunch-elevated" asks for nothing more here.
    return !HasNoUacRequest(args) && !hasRights && canElevate;
}

std::vector<std::string> ElevatedCommand(const std::string &executable, const std::vector<std::string> &args)
{
    std::vector<std::string> command{executable, NO_UAC_REQUEST_ARG};
    command.insert(command.end(), args.begin(), args.end());
    return command;
}

bool RunToEnd(const std::vector<std::string> &command)
{
    if (command.empty())
        return false;
    const std::wstring file = win32_wide(command[0].c_str());
    // The new process splits one command line again: each argument is
    // quoted on its own, so one with a blank stays one.
    const std::wstring parameters =
        win32_wide(join_command_arguments(std::vector<std::string>(command.begin() + 1, command.end())).c_str());
    if (file.empty())
        return false;

    SHELLEXECUTEINFOW info{};
    info.cbSize = sizeof info;
    info.fMask = SEE_MASK_NOCLOSEPROCESS | SEE_MASK_NOASYNC;
    info.lpVerb = L"runas";
    info.lpFile = file.c_str();
    info.lpParameters = parameters.c_str();
    info.nShow = SW_SHOWNORMAL;
    // A refused prompt fails here (ERROR_CANCELLED).
    if (!ShellExecuteExW(&info))
        return false;
    if (!info.hProcess)
        return false;
    DWORD exitCode = 1;
    const bool ended = WaitForSingleObject(info.hProcess, INFINITE) == WAIT_OBJECT_0 &&
                       GetExitCodeProcess(info.hProcess, &exitCode) != 0;
    CloseHandle(info.hProcess);
    return ended && exitCode == 0;
}

bool DiskNeedsRights(const std::string &device)
{
    if (HasDiskRights())
        return false;
    // Only the system's device names (\\.\PhysicalDriveN); an image file
    // that cannot be opened is not a question of rights.
    if (device.compare(0, 4, "\\\\.\\") != 0 && device.compare(0, 4, "\\\\?\\") != 0)
        return false;
    const std::wstring path = win32_wide(device.c_str());
    if (path.empty())
        return false;
    HANDLE handle = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                OPEN_EXISTING, 0, nullptr);
    if (handle != INVALID_HANDLE_VALUE) {
        CloseHandle(handle);
        return false;
    }
    return GetLastError() == ERROR_ACCESS_DENIED;
}

const char *DiskRightsNote()
{
    return wxTRANSLATE("Physical disks are not listed: opening them needs administrator rights.");
}
