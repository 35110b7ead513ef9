#include "fs/device/host_io.h"

#include <cerrno>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

FILE *host_fopen(const char *path, const char *mode)
{
    return path && mode ? fopen(path, mode) : nullptr;
}

bool host_file_size(FILE *file, uint64_t *size)
{
    struct stat st;
    if (!file || fstat(fileno(file), &st) != 0)
        return false;
    *size = uint64_t(st.st_size);
    return true;
}

std::vector<std::string> host_arguments(int argc, char **argv)
{
    return std::vector<std::string>(argv, argv + (argc > 0 ? argc : 0));
}

void host_console_utf8() {}

bool host_console_redraws() { return isatty(STDERR_FILENO) == 1; }

bool host_path_exists(const std::string &path)
{
    struct stat st;
    if (stat(path.c_str(), &st) == 0)
        return true;
    // ENOTDIR: a file where the path needs a folder; nothing is there either.
    return errno != ENOENT && errno != ENOTDIR;
}
