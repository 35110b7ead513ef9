// Host files named by UTF-8 paths (images, firmware files, files copied in
// and out) and the process's arguments as UTF-8: on Windows the system's
// narrow calls would use the ANSI code page, so the platform layer converts
// at the boundary. Internal to the project's programs and the installer.
#pragma once
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

// fopen of a UTF-8 path; mode as fopen's, always binary (a "b" is added
// where it is missing, so no text-mode translation happens anywhere).
FILE *host_fopen(const char *path, const char *mode);
// Size of an open host file; false when the system cannot tell.
bool host_file_size(FILE *file, uint64_t *size);
// What tells one state of an open host file from another: its length, the
// times of its last change of content and of its record (the record's time
// moves with every write and cannot be set back), and which file it is.
// Two equal stamps mean the file was not written in between.
struct host_file_stamp {
    uint64_t size = 0;
    uint64_t modified_ns = 0;
    uint64_t changed_ns = 0;
    uint64_t volume = 0;
    uint64_t file_id = 0;
    bool operator==(const host_file_stamp &o) const
    {
        return size == o.size && modified_ns == o.modified_ns && changed_ns == o.changed_ns && volume == o.volume &&
               file_id == o.file_id;
    }
    bool operator!=(const host_file_stamp &o) const { return !(*this == o); }
};
bool host_file_stamp_of(FILE *file, host_file_stamp *stamp);
// Reads up to length bytes at byte position pos of an open host file,
// without using or moving the stream's own position, so that several
// threads may read one file at once; *got below length only at its end.
// False when the system reports a failure.
bool host_file_read_at(FILE *file, void *buffer, size_t length, uint64_t pos, size_t *got);
// Creates path as a file of exactly size bytes, sparse where the file system
// allows it: when exclusive, only if nothing is there yet, otherwise an
// existing file is replaced. The size is read back, and a file the system
// did not make that large is removed again and reported. false with why.
bool host_file_create(const std::string &path, uint64_t size, bool exclusive, std::string *why);
// True when something (a file, a disk, a folder) exists at path: false only
// when the system says nothing is there (or path is empty). A path it cannot
// look at (no right to search a folder on the way) counts as there, so that
// opening it says why. Platform file: on Windows the disks of the device
// namespace ("\\.\PHYSICALDRIVE1"), which the C library cannot look at,
// are asked for without any access rights.
bool host_path_exists(const std::string &path);

// The program's arguments as UTF-8, argv[0] first.
std::vector<std::string> host_arguments(int argc, char **argv);

// Makes text the program writes to a console show as UTF-8, as names and
// paths are: on Windows the console's output code page becomes UTF-8 until
// the program exits (output to a file or a pipe keeps its bytes either
// way); elsewhere the terminal takes UTF-8 as it is.
void host_console_utf8();
// True when the standard error stream is a terminal that takes the cursor
// movements of ANSI escape sequences (lines drawn again in place): on
// Windows a console is switched to take them until the program exits.
bool host_console_redraws();
