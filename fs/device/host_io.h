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
