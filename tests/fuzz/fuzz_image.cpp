/*
 * Makes one small volume with a known tree through the library's own calls, keeps its bytes in
 * memory, and puts a fuzzed variant of it on disk for each input. fuzz_prepare_work_image leans on
 * fuzz_base_image, whose first call formats the file at fuzz_work_path; a caller can then mount
 * that path and hand the volume to fuzz_walk_volume. The path, the base bytes and the record of
 * what the work file holds are function-local statics, shared by every input of the process.
 * Broken expectations end in fuzz_fail, which does not return.
 */
#include "fuzz_image.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <random>
#include <unistd.h>

namespace {

constexpr uint32_t WALK_MAX_DEPTH = 8;
constexpr uint32_t WALK_MAX_ENTRIES = 512;
constexpr uint32_t READ_CHUNK = 4096;
constexpr uint8_t ATTR_DIRECTORY = 0x10;

// A linear congruential generator in wrapping 32-bit arithmetic: the same length and seed give the
// same bytes in every run. Bits 16 to 23 are taken because the lowest bits of such a generator
// repeat after very few steps.
std::vector<uint8_t> pattern(size_t length, uint32_t seed)
{
    std::vector<uint8_t> bytes(length);
    uint32_t x = seed * 2654435761u + 1;
    for (uint8_t &b : bytes) {
        x = x * 1103515245u + 12345u;
        b = uint8_t(x >> 16);
    }
    return bytes;
}

bool put_file(fs_volume *vol, const char *path, size_t length, uint32_t seed)
{
    fs_file file;
    if (fs_open(vol, path, FS_OPEN_CREATE, &file) != FS_SUCCESS)
        return false;
    const std::vector<uint8_t> bytes = pattern(length, seed);
    // A length of 0 skips the write, so the file is created and stays empty.
    const bool written = length == 0 || fs_write(&file, bytes.data(), uint32_t(length)) == FS_SUCCESS;
    // The close comes first in the expression, so the handle is given back even when the write
    // failed.
    return fs_close(&file) == FS_SUCCESS && written;
}

struct Walk {
    fs_volume *vol;
    uint32_t entries = 0;
    std::vector<uint8_t> buffer = std::vector<uint8_t>(READ_CHUNK);
};

void read_file(Walk *walk, const std::string &path)
{
    fs_file file;
    if (fs_open(walk->vol, path.c_str(), FS_OPEN_READONLY, &file) != FS_SUCCESS)
        return;
    uint64_t total = 0;
    for (;;) {
        uint32_t got = 0;
        const fs_result r = fs_read(&file, walk->buffer.data(), READ_CHUNK, &got);
        if (got > READ_CHUNK)
            fuzz_fail("fs_read reported more bytes than asked for");
        total += got;
        // A damaged chain or size could keep a read going, so it stops once the total passes 4
        // MiB, which full 4096-byte chunks do at the 1025th.
        if (r != FS_SUCCESS || got == 0 || total > FUZZ_IMAGE_BYTES * 4)
            break;
    }
    fs_close(&file);
}

// Children are collected first and visited after the directory is closed, so recursion never holds
// more than one directory handle open.
void walk_dir(Walk *walk, const std::string &path, uint32_t depth)
{
    fs_dir dir{};
    if (fs_opendir(walk->vol, path.c_str(), 0, &dir) != FS_SUCCESS)
        return;
    std::vector<std::pair<std::string, bool>> children;
    fs_dirent entry;
    // The count lives in Walk, so the limit covers the whole tree and not each directory; skipped
    // entries count too.
    while (walk->entries < WALK_MAX_ENTRIES && fs_readdir(&dir, &entry) == FS_SUCCESS) {
        walk->entries++;
        // strnlen returns the full array size when there is no terminator; this has to be ruled
        // out before strcmp and the string building below.
        if (strnlen(entry.long_name, sizeof entry.long_name) == sizeof entry.long_name ||
            strnlen(entry.short_name, sizeof entry.short_name) == sizeof entry.short_name)
            fuzz_fail("an entry's name is not terminated");
        // Following the dot entries would lead back into this directory or its parent.
        if (!strcmp(entry.long_name, ".") || !strcmp(entry.long_name, "..") || entry.long_name[0] == '\0')
            continue;
        children.emplace_back(path.empty() ? entry.long_name : path + "/" + entry.long_name,
                              (entry.attr & ATTR_DIRECTORY) != 0);
    }
    fs_closedir(&dir);
    for (const auto &[child, is_dir] : children) {
        fs_dirent stat;
        // The result is ignored: on fuzzed bytes a failed lookup is a legitimate outcome.
        fs_stat(walk->vol, child.c_str(), &stat);
        if (is_dir) {
            // The root is depth 0, so directories down to depth 7 are listed and those at depth 8
            // only looked up.
            if (depth + 1 < WALK_MAX_DEPTH)
                walk_dir(walk, child, depth + 1);
        } else {
            read_file(walk, child);
        }
    }
}

void remove_work_file() { std::remove(fuzz_work_path().c_str()); }

} // namespace

bool fuzz_make_image(const std::string &path, bool with_tree)
{
    fs_volume_info params{};
    params.sectors_per_cluster = 1;
    params.clusters_per_group = 8;
    strcpy(params.label, "FUZZVOL");
    if (fs_format(path.c_str(), 0, BLKDEV_ALL_SECTORS, &params, 0) != FS_SUCCESS)
        return false;
    if (!with_tree)
        return true;
    auto vol = std::make_unique<fs_volume>();
    if (fs_mount(vol.get(), path.c_str(), 0, BLKDEV_ALL_SECTORS, 0) != FS_SUCCESS)
        return false;
    // The chain stops at the first failure, and its order matters: SYSTEM must exist before
    // anything is put in it. At 8 clusters of 512 bytes a group, the 9000-byte file needs 18
    // clusters and so spans at least three groups.
    const bool made = fs_mkdir(vol.get(), "SYSTEM") == FS_SUCCESS &&
                      fs_mkdir(vol.get(), "SYSTEM/A directory with a long name") == FS_SUCCESS &&
                      put_file(vol.get(), "SYSTEM/KT4410.brn", 9000, 1) &&
                      put_file(vol.get(), "SYSTEM/A directory with a long name/inner file.txt", 700, 2) &&
                      put_file(vol.get(), "README.TXT", 100, 3) && put_file(vol.get(), "empty", 0, 4) &&
                      put_file(vol.get(), "gone.bin", 1500, 5) && fs_remove(vol.get(), "gone.bin") == FS_SUCCESS &&
                      put_file(vol.get(), "Mixed Case Name With Forty Characters.dat", 2500, 6) &&
                      // Placeholders, as a card's firmware directory holds them.
                      put_file(vol.get(), "SYSTEM/PH0001", 8192, 7) && fs_retire(vol.get(), "SYSTEM/PH0001") == FS_SUCCESS &&
                      put_file(vol.get(), "SYSTEM/PH0002", 8192, 8) && fs_retire(vol.get(), "SYSTEM/PH0002") == FS_SUCCESS;
    // Unmounting comes first so that it also happens when a step above failed.
    return fs_unmount(vol.get()) == FS_SUCCESS && made;
}

const std::string &fuzz_work_path()
{
    static const std::string path = [] {
        // Memory-backed where the system has it: the fuzzers rewrite the image
        // at every input.
        std::error_code ec;
        const std::filesystem::path shm("/dev/shm");
        const std::filesystem::path dir =
            std::filesystem::is_directory(shm, ec) ? shm : std::filesystem::temp_directory_path(ec);
        std::random_device seed;
        std::string p = (dir / ("holvik-fuzz-" + std::to_string(seed()) + ".img")).u8string();
        atexit(remove_work_file);
        return p;
    }();
    return path;
}

// A file that cannot be opened gives an empty vector, the same as an empty file.
std::vector<uint8_t> fuzz_read_file(const std::string &path)
{
    std::vector<uint8_t> bytes;
    FILE *f = fopen(path.c_str(), "rb");
    if (!f)
        return bytes;
    uint8_t chunk[65536];
    size_t n;
    while ((n = fread(chunk, 1, sizeof chunk, f)) > 0)
        bytes.insert(bytes.end(), chunk, chunk + n);
    fclose(f);
    return bytes;
}

bool fuzz_write_file(const std::string &path, const uint8_t *bytes, size_t length)
{
    // Rewritten in place, not truncated: the file keeps its pages.
    FILE *f = fopen(path.c_str(), "r+b");
    if (!f)
        f = fopen(path.c_str(), "wb");
    if (!f)
        return false;
    const bool ok = fwrite(bytes, 1, length, f) == length;
    // fclose flushes buffered bytes, so its failure counts as a failed write.
    return fclose(f) == 0 && ok;
}

const std::vector<uint8_t> &fuzz_base_image()
{
    static const std::vector<uint8_t> image = [] {
        const std::string &path = fuzz_work_path();
        const std::vector<uint8_t> zeros(FUZZ_IMAGE_BYTES);
        if (!fuzz_write_file(path, zeros.data(), zeros.size()) || !fuzz_make_image(path, true))
            fuzz_fail("the base image cannot be made");
        return fuzz_read_file(path);
    }();
    return image;
}

bool fuzz_prepare_work_image(const uint8_t *data, size_t size, bool only_overlay)
{
    static bool whole_written = false;
    const std::vector<uint8_t> &base = fuzz_base_image();
    const size_t overlay = size < FUZZ_OVERLAY_MAX ? size : FUZZ_OVERLAY_MAX;
    // The head is always the full overlay length, so a 100-byte input is followed by base bytes
    // from offset 100 and nothing of a longer earlier input remains.
    std::vector<uint8_t> head(base.begin(), base.begin() + FUZZ_OVERLAY_MAX);
    memcpy(head.data(), data, overlay);
    if (!only_overlay || !whole_written) {
        if (!fuzz_write_file(fuzz_work_path(), base.data(), base.size()))
            return false;
        // A call without only_overlay clears the flag, since its target may write anywhere. Calls
        // with true, true, false, true thus write the whole image, the overlay alone, the whole,
        // and the whole again.
        whole_written = only_overlay;
    }
    return fuzz_write_file(fuzz_work_path(), head.data(), head.size());
}

void fuzz_walk_volume(fs_volume *vol)
{
    Walk walk{vol};
    walk_dir(&walk, "", 0);
}

void fuzz_fail(const char *what)
{
    // To the descriptor: a target may have quieted the C library's stderr.
    const std::string line = std::string("fuzz target: ") + what + "\n";
    if (write(STDERR_FILENO, line.data(), unsigned(line.size())) < 0) {
        // Nowhere left to say it; the abort still ends the run.
    }
    abort();
}
