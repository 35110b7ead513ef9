/*
 * Works on the descriptor beneath a stdio stream, or on a path through stat, and keeps no state
 * between calls. Sizes, stamps and positioned reads bypass the stream's buffer, so bytes written
 * but not yet flushed don't show in them.
 */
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

bool host_file_stamp_of(FILE *file, host_file_stamp *stamp)
{
    struct stat st;
    if (!file || fstat(fileno(file), &st) != 0)
        return false;
    stamp->size = uint64_t(st.st_size);
    // Widened to 64 bits before multiplying: 2 s and 5 ns give 2000000005.
    stamp->modified_ns = uint64_t(st.st_mtim.tv_sec) * 1000000000u + uint64_t(st.st_mtim.tv_nsec);
    stamp->changed_ns = uint64_t(st.st_ctim.tv_sec) * 1000000000u + uint64_t(st.st_ctim.tv_nsec);
    stamp->volume = uint64_t(st.st_dev);
    stamp->file_id = uint64_t(st.st_ino);
    return true;
}

bool host_file_read_at(FILE *file, void *buffer, size_t length, uint64_t pos, size_t *got)
{
    *got = 0;
    if (!file)
        return false;
    const int fd = fileno(file);
    // pread may deliver less than asked: with length 100 and 60 bytes read, the next pass asks for
    // 40 at pos + 60.
    while (*got < length) {
        const ssize_t n = pread(fd, static_cast<char *>(buffer) + *got, length - *got, off_t(pos + *got));
        // A signal came before any byte was read, so the same piece is asked for again.
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return false;
        // End of file counts as success; the caller sees it from *got being below length.
        if (n == 0)
            break;
        *got += size_t(n);
    }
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
