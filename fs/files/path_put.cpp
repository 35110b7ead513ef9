// Writing a whole file under a path as one step: the content goes into
// groups that no entry names yet (new groups, or on a pre-formatted volume
// the groups of the placeholder the new name will take), is made durable,
// and only then does one journaled write name it: a new entry, the
// placeholder given the name, or the existing entry switched to the new
// groups, whose old ones are freed after. A cut or a failure anywhere
// leaves the file as it was, or absent. Copies are made the same way.
#include "fs/device/blkdev.h"
#include "fs/files/dir.h"
#include "fs/files/dir_update.h"
#include "fs/files/dircache.h"
#include "fs/files/entry.h"
#include "fs/files/file.h"
#include "fs/files/names.h"
#include "fs/files/path.h"
#include "fs/files/path_cut.h"
#include "fs/files/short_entry.h"
#include "fs/files/timestamp.h"
#include "fs/volume/fat.h"
#include "fs/volume/intent.h"

#include <cstdlib>
#include <cstring>

namespace {

// Large enough that a file on the card is written in few transfers, and
// never less than a group: the piece is aligned and filled before it is
// written, so whole groups go from it straight to the device, never
// through the cache.
constexpr uint32_t PUT_PIECE_MIN = 1024 * 1024;

uint32_t put_piece_size(const fs_volume *vol)
{
    return vol->bytes_per_group > PUT_PIECE_MIN ? vol->bytes_per_group : PUT_PIECE_MIN;
}

// Fills the piece from the source, which may hand over less than asked at
// a time; *got below size only at the end of the content or on a failure,
// when *got counts what came before it.
fs_result fill_piece(fs_source source, void *context, uint8_t *piece, uint32_t size, uint32_t *got)
{
    *got = 0;
    while (*got < size) {
        uint32_t n = 0;
        const fs_result r = source(context, piece + *got, size - *got, &n);
        if (r != FS_SUCCESS)
            return r;
        if (n > size - *got)
            return FS_INVALID_PARAM;
        if (n == 0)
            break;
        *got += n;
    }
    return FS_SUCCESS;
}

// Writes the content piece by piece until its end; what the source gave
// before a failure of its own is written too, as it was before pieces were
// gathered.
fs_result write_content(fs_volume *vol, fs_file *f, fs_source source, void *context, uint8_t *piece)
{
    for (;;) {
        uint32_t got = 0;
        const fs_result filled = fill_piece(source, context, piece, put_piece_size(vol), &got);
        if (got != 0) {
            const fs_result r = fs_write(f, piece, got);
            if (r != FS_SUCCESS)
                return r;
        }
        if (filled != FS_SUCCESS || got < put_piece_size(vol))
            return filled;
    }
}

// What the path names before the content is written.
struct put_target {
    bool exists = false;
    fs_dirent entry{};        // when it exists
    uint32_t placeholder = 0; // pre-formatted: the chain of the placeholder the content goes into
    uint32_t length = 0;      // the content's expected length, which that chain holds
};

fs_result find_target(fs_volume *vol, const char *path, uint32_t mode, put_target *t)
{
    fs_dir dir;
    char last[PATH_COMPONENT_SIZE];
    fs_result r = path_walk(vol, path, &dir, last);
    if (r == FS_SUCCESS && last[0] == '\0')
        r = FS_INVALID_NAME; // the root has no entry to write
    if (r == FS_SUCCESS) {
        r = dir_find(&dir, last, &t->entry, nullptr);
        t->exists = r == FS_SUCCESS;
        if (r == FS_FILE_NOT_FOUND)
            r = name_validate(last);
    }
    if (r == FS_SUCCESS && t->exists) {
        if (mode & FS_OPEN_EXCLUSIVE)
            r = FS_FILE_DUPLICATED;
        else if (!(t->entry.attr & ATTR_ARCHIVE) || (t->entry.attr & ATTR_DIRECTORY))
            r = FS_NOT_FILE;
        else if ((t->entry.attr & ATTR_READONLY) && !vol->flag_ignore_rdonly_attr)
            r = FS_READONLY;
    }
    if (r == FS_SUCCESS && vol->flag_preformatted) {
        // A spare placeholder whose groups hold the content takes it first;
        // an existing file without one is rewritten in place.
        dir_placeholder_plan plan;
        const fs_result spare = dir_placeholder_set(&dir, last, t->length, &plan);
        if (spare == FS_SUCCESS)
            t->placeholder = short_entry_first_cluster(plan.placeholder_entry);
        else if (!t->exists || spare != FS_NOSPACE)
            r = spare;
        if (r == FS_SUCCESS && !t->exists && t->placeholder == 0)
            r = FS_NOSPACE; // a placeholder without groups cannot take content
    }
    fs_closedir(&dir);
    return r;
}

// An existing file on a pre-formatted volume: the placeholder that holds
// the new content takes the name, the length and the file's attributes, and
// the old entry becomes a placeholder keeping its groups. No chain changes
// hands, so this is a directory change only, made as one recorded step when
// the two sets lie in two groups.
fs_result switch_entries(fs_dir *dir, const char *name, dir_placeholder_plan *plan, uint32_t size)
{
    fs_volume *vol = dir->volume;
    fs_dirent old;
    fs_result r = dir_find(dir, name, &old, nullptr);
    uint8_t retired[SLOT_SIZE];
    if (r == FS_SUCCESS)
        r = dir_read_short_entry(vol, &old, retired);
    if (r != FS_SUCCESS)
        return r;
    // The file keeps its attributes and creation time; the placeholder's
    // first cluster, last access date and bytes 12 and 13 stay.
    constexpr size_t CREATED_OFFSET = 14, CREATED_BYTES = 4;
    uint8_t *slot = plan->slots + (plan->n - 1) * SLOT_SIZE;
    slot[SLOT_ATTR_OFFSET] = retired[SLOT_ATTR_OFFSET];
    memcpy(slot + CREATED_OFFSET, retired + CREATED_OFFSET, CREATED_BYTES);
    short_entry_set_written(slot, fat_timestamp(vol->flag_localtime));
    short_entry_set_size(slot, size);
    retired[SLOT_ATTR_OFFSET] = ATTR_PLACEHOLDER;
    fat_intent_patch patches[2] = {{0, plan->n * uint32_t(SLOT_SIZE), INTENT_PATCH_BYTES, plan->slots},
                                   {fat_cluster_pos(vol, old.entry_cluster) + old.entry_offset, SLOT_SIZE,
                                    INTENT_PATCH_BYTES, retired}};
    if ((r = dir_slot_pos(dir, plan->base, &patches[0].pos)) != FS_SUCCESS)
        return r;
    dir_evict_parked(vol, old.entry_cluster, old.entry_offset);
    if ((r = fat_intent_apply(vol, patches, 2)) != FS_SUCCESS)
        return r;
    if (const uint32_t first = short_entry_first_cluster(retired))
        fat_discard_groups(vol, first); // the old image's cached data is nobody's now
    dircache_drop(dir);
    file_touch(&dir->file);
    return FS_SUCCESS;
}

// Names the written content under the path, in one journaled write.
fs_result publish(fs_volume *vol, const char *path, uint32_t attributes, const put_target &t, uint32_t first,
                  uint32_t size)
{
    fs_dir dir;
    char last[PATH_COMPONENT_SIZE];
    fs_result r = path_walk(vol, path, &dir, last);
    if (r != FS_SUCCESS) {
        fs_closedir(&dir);
        return r;
    }
    fs_dirent d;
    uint32_t index = 0;
    if (t.placeholder != 0) {
        dir_placeholder_plan plan;
        r = dir_placeholder_set(&dir, last, t.length, &plan);
        // Nothing else changed the directory since: the same placeholder.
        if (r == FS_SUCCESS && short_entry_first_cluster(plan.placeholder_entry) != t.placeholder)
            r = FS_INTERNAL;
        if (r == FS_SUCCESS)
            r = t.exists ? switch_entries(&dir, last, &plan, size)
                         : dir_name_placeholder(&dir, &plan, attributes, size, nullptr);
    } else if (!t.exists) {
        r = dir_create_file(&dir, last, attributes, 0, first, size, &d);
    } else if ((r = dir_find(&dir, last, &d, &index)) == FS_SUCCESS) {
        // The entry switches to the new groups in one write; the old ones
        // are freed after it, under a hold of their own (content of no
        // bytes took no groups, so the content's hold may be missing), so
        // a cut in between only leaves them for the next mount to take
        // back.
        uint8_t slot[SLOT_SIZE];
        dir_evict_parked(vol, d.entry_cluster, d.entry_offset);
        r = dir_read_short_entry(vol, &d, slot);
        const uint32_t old_first = short_entry_first_cluster(slot);
        const bool frees = old_first != 0 && old_first != first;
        scan_hold_guard hold(vol);
        if (r == FS_SUCCESS && frees)
            r = hold.take();
        if (r == FS_SUCCESS)
            r = file_write_entry(vol, d.entry_cluster, d.entry_offset, first, size, false);
        if (r == FS_SUCCESS) {
            dir.dircache->records[index].size = size;
            file_touch(&dir.file);
            if (frees)
                r = fat_free_chain(vol, 0, old_first);
        }
        r = hold.release(r); // only once the old chain is free (or the change failed)
    }
    fs_closedir(&dir);
    return r;
}

// Today's order where no spare groups can take the content first: a file
// that exists on a pre-formatted volume is truncated and rewritten in place.
fs_result put_in_place(fs_volume *vol, const char *path, uint32_t length, fs_source source, void *context,
                       uint8_t *piece)
{
    fs_file f;
    // A file on a pre-formatted volume never grows past its own groups: a
    // length they cannot hold is refused before the truncation empties it.
    fs_result r = fs_open(vol, path, FS_OPEN_READONLY | FS_OPEN_APPEND, &f);
    if (r != FS_SUCCESS)
        return r;
    const uint64_t room = f.allocated;
    if ((r = fs_close(&f)) != FS_SUCCESS)
        return r;
    if (length > room)
        return FS_NOSPACE;
    r = fs_open(vol, path, FS_OPEN_CREATE, &f);
    if (r != FS_SUCCESS)
        return r;
    r = write_content(vol, &f, source, context, piece);
    const fs_result closed = fs_close(&f);
    return r != FS_SUCCESS ? r : closed;
}

fs_result put_content(fs_volume *vol, const char *path, uint32_t attributes, uint32_t mode, uint32_t length,
                      fs_source source, void *context, uint8_t *piece, bool *in_place)
{
    put_target t;
    t.length = length;
    fs_result r = find_target(vol, path, mode, &t);
    if (r != FS_SUCCESS)
        return r;
    if (t.exists && vol->flag_preformatted && t.placeholder == 0) {
        if (in_place)
            *in_place = true;
        return put_in_place(vol, path, length, source, context, piece);
    }
    if (attributes == 0)
        attributes = ATTR_ARCHIVE;
    if (vol->flag_create_rdonly)
        attributes |= ATTR_READONLY;

    fs_file f;
    if ((r = file_open_unnamed(&f, vol, t.placeholder)) != FS_SUCCESS)
        return r;
    r = write_content(vol, &f, source, context, piece);
    uint32_t first = 0, size = 0;
    if (r == FS_SUCCESS)
        r = file_commit_unnamed(&f, &first, &size);
    if (r != FS_SUCCESS) {
        file_end_unnamed(&f, UNNAMED_DROPPED);
        return r;
    }
    r = publish(vol, path, attributes, t, first, size);
    const fs_result ended = file_end_unnamed(&f, r == FS_SUCCESS ? UNNAMED_PUBLISHED : UNNAMED_UNCERTAIN);
    return r != FS_SUCCESS ? r : ended;
}

fs_result read_source_file(void *context, void *buffer, uint32_t length, uint32_t *got)
{
    fs_result r = fs_read(static_cast<fs_file *>(context), buffer, length, got);
    return r == FS_EOF ? FS_SUCCESS : r;
}

} // namespace

fs_result fs_put(fs_volume *vol, const char *path, uint32_t attributes, uint32_t mode, uint32_t length,
                 fs_source source, void *context, bool *in_place)
{
    if (in_place)
        *in_place = false;
    if (!vol || !path || !source)
        return FS_INVALID_PARAM;
    if (!fs_is_mounted(vol))
        return FS_NOT_MOUNTED;
    if (vol->flag_readonly)
        return FS_READONLY;
    if (attributes & ATTR_DIRECTORY)
        return FS_INVALID_PARAM;
    auto *piece = static_cast<uint8_t *>(fs_buffer_alloc(put_piece_size(vol)));
    if (!piece)
        return FS_NOMEM;
    const fs_result r = put_content(vol, path, attributes, mode, length, source, context, piece, in_place);
    fs_buffer_free(piece);
    return r;
}

fs_result fs_put_in_place(fs_volume *vol, const char *path, uint32_t length, bool *in_place)
{
    if (!vol || !path || !in_place)
        return FS_INVALID_PARAM;
    if (!fs_is_mounted(vol))
        return FS_NOT_MOUNTED;
    put_target t;
    t.length = length;
    const fs_result r = find_target(vol, path, 0, &t);
    if (r == FS_SUCCESS)
        *in_place = t.exists && vol->flag_preformatted && t.placeholder == 0;
    return r;
}

fs_result fs_put_room(fs_volume *vol, const char *path, uint64_t *bytes)
{
    if (!vol || !path || !bytes)
        return FS_INVALID_PARAM;
    if (!fs_is_mounted(vol))
        return FS_NOT_MOUNTED;
    fs_dir dir;
    char last[PATH_COMPONENT_SIZE];
    fs_result r = path_walk(vol, path, &dir, last);
    if (r == FS_SUCCESS && last[0] == '\0')
        r = FS_INVALID_NAME;
    fs_dirent entry{};
    bool exists = false;
    if (r == FS_SUCCESS) {
        r = dir_find(&dir, last, &entry, nullptr);
        exists = r == FS_SUCCESS;
        if (r == FS_FILE_NOT_FOUND)
            r = name_validate(last);
    }
    if (r == FS_SUCCESS && exists && (!(entry.attr & ATTR_ARCHIVE) || (entry.attr & ATTR_DIRECTORY)))
        r = FS_NOT_FILE;
    // Where files never grow, only whole placeholders take content.
    uint64_t room = vol->flag_preformatted ? 0 : vol->free_bytes;
    if (r == FS_SUCCESS && vol->flag_preformatted)
        r = dir_placeholder_room(&dir, last, &room);
    fs_closedir(&dir);
    if (r == FS_SUCCESS && exists) {
        fs_file f;
        if ((r = fs_open(vol, path, FS_OPEN_READONLY, &f)) != FS_SUCCESS)
            return r;
        // The chain is walked at the first transfer; its groups are asked for now.
        r = file_load_chain(&f);
        const uint64_t own = f.allocated;
        const fs_result closed = fs_close(&f);
        if (r == FS_SUCCESS)
            r = closed;
        if (r != FS_SUCCESS)
            return r;
        room = vol->flag_preformatted ? (own > room ? own : room) : room + own;
    }
    if (r == FS_SUCCESS)
        *bytes = room;
    return r;
}

fs_result fs_copy(fs_volume *vol, const char *source, const char *destination)
{
    if (!vol || !source || !destination)
        return FS_INVALID_PARAM;
    const char *src = source;
    if (path_is_separator(src[0])) {
        src++;
        if (path_is_separator(src[0]))
            return FS_INVALID_PARAM;
    }
    const char *dst = path_is_separator(destination[0]) ? destination + 1 : destination;
    const size_t src_len = strlen(src);
    const size_t dst_len = strlen(dst);
    if (src_len == 0 || path_is_separator(src[src_len - 1]))
        return FS_INVALID_PARAM;
    if (dst_len == 0 || path_is_separator(dst[0]) || path_is_separator(dst[dst_len - 1]))
        return FS_INVALID_PARAM;

    fs_dirent from;
    fs_result r = fs_stat(vol, source, &from);
    if (r != FS_SUCCESS)
        return r;
    if (from.attr & ATTR_DIRECTORY)
        return FS_NOT_FILE;
    fs_file in;
    if ((r = file_open_entry(&in, vol, from.entry_cluster, from.entry_offset, FS_OPEN_READONLY)) != FS_SUCCESS)
        return r;
    // The destination takes the source's attributes with its content, in
    // the one write that names it: a read-only source copies whole.
    r = fs_put(vol, destination, from.attr, FS_OPEN_CREATE | FS_OPEN_EXCLUSIVE, from.size, read_source_file, &in,
               nullptr);
    fs_close(&in);
    return r;
}
