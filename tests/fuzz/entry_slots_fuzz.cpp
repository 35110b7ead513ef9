// Fuzz target: the long-name reader on fuzzed slots. The first byte picks the
// slot count (1..8, or 0 and 9+ for the refusals) and where the set lies in
// the root directory; the rest are the slots. Both entry_set_name and
// dirent_from_slots (against the mounted base image's root) read them; the
// name an entry lists under must be terminated UTF-8.
#include "fs/files/dir.h"
#include "fs/files/entry.h"
#include "fs/files/entry_set.h"
#include "fuzz_image.h"

#include <cstring>
#include <memory>
#include <vector>

namespace {

constexpr uint32_t MAX_SLOTS = 8;
constexpr uint32_t SLOT_BYTES = 32;

fs_volume *root_volume()
{
    static fs_volume *vol = [] {
        fuzz_base_image(); // writes the work file
        auto *v = new fs_volume;
        if (fs_mount(v, fuzz_work_path().c_str(), 0, BLKDEV_ALL_SECTORS, FS_MOUNT_READONLY) != FS_SUCCESS)
            fuzz_fail("the base image does not mount");
        return v;
    }();
    return vol;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    const uint32_t n = data[0] & 0x0F;
    const uint32_t set_index = data[0] >> 4; // slot index of the set in the root
    std::vector<uint8_t> slots(size_t(n ? n : 1) * SLOT_BYTES);
    memcpy(slots.data(), data + 1, std::min(size - 1, slots.size()));

    uint16_t name16[NAME_UTF16_SIZE] = {};
    entry_set_name(slots.data(), n, name16, NAME_MAX_CHARS);
    if (name16[NAME_MAX_CHARS] != 0)
        fuzz_fail("the long name is not terminated");

    if (n < 1 || n > MAX_SLOTS)
        return 0;
    fs_dir root{};
    if (fs_opendir(root_volume(), "", 0, &root) != FS_SUCCESS)
        fuzz_fail("the root does not open");
    fs_dirent entry;
    if (dirent_from_slots(&entry, &root.file, set_index * SLOT_BYTES, slots.data(), n) == FS_SUCCESS) {
        if (strnlen(entry.long_name, sizeof entry.long_name) == sizeof entry.long_name ||
            strnlen(entry.short_name, sizeof entry.short_name) == sizeof entry.short_name)
            fuzz_fail("an entry's name is not terminated");
        // Whatever the slots hold, the name an entry lists under is text.
        if (fs_utf8_invalid_at(entry.long_name) >= 0)
            fuzz_fail("an entry's long name is not UTF-8");
    }
    fs_closedir(&root);
    return 0;
}
