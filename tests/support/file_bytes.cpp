/*
 * Moves whole contents between memory and files, on the host through streams and on a mounted
 * volume through the fs calls. Volume files are filled from pattern_bytes, so a test can rebuild
 * the expected content from length and seed alone.
 */
#include "file_bytes.h"

#include "image.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>

void write_host_file(const std::string &path, const std::vector<uint8_t> &bytes)
{
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char *>(bytes.data()), std::streamsize(bytes.size()));
}

std::string read_host_file(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

fs_result write_file(fs_volume *vol, const char *path, uint32_t length, uint32_t seed, uint32_t mode)
{
    fs_file f;
    fs_result r = fs_open(vol, path, mode, &f);
    if (r != FS_SUCCESS)
        return r;
    const std::vector<uint8_t> bytes = pattern_bytes(length, seed);
    if (length)
        r = fs_write(&f, bytes.data(), length);
    // Closed even after a failed write, so the handle is not left open; the write's error takes
    // precedence over the close's.
    const fs_result closed = fs_close(&f);
    return r != FS_SUCCESS ? r : closed;
}

std::vector<uint8_t> read_whole(fs_volume *vol, const char *path)
{
    fs_file f;
    const fs_result opened = fs_open(vol, path, FS_OPEN_READONLY, &f);
    EXPECT_EQ(opened, FS_SUCCESS) << path;
    if (opened != FS_SUCCESS)
        return {};
    std::vector<uint8_t> out(fs_file_size(&f));
    uint32_t got = 0;
    if (!out.empty()) {
        EXPECT_EQ(fs_read(&f, out.data(), uint32_t(out.size()), &got), FS_SUCCESS) << path;
    }
    // A read that delivers less than the file size shows up as a shorter vector, not as trailing
    // zeros.
    out.resize(got);
    EXPECT_EQ(fs_close(&f), FS_SUCCESS) << path;
    return out;
}

fs_result MemorySource::read(void *context, void *buffer, uint32_t length, uint32_t *got)
{
    auto *self = static_cast<MemorySource *>(context);
    *got = 0;
    // With fail_at 10 and requests of 8, the calls give 8 bytes, then 2, then FS_DEVICE. fail_at
    // must not exceed the data's size.
    const size_t end = self->fail_at >= 0 ? size_t(self->fail_at) : self->data.size();
    if (self->fail_at >= 0 && self->at >= end)
        return FS_DEVICE;
    const size_t n = std::min<size_t>(length, end - self->at);
    if (n) // an empty vector's data may be null
        memcpy(buffer, self->data.data() + self->at, n);
    self->at += n;
    *got = uint32_t(n);
    return FS_SUCCESS;
}
