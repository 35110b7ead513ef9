// Reading directories: opening a handle, loading its cache from the entry
// sets on the card, lookup and listing on the cache alone, and closing the
// handle so that the cache travels with the parked record.
#include "fs/files/dir.h"
#include "fs/files/dircache.h"
#include "fs/files/entry.h"
#include "fs/files/entry_set.h"
#include "fs/files/file.h"
#include "fs/files/file_pool.h"
#include "fs/files/names.h"
#include "fs/files/short_entry.h"

#include <cstring>
#include <iterator>
#include <mutex>

namespace {

// A directory's slots are read through its file; EOF means the directory's
// length was reached.
fs_result read_at(fs_file *file, uint32_t offset, uint8_t *dst, uint32_t length)
{
    fs_result r = fs_seek(file, offset);
    if (r == FS_INVALID_PARAM && offset >= fs_file_size(file))
        return FS_EOF;
    if (r != FS_SUCCESS)
        return r;
    uint32_t got = 0;
    r = fs_read(file, dst, length, &got);
    if (r != FS_SUCCESS)
        return r;
    return got < length ? FS_DEVICE : FS_SUCCESS;
}

bool shown(const fs_dirent *d) { return d->attr != 0 && d->attr != ATTR_PLACEHOLDER; }

fs_result load_failed(fs_dir *dir, fs_result r)
{
    dircache_drop(dir);
    return r;
}

} // namespace

fs_result dir_read_slots(fs_file *file, uint32_t offset, uint8_t *slots, uint32_t n)
{
    return read_at(file, offset, slots, n * uint32_t(SLOT_SIZE));
}

fs_result dir_open(fs_dir *dir, fs_volume *vol, uint32_t entry_cluster, uint32_t entry_offset, uint32_t mode)
{
    if (!dir)
        return FS_INVALID_PARAM;
    *dir = fs_dir{};
    if (mode & ~FS_OPEN_READONLY)
        return FS_INVALID_PARAM;
    dir->volume = vol;
    fs_result r = file_open_entry(&dir->file, vol, entry_cluster, entry_offset, mode);
    if (r == FS_SUCCESS && !(fs_file_attr(&dir->file) & ATTR_DIRECTORY))
        r = FS_NOT_DIR;
    if (r != FS_SUCCESS) {
        fs_close(&dir->file);
        return r;
    }
    // A record taken back from the parked pool brings the cache it left with.
    dir->dircache = dir->file.dircache;
    dir->file.dircache = nullptr;
    dir->cursor = 0;
    return FS_SUCCESS;
}

void dir_release_cache(fs_file *record)
{
    if (!record || !record->dircache || !record->volume)
        return;
    fs_volume *vol = record->volume;
    std::lock_guard<std::recursive_mutex> hold(vol->dircache_pool_lock);
    dircache_release(&vol->dircache_pool, record->dircache);
    record->dircache = nullptr;
}

void dircache_drop(fs_dir *dir)
{
    if (!dir || !dir->dircache)
        return;
    if (dir->volume) {
        std::lock_guard<std::recursive_mutex> hold(dir->volume->dircache_pool_lock);
        dircache_release(&dir->volume->dircache_pool, dir->dircache);
    }
    dir->dircache = nullptr;
}

fs_result fs_closedir(fs_dir *dir)
{
    if (!dir)
        return FS_INVALID_PARAM;
    if (!fs_file_is_open(&dir->file)) {
        dircache_drop(dir);
        return FS_SUCCESS;
    }
    // The cache becomes the record's: parked with it, or given back to the
    // pool by the hook at the record's final close.
    dir->file.on_close = dir_release_cache;
    dir->file.dircache = dir->dircache;
    dir->dircache = nullptr;
    // Two handles were open on this directory when another record of it is
    // parked already; changes made through one are missing from the other's
    // cache and group list. Neither may be taken back, or a later open could
    // get the stale one: both end here and the next open reads the card.
    fs_volume *vol = dir->file.volume;
    bool twin = false;
    {
        std::lock_guard<std::recursive_mutex> hold(vol->file_pool_lock);
        if (file_pool_ready(&vol->file_pool)) {
            fs_file_slot *slot = file_pool_find(&vol->file_pool, dir->file.entry_cluster, dir->file.entry_offset);
            if (slot) {
                file_pool_release(&vol->file_pool, slot);
                twin = true;
            }
        }
    }
    if (twin)
        return file_final_close(&dir->file);
    // A handle that changed nothing has nothing to write back; parking it
    // as a read-only one spares re-reading its entry, so a walk through
    // parked directories touches no device. The next open decides the
    // record's access from its own mode again.
    if (!dir->file.dirty && !dir->file.io_error)
        dir->file.read_only = true;
    return fs_close(&dir->file);
}

fs_result dir_measure_set(fs_file *file, uint32_t offset, uint32_t *count)
{
    if (!file || !count)
        return FS_INVALID_PARAM;
    *count = 0;
    uint8_t slot[SLOT_SIZE];
    fs_result r = read_at(file, offset, slot, SLOT_SIZE);
    if (r != FS_SUCCESS)
        return r;
    if (slot[0] == SLOT_END)
        return FS_EOF;
    if (slot[0] == SLOT_FREE)
        return FS_SUCCESS;
    if (!slot_is_long_name(slot)) {
        *count = 1;
        return FS_SUCCESS;
    }
    if (!(slot[0] & LFN_ORDINAL_LAST))
        return FS_SUCCESS;
    const uint32_t n = slot[0] & ~LFN_ORDINAL_LAST;
    if (n == 0 || n + 1 > DIR_SET_MAX_SLOTS)
        return FS_SUCCESS;
    for (uint32_t k = 1; k <= n; k++) {
        r = read_at(file, offset + k * uint32_t(SLOT_SIZE), slot, SLOT_SIZE);
        if (r == FS_EOF)
            return FS_SUCCESS; // the set runs past the directory's end: broken
        if (r != FS_SUCCESS)
            return r;
        if (k < n) {
            if (!slot_is_long_name(slot) || slot[0] != n - k)
                return FS_SUCCESS;
        } else if (slot[0] == SLOT_END || slot[0] == SLOT_FREE || slot_is_long_name(slot)) {
            return FS_SUCCESS;
        }
    }
    *count = n + 1;
    return FS_SUCCESS;
}

fs_result dir_measure_found_set(fs_file *file, uint32_t offset, uint32_t *count)
{
    fs_result r = dir_measure_set(file, offset, count);
    if (r == FS_SUCCESS && *count == 0)
        return FS_INVALID_FS_FORMAT;
    return r;
}

fs_result dirent_from_slots(fs_dirent *out, fs_file *file, uint32_t set_offset, const uint8_t *slots,
                            uint32_t count)
{
    if (!out || !file || !slots || count == 0)
        return FS_INVALID_PARAM;
    // Sets made here carry their deleted slots in front.
    uint32_t drop = 0;
    while (drop + 1 < count && slots[drop * SLOT_SIZE] == SLOT_FREE)
        drop++;
    const uint8_t *short_slot = slots + (count - 1) * SLOT_SIZE;
    fs_dirent d{};
    d.set_offset = set_offset + drop * uint32_t(SLOT_SIZE);
    if (!file_locate(file, set_offset + (count - 1) * uint32_t(SLOT_SIZE), &d.entry_cluster, &d.entry_offset))
        return FS_INTERNAL;
    d.attr = short_entry_attr(short_slot);
    d.size = short_entry_size(short_slot);
    short_name_text(d.short_name, short_slot);
    // Sets of other systems hold names of up to 255 characters.
    uint16_t name16[(DIR_SET_MAX_SLOTS - 1) * LFN_CHARS_PER_SLOT + 1] = {};
    fs_result r = entry_set_name(slots + drop * SLOT_SIZE, count - drop, name16, std::size(name16) - 1);
    if (r != FS_SUCCESS)
        return r;
    size_t length = 0;
    while (name16[length] != 0)
        length++;
    // Longer than this system's names: cut, it would name nothing, and two
    // such names could read alike. Units without UTF-8 (a lone surrogate):
    // any stand-in spelling would be one no other system knows. Either
    // lists and is found under its short name, which names it for every
    // other system too.
    if (length > NAME_MAX_CHARS || !name_from_utf16(d.long_name, sizeof d.long_name - 1, name16)) {
        uint16_t shown[SHORT_NAME_TEXT_SIZE];
        short_entry_shown_name(shown, short_slot);
        memset(d.long_name, 0, sizeof d.long_name);
        name_from_utf16(d.long_name, sizeof d.long_name - 1, shown);
    }
    *out = d;
    return FS_SUCCESS;
}

namespace {

bool parked_with_cache(const fs_file_slot *slot)
{
    return static_cast<const fs_file *>(file_pool_payload(const_cast<fs_file_slot *>(slot)))->dircache != nullptr;
}

// A cache from the pool. Parked directory records keep theirs, so when all
// are taken the oldest parked record holding one is closed for good, which
// gives its cache back; an open handle's cache is never taken.
bool take_cache(fs_volume *vol, fs_dircache **out)
{
    for (;;) {
        {
            std::lock_guard<std::recursive_mutex> hold(vol->dircache_pool_lock);
            if ((*out = dircache_take(&vol->dircache_pool)) != nullptr)
                return true;
            if (!dircache_pool_full(&vol->dircache_pool))
                return false; // the heap refused a new cache
        }
        // Without the cache lock: the final close takes it to give the cache back.
        std::lock_guard<std::recursive_mutex> hold(vol->file_pool_lock);
        if (!file_pool_evict_oldest_where(&vol->file_pool, parked_with_cache))
            return false;
    }
}

} // namespace

fs_result dir_load(fs_dir *dir)
{
    if (!dir)
        return FS_INVALID_PARAM;
    // Checked before a cache is taken: a closed handle has nothing to load.
    if (!dir->volume || !fs_file_is_open(&dir->file)) {
        dircache_drop(dir);
        return FS_FILE_NOT_OPENED;
    }
    fs_volume *vol = dir->volume;
    if (!dir->dircache && !take_cache(vol, &dir->dircache))
        return FS_NOMEM;
    fs_dircache *cache = dir->dircache;
    fs_file *file = &dir->file;

    uint8_t slots[DIR_SET_MAX_SLOTS * SLOT_SIZE];
    uint32_t pos = cache->scan_end;
    for (;;) {
        // A longer directory is not one this system makes; it cannot be
        // cached, like one of more than 4096 entries.
        if (pos >= DIR_MAX_BYTES)
            return pos < fs_file_size(file) ? load_failed(dir, FS_NOMEM) : FS_SUCCESS;
        fs_result r = read_at(file, pos, slots, SLOT_SIZE);
        if (r == FS_EOF)
            return FS_SUCCESS;
        if (r != FS_SUCCESS)
            return load_failed(dir, r);
        if (slots[0] == SLOT_END)
            return FS_SUCCESS;
        uint32_t count = 0;
        r = dir_measure_set(file, pos, &count);
        if (r == FS_EOF)
            return FS_SUCCESS;
        if (r != FS_SUCCESS)
            return load_failed(dir, r);
        if (count == 0) {
            pos += SLOT_SIZE;
            continue;
        }
        r = read_at(file, pos, slots, count * uint32_t(SLOT_SIZE));
        if (r == FS_EOF)
            return FS_SUCCESS;
        if (r != FS_SUCCESS)
            return load_failed(dir, r);
        fs_dirent d;
        if (dirent_from_slots(&d, file, pos, slots, count) != FS_SUCCESS) {
            // The rest of a broken set is met slot by slot; its short entry
            // is finally cached alone under its short name.
            pos += SLOT_SIZE;
            continue;
        }
        pos += count * uint32_t(SLOT_SIZE);
        if (d.attr == ATTR_VOLUME_LABEL)
            continue;
        if (d.attr == ATTR_PLACEHOLDER)
            cache->placeholders++;
        r = dircache_append(cache, &d);
        if (r != FS_SUCCESS)
            return load_failed(dir, r);
        if (!fs_file_is_open(file))
            return load_failed(dir, FS_FILE_NOT_OPENED);
    }
}

fs_result dir_find_except(fs_dir *dir, const char *name, uint32_t skip, fs_dirent *out, uint32_t *index)
{
    if (!dir || !name)
        return FS_INVALID_PARAM;
    if (!dir->dircache) {
        fs_result r = dir_load(dir);
        if (r != FS_SUCCESS)
            return r;
    }
    // The exact spelling wins over an earlier entry that only folds alike:
    // a writer that keeps case (or folds less) may have made both, and each
    // must stay reachable by its own name.
    const bool nocase = fs_names_nocase(dir->volume);
    const fs_dircache *cache = dir->dircache;
    uint32_t found = cache->count;
    for (uint32_t i = 0; i < cache->count; i++) {
        const fs_dirent *d = &cache->records[i];
        if (i == skip || !shown(d))
            continue;
        if (name_compare(d->long_name, name, false) == 0) {
            found = i;
            break;
        }
        if (nocase && found == cache->count && name_compare(d->long_name, name, true) == 0)
            found = i;
    }
    if (found == cache->count)
        return FS_FILE_NOT_FOUND;
    if (out)
        *out = cache->records[found];
    if (index)
        *index = found;
    return FS_SUCCESS;
}

fs_result dir_find(fs_dir *dir, const char *name, fs_dirent *out, uint32_t *index)
{
    return dir_find_except(dir, name, UINT32_MAX, out, index);
}

fs_result fs_dir_find(fs_dir *dir, const char *name, fs_dirent *out) { return dir_find(dir, name, out, nullptr); }

fs_result fs_readdir(fs_dir *dir, fs_dirent *out)
{
    if (!dir || !out)
        return FS_INVALID_PARAM;
    if (!dir->dircache) {
        fs_result r = dir_load(dir);
        if (r != FS_SUCCESS)
            return r;
    }
    const fs_dircache *cache = dir->dircache;
    while (dir->cursor < cache->count) {
        const fs_dirent *d = &cache->records[dir->cursor++];
        if (shown(d)) {
            *out = *d;
            return FS_SUCCESS;
        }
    }
    return FS_EOF;
}

uint32_t fs_telldir(const fs_dir *dir) { return dir ? dir->cursor : 0; }

void fs_seekdir(fs_dir *dir, uint32_t index)
{
    if (dir)
        dir->cursor = index;
}

void fs_rewinddir(fs_dir *dir) { fs_seekdir(dir, 0); }

bool fs_dir_is_open(const fs_dir *dir) { return dir && fs_file_is_open(&dir->file); }

bool fs_dir_is_readonly(const fs_dir *dir) { return dir && fs_file_is_readonly(&dir->file); }

fs_result fs_dir_free_slots(fs_dir *dir, uint32_t *count)
{
    if (!dir || !count)
        return FS_INVALID_PARAM;
    if (!dir->dircache) {
        fs_result r = dir_load(dir);
        if (r != FS_SUCCESS)
            return r;
    }
    *count = dir->dircache->placeholders;
    return FS_SUCCESS;
}
