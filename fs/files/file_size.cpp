// Changing a file's length: growing takes whole groups from the free chain,
// shrinking gives the groups beyond the new length back. On a pre-formatted
// volume the groups never change, only the length.
#include "fs/files/file.h"
#include "fs/files/group_list.h"
#include "fs/volume/fat.h"
#include "fs/volume/intent.h"

namespace {

uint64_t groups_for(uint64_t length, uint32_t group) { return (length + group - 1) / group; }

// Gives the file groups covering length bytes; its length stays.
fs_result file_grow(fs_file *file, uint32_t length)
{
    if (!file || !file->open)
        return FS_FILE_NOT_OPENED;
    if (file->read_only)
        return FS_READONLY;
    fs_result r = file_load_chain(file);
    if (r != FS_SUCCESS)
        return r;
    fs_volume *vol = file->volume;
    if (file->allocated < length) {
        if (file->no_grow)
            return FS_NOSPACE;
        const uint32_t group = vol->bytes_per_group;
        const uint64_t needed = groups_for(length, group);
        // Refused before anything is allocated: the list could not hold them.
        if (needed > GROUP_LIST_MAX || group_list_reserve(&file->groups, uint32_t(needed)) != FS_SUCCESS)
            return FS_NOMEM;
        const uint32_t had = file->groups.count;
        const uint32_t tail = had != 0 ? file->groups.items[had - 1] : 0;
        // A new chain belongs to nobody until the entry names it: a cut in
        // between must let the next mount find and give it back. An unnamed
        // file keeps its hold until it is published or dropped.
        const bool new_chain = had == 0 && (file->entry_cluster != 0 || file->unnamed);
        if (new_chain && !file->holds_scan) {
            scan_hold_guard hold(vol);
            if ((r = hold.take()) != FS_SUCCESS)
                return r;
            // The handle keeps it from here: released below once the entry
            // names the chain, else when the handle is published, dropped
            // or finally closed.
            file->holds_scan = hold.dismiss();
        }
        uint32_t first = 0;
        r = fat_allocate(vol, tail, (needed - had) * uint64_t(group), file->is_dir, &first);
        if (first == 0) {
            // Nothing was taken: a failed allocation changes no chain.
            if (!file->unnamed)
                file_release_scan(file, FS_SUCCESS);
            return r;
        }

        uint32_t g = first;
        for (uint64_t i = had; i < needed; i++) {
            fs_result pushed = group_list_push(&file->groups, g); // capacity is reserved
            if (pushed != FS_SUCCESS)
                return pushed;
            if (i + 1 < needed && (r = fat_next_group(vol, g, &g)) != FS_SUCCESS)
                break;
        }
        file->allocated = uint64_t(file->groups.count) * group;
        if (r != FS_SUCCESS)
            return r;
        if (new_chain && !file->unnamed) {
            // The entry must own the new chain. Without the journal it
            // waits for the write-back.
            if (vol->flag_no_journal)
                file->dirty = true;
            else if ((r = file_write_entry(vol, file->entry_cluster, file->entry_offset, first, file->size,
                                           file->is_dir)) != FS_SUCCESS) {
                file->dirty = true;
                file_release_scan(file, r);
                return r;
            } else if (!file->is_dir) {
                file->entry_size = file->size;
            }
            if ((r = file_release_scan(file, FS_SUCCESS)) != FS_SUCCESS)
                return r;
        }
    }
    return FS_SUCCESS;
}

} // namespace

fs_result file_release_scan(fs_file *file, fs_result outcome)
{
    if (!file->holds_scan)
        return outcome;
    file->holds_scan = false;
    return fat_scan_release(file->volume, outcome);
}

fs_result file_reserve(fs_file *file, uint32_t length) { return file_grow(file, length); }

fs_result fs_fallocate(fs_file *file, uint32_t length)
{
    if (!file)
        return FS_INVALID_PARAM;
    return file_grow(file, length);
}

fs_result file_trim(fs_file *file, uint32_t length)
{
    if (!file || !file->open)
        return FS_FILE_NOT_OPENED;
    if (file->read_only)
        return FS_READONLY;
    fs_result r = file_load_chain(file);
    if (r != FS_SUCCESS)
        return r;
    if (file->allocated <= length)
        return FS_SUCCESS;
    if (file->no_grow) {
        file->size = length;
        file->dirty = true;
        return FS_SUCCESS;
    }
    fs_volume *vol = file->volume;
    const uint32_t group = vol->bytes_per_group;
    const uint64_t keep = groups_for(length, group);
    if (keep > file->groups.count)
        return FS_INVALID_PARAM;
    if (keep < file->groups.count) {
        const bool named = file->entry_cluster != 0 && !file->unnamed;
        if (keep == 0) {
            // The entry lets go of the chain before the chain is freed; the
            // hold makes the next mount give it back if a cut comes between.
            if (named) {
                scan_hold_guard hold(vol);
                if ((r = hold.take()) != FS_SUCCESS)
                    return r;
                r = file_write_entry(vol, file->entry_cluster, file->entry_offset, 0, 0, file->is_dir);
                if (r == FS_SUCCESS) {
                    file->entry_size = 0;
                    r = fat_free_chain(vol, 0, file->groups.items[0]);
                }
                r = hold.release(r); // only once the chain is free (or the change failed)
            } else {
                r = fat_free_chain(vol, 0, file->groups.items[0]);
            }
        } else {
            // The entry takes the shorter length first, its bytes durable
            // before it: cut off before the tail is freed, the file reads as
            // truncated and merely owns groups beyond its end, never a
            // length beyond its chain.
            if (named && !file->is_dir) {
                r = fat_commit_groups(vol, file->groups.items, uint32_t(keep));
                if (r == FS_SUCCESS)
                    r = file_write_entry(vol, file->entry_cluster, file->entry_offset, file->groups.items[0],
                                         length, false);
                if (r != FS_SUCCESS)
                    return r;
                file->entry_size = length;
            }
            r = fat_free_chain(vol, file->groups.items[keep - 1], file->groups.items[keep]);
        }
        if (r != FS_SUCCESS)
            return r;
    }
    file->groups.count = uint32_t(keep);
    file->allocated = keep * group;
    file->size = length; // within the groups kept

    file->dirty = true;
    return FS_SUCCESS;
}

// Grows the file to length with zeros. The groups come first in one
// allocation; then zeros are written over the new bytes, which may hold
// whatever the groups held before (a removed file, a placeholder's old
// image, a tail cut off earlier). The zeros take the path of any write, so
// the entry records the new length only after they are on the medium.
static fs_result file_extend_zeroed(fs_file *file, uint32_t length)
{
    fs_result r = file_reserve(file, length);
    if (r != FS_SUCCESS)
        return r;
    static const uint8_t zeros[64 * 1024] = {};
    const uint32_t position = file->position;
    file->position = file->size;
    while (r == FS_SUCCESS && file->size < length) {
        const uint32_t n = length - file->size < sizeof zeros ? length - file->size : uint32_t(sizeof zeros);
        r = fs_write(file, zeros, n);
    }
    file->position = position;
    return r;
}

fs_result fs_ftruncate(fs_file *file, uint32_t length)
{
    if (!file)
        return FS_INVALID_PARAM;
    if (length == file->size)
        return FS_SUCCESS;
    if (length > file->size)
        return file_extend_zeroed(file, length);
    return file_trim(file, length);
}
