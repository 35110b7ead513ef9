// Bytes in and out of files for tests: host files read and written whole,
// and files on a mounted volume written from a pattern, read back whole, or
// fed to fs_put from memory.
#pragma once
#include "fs/fs.h"

#include <cstdint>
#include <string>
#include <vector>

void write_host_file(const std::string &path, const std::vector<uint8_t> &bytes);
std::string read_host_file(const std::string &path);

// Opens path with mode, writes length pattern bytes of seed, closes; the
// first failure is returned.
fs_result write_file(fs_volume *vol, const char *path, uint32_t length, uint32_t seed,
                     uint32_t mode = FS_OPEN_CREATE);

// Every byte of the file, read through a read-only handle.
std::vector<uint8_t> read_whole(fs_volume *vol, const char *path);

// Content for fs_put from memory; with fail_at, a source that fails once it
// gave that many bytes.
struct MemorySource {
    std::vector<uint8_t> data;
    int64_t fail_at = -1;
    size_t at = 0;
    static fs_result read(void *context, void *buffer, uint32_t length, uint32_t *got);
};
