#include "fs/device/host_io.h"

#include "fs/device/win32_text.h"

#include <cstdlib>
#include <cstring>
#include <io.h>
#include <windows.h>
#include <shellapi.h>

FILE *host_fopen(const char *path, const char *mode)
{
    if (!path || !mode)
        return nullptr;
    std::string binary = mode;
    if (binary.find('b') == std::string::npos)
        binary += 'b';
    const std::wstring wide = win32_wide(path);
    if (wide.empty())
        return nullptr;
    return _wfopen(wide.c_str(), win32_wide(binary.c_str()).c_str());
}

bool host_file_size(FILE *file, uint64_t *size)
{
    if (!file)
        return false;
    const __int64 n = _filelengthi64(_fileno(file));
    if (n < 0)
        return false;
    *size = uint64_t(n);
    return true;
}

bool host_file_stamp_of(FILE *file, host_file_stamp *stamp)
{
    if (!file)
        return false;
    const HANDLE handle = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(file)));
    BY_HANDLE_FILE_INFORMATION info;
    FILE_BASIC_INFO basic;
    if (handle == INVALID_HANDLE_VALUE || !GetFileInformationByHandle(handle, &info) ||
        !GetFileInformationByHandleEx(handle, FileBasicInfo, &basic, sizeof basic))
        return false;
    const auto joined = [](DWORD high, DWORD low) { return (uint64_t(high) << 32) | low; };
    stamp->size = joined(info.nFileSizeHigh, info.nFileSizeLow);
    // 100-ns units are finer than any test needs; kept as they are.
    stamp->modified_ns = joined(info.ftLastWriteTime.dwHighDateTime, info.ftLastWriteTime.dwLowDateTime);
    stamp->changed_ns = uint64_t(basic.ChangeTime.QuadPart);
    stamp->volume = info.dwVolumeSerialNumber;
    stamp->file_id = joined(info.nFileIndexHigh, info.nFileIndexLow);
    return true;
}

bool host_file_read_at(FILE *file, void *buffer, size_t length, uint64_t pos, size_t *got)
{
    *got = 0;
    if (!file)
        return false;
    const HANDLE handle = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(file)));
    if (handle == INVALID_HANDLE_VALUE)
        return false;
    while (*got < length) {
        // The offset travels with the call, so threads sharing the handle
        // do not move each other's reads.
        OVERLAPPED at = {};
        const uint64_t where = pos + *got;
        at.Offset = DWORD(where);
        at.OffsetHigh = DWORD(where >> 32);
        const size_t left = length - *got;
        const DWORD want = left > 0x40000000u ? 0x40000000u : DWORD(left);
        DWORD n = 0;
        if (!ReadFile(handle, static_cast<char *>(buffer) + *got, want, &n, &at))
            return GetLastError() == ERROR_HANDLE_EOF;
        if (n == 0)
            break;
        *got += n;
    }
    return true;
}

std::vector<std::string> host_arguments(int argc, char **argv)
{
    // argv holds the ANSI code page's rendering; the wide command line is
    // what the user typed.
    int count = 0;
    wchar_t **wide = CommandLineToArgvW(GetCommandLineW(), &count);
    std::vector<std::string> args;
    if (wide && count == argc) {
        for (int i = 0; i < count; i++)
            args.push_back(win32_utf8(wide[i]));
    } else {
        args.assign(argv, argv + (argc > 0 ? argc : 0));
    }
    LocalFree(wide);
    return args;
}

namespace {

UINT console_cp_before = 0;

void restore_console_cp() { SetConsoleOutputCP(console_cp_before); }

DWORD error_mode_before = 0;

void restore_error_mode() { SetConsoleMode(GetStdHandle(STD_ERROR_HANDLE), error_mode_before); }

} // namespace

void host_console_utf8()
{
    // The console outlives the program: its code page goes back at exit,
    // so the shell that started it shows its own text as before.
    const UINT before = GetConsoleOutputCP();
    if (before == 0 || before == CP_UTF8 || !SetConsoleOutputCP(CP_UTF8))
        return; // no console, or one that takes UTF-8 already
    console_cp_before = before;
    atexit(restore_console_cp);
}

bool host_console_redraws()
{
    // Like the code page, the console's mode goes back at exit.
    const HANDLE error = GetStdHandle(STD_ERROR_HANDLE);
    DWORD mode = 0;
    if (error == INVALID_HANDLE_VALUE || !GetConsoleMode(error, &mode))
        return false; // not a console: a file or a pipe
    if (mode & ENABLE_VIRTUAL_TERMINAL_PROCESSING)
        return true;
    if (!SetConsoleMode(error, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING))
        return false; // a console too old for escape sequences
    error_mode_before = mode;
    atexit(restore_error_mode);
    return true;
}

bool host_path_exists(const std::string &path)
{
    // The C library's stat (and std::filesystem over it) finds no disk of
    // the device namespace: a handle that may neither read nor write is
    // asked for instead, which needs no rights and takes folders too.
    const std::wstring wide = win32_wide(path.c_str());
    if (wide.empty())
        return false;
    const HANDLE h = CreateFileW(wide.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                 OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h != INVALID_HANDLE_VALUE) {
        CloseHandle(h);
        return true;
    }
    switch (GetLastError()) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_NAME:
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_NETPATH:
    case ERROR_BAD_NET_NAME:
        return false;
    default:
        return true; // there, but not to be had now (in use, no rights): opening it says why
    }
}
