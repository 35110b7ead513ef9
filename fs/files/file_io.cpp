// Reading, writing and positioning an open file, and what a handle answers
// about itself. A position maps to its group by one division through the
// group list: no transfer follows the chain, and each stays inside a group,
// which is one cache unit.
#include "fs/files/file.h"
#include "fs/volume/fat.h"

#include <cstdint>

namespace {

constexpr uint64_t FILE_MAX_LENGTH = UINT32_MAX;

uint32_t min32(uint64_t a, uint64_t b) { return uint32_t(a < b ? a : b); }

// How many groups from index on follow each other on the medium, at most
// `most`: a span the device layer moves in few large transfers.
uint32_t consecutive_groups(const fs_file *file, uint32_t index, uint32_t most)
{
    const uint32_t cpg = file->volume->info.clusters_per_group;
    const uint32_t *items = file->groups.items;
    uint32_t n = 1;
    while (n < most && index + n < file->groups.count && items[index + n] == items[index + n - 1] + cpg)
        n++;
    return n;
}

// Writes bytes inside the current length from the position on; returns the
// bytes written, stopping at a failed transfer (io_error set). old_end is
// the length before this fs_write grew the file.
uint32_t write_inside(fs_file *file, const uint8_t *src, uint32_t length, uint32_t old_end)
{
    fs_volume *vol = file->volume;
    const uint32_t group = vol->bytes_per_group;
    uint32_t done = 0;
    while (done < length && file->position < file->size) {
        const uint32_t index = file->position / group;
        if (index >= file->groups.count) {
            file->io_error = true;
            break;
        }
        const uint32_t within = file->position % group;
        const uint32_t want = min32(file->size - file->position, length - done);
        // A group that starts at or past the old end holds no byte of the
        // file, on the medium either (fs_write first writes back a
        // truncation the entry does not record yet): it is blanked instead
        // of read from the device, so a piecewise write of a group costs one
        // device write, as a whole-group one does.
        if (within == 0 && file->position >= old_end && want < group &&
            !fat_blank_group(vol, file->groups.items[index])) {
            file->io_error = true;
            break;
        }
        // Whole groups that follow each other go to the device as one span.
        const uint32_t span = within == 0 && want >= group ? consecutive_groups(file, index, want / group) : 0;
        const uint32_t n = span ? fat_write_span(vol, file->groups.items[index], span, 0, src + done, span * group)
                                : fat_write_data(vol, file->groups.items[index], within, src + done, want);
        if (n == 0) {
            file->io_error = true;
            break;
        }
        file->position += n;
        file->dirty = true;
        done += n;
    }
    return done;
}

} // namespace

fs_result fs_read(fs_file *file, void *buffer, uint32_t length, uint32_t *bytes_read)
{
    if (bytes_read)
        *bytes_read = 0;
    if (!file || !file->open)
        return FS_FILE_NOT_OPENED;
    if (!buffer || length == 0)
        return FS_INVALID_PARAM;
    fs_result r = file_load_chain(file);
    if (r != FS_SUCCESS)
        return r;
    fs_volume *vol = file->volume;
    const uint32_t group = vol->bytes_per_group;
    auto *dst = static_cast<uint8_t *>(buffer);
    uint32_t done = 0;
    while (file->position < file->size) {
        const uint32_t index = file->position / group;
        if (index >= file->groups.count) {
            file->io_error = true;
            break;
        }
        const uint32_t want = min32(file->size - file->position, length - done);
        // Groups that follow each other on the medium are read as one span.
        const uint32_t within = file->position % group;
        const uint32_t span = consecutive_groups(file, index, (within + want + group - 1) / group);
        const uint32_t n = span > 1 || file->uncached
                               ? fat_read_span(vol, file->groups.items[index], span, within, dst + done, want,
                                               file->uncached)
                               : fat_read_data(vol, file->groups.items[index], within, dst + done, want);
        if (n == 0) {
            file->io_error = true;
            break;
        }
        file->position += n;
        done += n;
        if (done == length)
            break;
    }
    if (bytes_read)
        *bytes_read = done;
    if (done != 0)
        return FS_SUCCESS; // a short read at the end or before a failure
    return file->position < file->size ? FS_DEVICE : FS_EOF;
}

fs_result fs_write(fs_file *file, const void *buffer, uint32_t length)
{
    if (!file || !file->open)
        return FS_FILE_NOT_OPENED;
    if (file->read_only)
        return FS_READONLY;
    if (!buffer || length == 0)
        return FS_INVALID_PARAM;
    fs_result r = file_load_chain(file);
    if (r != FS_SUCCESS)
        return r;
    // No file passes 2^32 - 1 bytes: refused before anything changes, so
    // the length stays and no group is touched.
    const uint32_t start = file->position < file->size ? file->position : file->size;
    if (uint64_t(start) + length > FILE_MAX_LENGTH)
        return FS_NOSPACE;
    file->position = start;

    // The entry still counts bytes past the handle's end (a truncation not
    // yet written back): it is written back before the write grows the file
    // into them. Cut off mid-write, the card then shows the file shorter,
    // never its old length over bytes half rewritten.
    if (!file->is_dir && file->entry_cluster != 0 && file->entry_size > file->size &&
        uint64_t(start) + length > file->size) {
        r = file_sync(file);
        if (r != FS_SUCCESS) {
            file->io_error = true;
            return r;
        }
    }

    const auto *src = static_cast<const uint8_t *>(buffer);
    const uint32_t old_end = file->size;
    uint32_t done = 0;
    for (;;) {
        done += write_inside(file, src + done, length - done, old_end);
        if (done == length)
            return FS_SUCCESS;
        if (file->position != file->size) {
            // A transfer failed. The length this call added but did not
            // fill is taken back, so no close records bytes never written.
            if (file->size > old_end)
                file->size = file->position > old_end ? file->position : old_end;
            file->io_error = true;
            return FS_DEVICE;
        }
        // At the end: groups for the rest first, then the length.
        const uint32_t new_end = file->size + (length - done);
        r = file_reserve(file, new_end);
        if (r != FS_SUCCESS) {
            file->io_error = true;
            return r;
        }
        if (file->allocated < new_end) {
            file->io_error = true;
            return FS_INTERNAL;
        }
        file->size = new_end;
        file->dirty = true;
    }
}

fs_result fs_seek(fs_file *file, uint32_t position)
{
    if (!file || !file->open)
        return FS_FILE_NOT_OPENED;
    fs_result r = file_load_chain(file);
    if (r != FS_SUCCESS)
        return r;
    if (position > file->size)
        return FS_INVALID_PARAM;
    file->position = position;
    return FS_SUCCESS;
}

uint32_t fs_tell(fs_file *file)
{
    if (!file || !file->open || file_load_chain(file) != FS_SUCCESS)
        return 0;
    return file->position;
}

fs_result fs_rewind(fs_file *file)
{
    if (!file || !file->open)
        return FS_FILE_NOT_OPENED;
    file->position = 0;
    file->io_error = false;
    return FS_SUCCESS;
}

bool fs_eof(const fs_file *file)
{
    if (!file || !file->open || file->pending_first != 0)
        return false;
    return file->position >= file->size;
}

bool fs_error(const fs_file *file) { return file && file->open && file->io_error; }

uint32_t fs_file_size(const fs_file *file) { return file && file->open ? file->size : 0; }

uint8_t fs_file_attr(const fs_file *file) { return file && file->open ? file->attr : 0; }

bool fs_file_is_readonly(const fs_file *file) { return file && file->open && file->read_only; }

bool fs_file_is_open(const fs_file *file) { return file && file->open; }
