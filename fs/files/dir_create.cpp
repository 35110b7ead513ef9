// Making entries: a new entry set in the first free aligned run (growing the
// directory by a zero-filled group when there is none), a new directory's
// "." and "..", and on pre-formatted volumes a placeholder given a name.
#include "fs/files/dir.h"
#include "fs/files/dir_update.h"
#include "fs/files/dircache.h"
#include "fs/files/entry.h"
#include "fs/files/entry_set.h"
#include "fs/files/file.h"
#include "fs/files/names.h"
#include "fs/files/short_entry.h"
#include "fs/files/timestamp.h"
#include "fs/volume/fat.h"
#include "fs/volume/intent.h"

#include <cstring>

namespace {

constexpr uint32_t BLOCK_SLOTS = 8; // slots of a 256-byte block
constexpr uint32_t BLOCK_BYTES = BLOCK_SLOTS * SLOT_SIZE;

void set_name_field(uint8_t *slot, const char *dots)
{
    memset(slot, ' ', SHORT_NAME_FIELD_LEN);
    memcpy(slot, dots, strlen(dots));
}

// The new directory's first group: "." and ".." in slots 0 and 1, the rest
// of the first block marked free so no reader stops at a 0x00 in front of a
// later entry.
fs_result make_directory_group(fs_dir *parent, uint8_t attributes, uint32_t ts, uint32_t *first)
{
    fs_volume *vol = parent->volume;
    uint8_t block[BLOCK_BYTES] = {};
    for (uint32_t i = 0; i < BLOCK_SLOTS; i++)
        block[i * SLOT_SIZE] = SLOT_FREE;
    fs_result r = dir_dotdot_entry(parent, ts, block + SLOT_SIZE);
    if (r != FS_SUCCESS)
        return r;
    r = fat_allocate(vol, 0, 1, true, first);
    if (r != FS_SUCCESS)
        return r;
    short_entry_init(block, nullptr, attributes, ts);
    set_name_field(block, ".");
    short_entry_set_first_cluster(block, *first);
    if (fat_write_data(vol, *first, 0, block, BLOCK_BYTES) < BLOCK_BYTES)
        return FS_DEVICE;
    fat_commit_group(vol, *first); // the set written next makes it reachable; a flush failure shows there
    return FS_SUCCESS;
}

fs_result writable(fs_dir *dir)
{
    if (!dir || !fs_file_is_open(&dir->file))
        return FS_FILE_NOT_OPENED;
    if (fs_file_is_readonly(&dir->file))
        return FS_READONLY;
    return FS_SUCCESS;
}

} // namespace

fs_result dir_lookup_or_create(fs_dir *dir, const char *name, uint32_t attributes, uint32_t mode, fs_dirent *out)
{
    if (!dir || !name || !out)
        return FS_INVALID_PARAM;
    fs_result r = dir_find(dir, name, out, nullptr);
    if (r == FS_SUCCESS)
        return (mode & FS_OPEN_EXCLUSIVE) ? FS_FILE_DUPLICATED : FS_SUCCESS;
    if (r != FS_FILE_NOT_FOUND)
        return r;
    if ((mode & FS_OPEN_READONLY) || dir->volume->flag_create_rdonly)
        attributes |= ATTR_READONLY;
    if (!(mode & FS_OPEN_CREATE))
        return FS_FILE_NOT_FOUND;
    if (dir->volume->flag_preformatted)
        return dir_take_placeholder(dir, name, attributes, out);
    return dir_create(dir, name, attributes, 0, out);
}

fs_result dir_find_room(fs_dir *dir, uint32_t n, uint32_t hint, uint32_t *offset)
{
    fs_result r = writable(dir);
    if (r != FS_SUCCESS)
        return r;
    if (n == 0 || n > ENTRY_SET_MAX_SLOTS || !offset)
        return FS_INVALID_PARAM;
    fs_file *file = &dir->file;
    if ((r = file_load_chain(file)) != FS_SUCCESS)
        return r;
    const uint32_t set_bytes = n * uint32_t(SLOT_SIZE);
    const uint32_t length = fs_file_size(file);
    const uint32_t scan_end = length < DIR_MAX_BYTES ? length : DIR_MAX_BYTES;
    uint32_t at = length;
    for (uint64_t cand = (uint64_t(hint) + set_bytes - 1) / set_bytes * set_bytes; cand < scan_end;
         cand += set_bytes) {
        if (dir_slots_free(dir, uint32_t(cand), n)) {
            at = uint32_t(cand);
            break;
        }
    }
    if (at == length) {
        if (length > DIR_GROW_LIMIT || dir->volume->flag_preformatted)
            return FS_NOSPACE;
        if ((r = fs_ftruncate(file, length + dir->volume->bytes_per_group)) != FS_SUCCESS)
            return r;
    }
    // Never-used slots of the block get the free mark: with the first-fit
    // search from offset 0 no 0x00 then stands in front of an entry in use,
    // for readers that stop at the first 0x00.
    const uint32_t block = at / BLOCK_BYTES * BLOCK_BYTES;
    for (uint32_t i = 0; i < BLOCK_SLOTS; i++) {
        const uint32_t pos = block + i * uint32_t(SLOT_SIZE);
        uint8_t b = 0;
        uint32_t got = 0;
        if ((r = fs_seek(file, pos)) != FS_SUCCESS || (r = fs_read(file, &b, 1, &got)) != FS_SUCCESS)
            return r;
        if (got != 1)
            return FS_DEVICE;
        if (b != SLOT_END)
            continue;
        b = SLOT_FREE;
        if ((r = fs_seek(file, pos)) != FS_SUCCESS || (r = fs_write(file, &b, 1)) != FS_SUCCESS)
            return r;
    }
    *offset = at;
    return FS_SUCCESS;
}

fs_result dir_create(fs_dir *dir, const char *name, uint32_t attributes, uint32_t hint, fs_dirent *out)
{
    return dir_create_file(dir, name, attributes, hint, 0, 0, out);
}

fs_result dir_create_file(fs_dir *dir, const char *name, uint32_t attributes, uint32_t hint, uint32_t file_first,
                          uint32_t file_size, fs_dirent *out)
{
    fs_result r = writable(dir);
    if (r != FS_SUCCESS)
        return r;
    if (!out)
        return FS_INVALID_PARAM;
    if (attributes == 0)
        attributes = ATTR_ARCHIVE;
    if ((attributes & ATTR_DIRECTORY) && (attributes & ATTR_ARCHIVE))
        return FS_INVALID_PARAM;
    if ((attributes & ATTR_DIRECTORY) && (file_first != 0 || file_size != 0))
        return FS_INVALID_PARAM;
    if ((r = name_validate(name)) != FS_SUCCESS)
        return r;
    uint16_t name16[NAME_UTF16_SIZE] = {};
    if (name_to_utf16(name16, NAME_MAX_CHARS, name) == 0)
        return FS_INVALID_NAME;
    const uint32_t n = dir_set_slots(dir->volume, name16);
    if (n > ENTRY_SET_MAX_SLOTS)
        return FS_INVALID_NAME;
    uint32_t at = 0;
    if ((r = dir_find_room(dir, n, hint, &at)) != FS_SUCCESS)
        return r;
    const uint32_t ts = fat_timestamp(dir->volume->flag_localtime);

    // A new directory's group belongs to nobody until its entry is written;
    // the hold makes the next mount give it back if a cut comes between.
    const bool new_dir = attributes & ATTR_DIRECTORY;
    scan_hold_guard hold(dir->volume);
    if (new_dir && (r = hold.take()) != FS_SUCCESS)
        return r;
    uint32_t first = file_first;
    uint8_t slots[ENTRY_SET_MAX_SLOTS * SLOT_SIZE] = {};
    if (new_dir)
        r = make_directory_group(dir, uint8_t(attributes), ts, &first);
    if (r == FS_SUCCESS) {
        uint8_t *short_slot = slots + (n - 1) * SLOT_SIZE;
        short_entry_init(short_slot, nullptr, uint8_t(attributes), ts);
        short_entry_set_first_cluster(short_slot, first);
        short_entry_set_size(short_slot, file_size);
        r = entry_set_build(slots, n, name16);
    }
    if (r == FS_SUCCESS)
        r = dir_write_set(dir, at, slots, n);
    // Only once the entry owns the group (or the change failed).
    r = hold.release(r);
    if (r != FS_SUCCESS)
        return r;
    file_touch(&dir->file);
    fs_dirent d;
    if ((r = dirent_from_slots(&d, &dir->file, at, slots, n)) != FS_SUCCESS)
        return r;
    if (fs_dircache *cache = dir->dircache) {
        // A set that went into a gap among cached entries would be out of
        // directory order at the end: the cache is loaded afresh instead.
        if (d.set_offset < cache->scan_end)
            dircache_drop(dir);
        else if (dircache_append(cache, &d) != FS_SUCCESS)
            dircache_drop(dir); // a cache missing the entry must not be used; the next load reports NOMEM
    }
    *out = d;
    return FS_SUCCESS;
}

namespace {

// Plans the name into the placeholder whose record is at index; NOSPACE
// when its set cannot take the name's set.
fs_result plan_placeholder(fs_dir *dir, const uint16_t *name16, uint32_t index, dir_placeholder_plan *plan)
{
    const fs_dirent placeholder = dir->dircache->records[index];
    uint32_t c = 0;
    fs_result r = dir_measure_found_set(&dir->file, placeholder.set_offset, &c);
    if (r != FS_SUCCESS)
        return r == FS_FILE_NOT_FOUND ? FS_NOSPACE : r;
    uint32_t n = dir_set_slots(dir->volume, name16);
    if (n < c)
        n = c;
    if (n > ENTRY_SET_MAX_SLOTS)
        return FS_NOSPACE; // a foreign set longer than any this system writes

    memset(plan->slots, 0, sizeof plan->slots);
    uint8_t *old_slots = plan->slots + (n - c) * SLOT_SIZE;
    if ((r = dir_read_slots(&dir->file, placeholder.set_offset, old_slots, c)) != FS_SUCCESS)
        return r == FS_EOF ? FS_DEVICE : r;
    memcpy(plan->placeholder_entry, old_slots + (c - 1) * SLOT_SIZE, SLOT_SIZE);
    short_name_blank(plan->slots, n);
    if ((r = entry_set_build(plan->slots, n, name16)) != FS_SUCCESS)
        return r;
    // The new set must end where the placeholder's ends, over free slots.
    const uint32_t set_bytes = n * uint32_t(SLOT_SIZE);
    const uint32_t base = placeholder.set_offset / set_bytes * set_bytes;
    if (placeholder.set_offset + c * uint32_t(SLOT_SIZE) != base + set_bytes || !dir_slots_free(dir, base, n - c))
        return FS_NOSPACE;
    plan->index = index;
    plan->base = base;
    plan->n = n;
    return FS_SUCCESS;
}

// Bytes of the groups of the chain from first; 0 when it cannot be walked.
uint64_t chain_bytes(fs_volume *vol, uint32_t first)
{
    const uint64_t limit = vol->cluster_count / (vol->info.clusters_per_group ? vol->info.clusters_per_group : 1) + 1;
    uint64_t groups = 0;
    for (uint32_t g = first; g != 0; groups++) {
        if (groups == limit || fat_next_group(vol, g, &g) != FS_SUCCESS)
            return 0;
    }
    return groups * vol->bytes_per_group;
}

} // namespace

fs_result dir_placeholder_set(fs_dir *dir, const char *name, uint64_t min_bytes, dir_placeholder_plan *plan)
{
    fs_result r;
    if (!dir->dircache && (r = dir_load(dir)) != FS_SUCCESS)
        return r == FS_FILE_NOT_FOUND ? FS_NOSPACE : r;
    uint16_t name16[NAME_UTF16_SIZE] = {};
    if (name_to_utf16(name16, NAME_MAX_CHARS, name) == 0)
        return FS_INVALID_NAME;
    // The first placeholder in directory order whose set takes the name and
    // whose groups hold min_bytes.
    for (uint32_t index = 0; index < dir->dircache->count; index++) {
        if (dir->dircache->records[index].attr != ATTR_PLACEHOLDER)
            continue;
        r = plan_placeholder(dir, name16, index, plan);
        if (r == FS_NOSPACE)
            continue;
        if (r != FS_SUCCESS)
            return r;
        if (min_bytes == 0 || chain_bytes(dir->volume, short_entry_first_cluster(plan->placeholder_entry)) >= min_bytes)
            return FS_SUCCESS;
    }
    return FS_NOSPACE;
}

fs_result dir_placeholder_room(fs_dir *dir, const char *name, uint64_t *bytes)
{
    fs_result r;
    if (!dir->dircache && (r = dir_load(dir)) != FS_SUCCESS)
        return r;
    uint16_t name16[NAME_UTF16_SIZE] = {};
    if (name_to_utf16(name16, NAME_MAX_CHARS, name) == 0)
        return FS_INVALID_NAME;
    // The same placeholders dir_placeholder_set would consider: only those
    // whose set can take the name count.
    uint64_t largest = 0;
    for (uint32_t index = 0; index < dir->dircache->count; index++) {
        if (dir->dircache->records[index].attr != ATTR_PLACEHOLDER)
            continue;
        dir_placeholder_plan plan;
        r = plan_placeholder(dir, name16, index, &plan);
        if (r == FS_NOSPACE)
            continue;
        if (r != FS_SUCCESS)
            return r;
        const uint64_t held = chain_bytes(dir->volume, short_entry_first_cluster(plan.placeholder_entry));
        if (held > largest)
            largest = held;
    }
    *bytes = largest;
    return FS_SUCCESS;
}

fs_result dir_take_placeholder(fs_dir *dir, const char *name, uint32_t attributes, fs_dirent *out)
{
    fs_result r = writable(dir);
    if (r != FS_SUCCESS)
        return r;
    if (!out)
        return FS_INVALID_PARAM;
    if ((r = name_validate(name)) != FS_SUCCESS)
        return r;
    if (attributes == 0)
        attributes = ATTR_ARCHIVE;
    if (attributes & ATTR_DIRECTORY)
        return FS_INVALID_PARAM; // a directory would need groups of its own
    dir_placeholder_plan plan;
    if ((r = dir_placeholder_set(dir, name, 0, &plan)) != FS_SUCCESS)
        return r;
    return dir_name_placeholder(dir, &plan, attributes, 0, out);
}

fs_result dir_name_placeholder(fs_dir *dir, dir_placeholder_plan *plan, uint32_t attributes, uint32_t size,
                               fs_dirent *out)
{
    // The file owns the placeholder's groups: first cluster, last access
    // date and bytes 12 and 13 stay.
    const uint32_t ts = fat_timestamp(dir->volume->flag_localtime);
    uint8_t *short_slot = plan->slots + (plan->n - 1) * SLOT_SIZE;
    short_slot[SLOT_ATTR_OFFSET] = uint8_t(attributes);
    short_entry_set_created(short_slot, ts);
    short_entry_set_written(short_slot, ts);
    short_entry_set_size(short_slot, size);
    fs_result r = dir_write_set(dir, plan->base, plan->slots, plan->n);
    if (r != FS_SUCCESS)
        return r;
    return dir_placeholder_taken(dir, plan, out);
}

fs_result dir_placeholder_taken(fs_dir *dir, const dir_placeholder_plan *plan, fs_dirent *out)
{
    fs_dirent d;
    fs_result r = dirent_from_slots(&d, &dir->file, plan->base, plan->slots, plan->n);
    if (r != FS_SUCCESS)
        return r;
    file_touch(&dir->file);
    dir->dircache->records[plan->index] = d;
    dir->dircache->placeholders--;
    if (out)
        *out = d;
    return FS_SUCCESS;
}
