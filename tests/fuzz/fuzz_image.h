// The small volume every volume fuzz target starts from, and the work file a
// target lays the fuzzed bytes over it in. Shared by the targets and the seed
// maker, so that the seeds are the leading bytes of the very image the
// targets use.
#pragma once
#include "fs/fs.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// A 1 MiB volume of 512-byte clusters in groups of 8: the boot region, both
// FAT copies, the journal and the first data groups all lie in the first
// FUZZ_OVERLAY_MAX bytes, which is what the fuzzed bytes replace.
constexpr uint64_t FUZZ_IMAGE_BYTES = 1024 * 1024;
constexpr size_t FUZZ_OVERLAY_MAX = 64 * 1024;

// Formats path (an existing file of FUZZ_IMAGE_BYTES) and fills it with a
// tree: directories two deep, short and long names, a file of several groups,
// an empty file, a removed one, and two placeholders in SYSTEM as a card
// holds them. with_tree false leaves it freshly formatted.
bool fuzz_make_image(const std::string &path, bool with_tree);

// A per-process work file in /dev/shm (or $TMPDIR), removed at exit.
const std::string &fuzz_work_path();
// The whole file as bytes, and writing bytes over it from offset 0.
std::vector<uint8_t> fuzz_read_file(const std::string &path);
bool fuzz_write_file(const std::string &path, const uint8_t *bytes, size_t length);

// The base image held in memory: made once per process.
const std::vector<uint8_t> &fuzz_base_image();
// The work file = base image with data laid over its first bytes (at most
// FUZZ_OVERLAY_MAX of them). only_overlay: the previous input cannot have
// written past the overlay (a read-only mount), so only that is rewritten.
bool fuzz_prepare_work_image(const uint8_t *data, size_t size, bool only_overlay = false);

// Lists every directory reachable from the root (to a bounded depth and
// entry count), stats every entry by path and reads every file to its end.
// Traps when a handle is left open or the library contradicts itself.
void fuzz_walk_volume(fs_volume *vol);

// Stops the process so that libFuzzer reports the input.
[[noreturn]] void fuzz_fail(const char *what);
