// The path operations: each walks its path from the root to the directory
// holding the last component, then makes one directory update or opens the
// entry. Every handle opened here is closed on every exit; the directories
// passed stay parked with their caches for the next walk.
#include "fs/files/path.h"

#include "fs/files/dir.h"
#include "fs/files/dir_update.h"
#include "fs/files/entry.h"
#include "fs/files/file.h"
#include "fs/files/path_cut.h"
#include "fs/files/short_entry.h"

#include <cstring>

namespace {

// The last component's directory and the last component, or the failure.
struct walked {
    fs_dir dir;
    char last[PATH_COMPONENT_SIZE];
};

fs_result open_entry_file(fs_volume *vol, const fs_dirent *d, uint32_t mode, fs_file *file)
{
    if (file)
        return file_open_entry(file, vol, d->entry_cluster, d->entry_offset, mode);
    fs_file local;
    fs_result r = file_open_entry(&local, vol, d->entry_cluster, d->entry_offset, mode);
    if (r != FS_SUCCESS)
        return r;
    return fs_close(&local);
}

fs_result open_entry_dir(fs_volume *vol, uint32_t entry_cluster, uint32_t entry_offset, uint32_t mode,
                         fs_dir *dir)
{
    if (dir)
        return dir_open(dir, vol, entry_cluster, entry_offset, mode & FS_OPEN_READONLY);
    fs_dir local;
    fs_result r = dir_open(&local, vol, entry_cluster, entry_offset, mode & FS_OPEN_READONLY);
    if (r != FS_SUCCESS)
        return r;
    return fs_closedir(&local);
}

// Walks the path and runs one directory update on its last component.
template <typename Update> fs_result on_last(fs_volume *vol, const char *path, Update update)
{
    if (!vol || !path)
        return FS_INVALID_PARAM;
    walked w;
    fs_result r = path_walk(vol, path, &w.dir, w.last);
    if (r == FS_SUCCESS)
        r = update(&w.dir, w.last);
    fs_closedir(&w.dir);
    return r;
}

} // namespace

namespace {

// The directories a walk has entered, root first, so that ".." goes back to
// the very directory it came from under its own key: opened through the
// ".." entry instead, a directory would get a second handle whose cache the
// first never sees (and the ".." of a directory in the root names no
// groups at all). Keys past the deepest kept level are not remembered.
constexpr uint32_t WALK_KEPT_LEVELS = 256;

struct walk_trail {
    uint32_t depth = 0; // directories entered below the root
    uint32_t cluster[WALK_KEPT_LEVELS];
    uint32_t offset[WALK_KEPT_LEVELS];
};

// Opens the directory that name leads to from dir, which stays open on it;
// "." keeps dir, ".." reopens the directory the trail came from.
fs_result walk_into(fs_volume *vol, fs_dir *dir, const char *name, walk_trail *trail)
{
    fs_dirent d;
    fs_result r = fs_dir_find(dir, name, &d);
    if (r != FS_SUCCESS)
        return r;
    if (!(d.attr & ATTR_DIRECTORY))
        return FS_NOT_DIR; // never opened: a file must not get a second record
    uint32_t cluster = d.entry_cluster;
    uint32_t offset = d.entry_offset;
    if (dir_name_is_dot(d.long_name)) {
        if (strcmp(d.long_name, ".") == 0)
            return FS_SUCCESS;
        if (trail->depth == 0)
            return FS_INVALID_FS_FORMAT; // the root holds no dot entries
        const uint32_t up = trail->depth - 1;
        if (up >= WALK_KEPT_LEVELS)
            return FS_NOMEM;
        cluster = up == 0 ? 0 : trail->cluster[up];
        offset = up == 0 ? 0 : trail->offset[up];
        trail->depth--;
    } else {
        trail->depth++;
        if (trail->depth < WALK_KEPT_LEVELS) {
            trail->cluster[trail->depth] = cluster;
            trail->offset[trail->depth] = offset;
        }
    }
    fs_closedir(dir);
    return dir_open(dir, vol, cluster, offset, 0);
}

bool ends_in_dot(const char *path)
{
    path_cursor cur;
    char name[PATH_COMPONENT_SIZE];
    bool is_last = false;
    if (path_begin(&cur, path) != FS_SUCCESS)
        return false;
    while (path_next_component(&cur, name, &is_last) == FS_SUCCESS)
        if (is_last)
            return dir_name_is_dot(name);
    return false;
}

// path_walk, keeping the trail of the directories entered.
fs_result walk_path(fs_volume *vol, const char *path, fs_dir *dir, char *last, walk_trail *trail)
{
    if (!vol || !path || !dir || !last)
        return FS_INVALID_PARAM;
    last[0] = '\0';
    fs_result r = dir_open(dir, vol, 0, 0, 0);
    path_cursor cur;
    if (r == FS_SUCCESS)
        r = path_begin(&cur, path);
    while (r == FS_SUCCESS) {
        bool is_last = false;
        if ((r = path_next_component(&cur, last, &is_last)) != FS_SUCCESS || is_last)
            break;
        r = walk_into(vol, dir, last, trail);
    }
    if (r != FS_SUCCESS)
        fs_closedir(dir);
    return r;
}

} // namespace

fs_result path_walk(fs_volume *vol, const char *path, fs_dir *dir, char *last)
{
    walk_trail trail;
    return walk_path(vol, path, dir, last, &trail);
}

// The cached record: what opening needs, with no device access.
static fs_result lookup_cached(fs_volume *vol, const char *path, uint32_t attributes, uint32_t mode, fs_dirent *out)
{
    if (!out)
        return FS_INVALID_PARAM;
    return on_last(vol, path, [&](fs_dir *dir, const char *name) {
        return dir_lookup_or_create(dir, name, attributes, mode, out);
    });
}

fs_result fs_lookup(fs_volume *vol, const char *path, uint32_t attributes, uint32_t mode, fs_dirent *out)
{
    fs_result r = lookup_cached(vol, path, attributes, mode, out);
    if (r != FS_SUCCESS && r != FS_FILE_DUPLICATED)
        return r;
    // A file written since its directory was cached has a new length on the
    // card that the cached record does not know; the entry tells it.
    uint8_t slot[SLOT_SIZE];
    if (dir_read_short_entry(vol, out, slot) != FS_SUCCESS)
        return FS_DEVICE;
    out->attr = short_entry_attr(slot);
    out->size = short_entry_size(slot);
    return r;
}

fs_result fs_stat(fs_volume *vol, const char *path, fs_dirent *out) { return fs_lookup(vol, path, 0, 0, out); }

fs_result fs_open(fs_volume *vol, const char *path, uint32_t mode, fs_file *file)
{
    fs_dirent d;
    fs_result r = lookup_cached(vol, path, ATTR_ARCHIVE, mode, &d);
    if (r != FS_SUCCESS)
        return r;
    if (!(d.attr & ATTR_ARCHIVE))
        return FS_NOT_FILE;
    return open_entry_file(vol, &d, mode, file);
}

fs_result fs_create(fs_volume *vol, const char *path) { return fs_open(vol, path, FS_OPEN_CREATE, nullptr); }

fs_result fs_opendir(fs_volume *vol, const char *path, uint32_t mode, fs_dir *dir)
{
    if (!vol || !path)
        return FS_INVALID_PARAM;
    if (path_is_root(path))
        return open_entry_dir(vol, 0, 0, mode, dir);
    if (!(mode & FS_OPEN_EXCLUSIVE) && ends_in_dot(path)) {
        // A path ending in "." or ".." opens the directory it means under
        // that directory's own key, as a walk through them does.
        walked w;
        walk_trail trail;
        fs_result r = walk_path(vol, path, &w.dir, w.last, &trail);
        if (r != FS_SUCCESS)
            return r;
        const bool dot = dir_name_is_dot(w.last) && w.dir.file.entry_cluster != 0;
        if (dot)
            r = walk_into(vol, &w.dir, w.last, &trail);
        const uint32_t cluster = w.dir.file.entry_cluster;
        const uint32_t offset = w.dir.file.entry_offset;
        fs_closedir(&w.dir);
        if (dot)
            return r != FS_SUCCESS ? r : open_entry_dir(vol, cluster, offset, mode, dir);
    }
    fs_dirent d;
    fs_result r = lookup_cached(vol, path, ATTR_DIRECTORY, mode, &d);
    if (r != FS_SUCCESS)
        return r;
    if (!(d.attr & ATTR_DIRECTORY))
        return FS_NOT_DIR;
    return open_entry_dir(vol, d.entry_cluster, d.entry_offset, mode, dir);
}

fs_result fs_mkdir(fs_volume *vol, const char *path)
{
    return fs_opendir(vol, path, FS_OPEN_CREATE | FS_OPEN_EXCLUSIVE, nullptr);
}

fs_result fs_remove(fs_volume *vol, const char *path)
{
    return on_last(vol, path, [](fs_dir *dir, const char *name) { return dir_remove(dir, name); });
}

fs_result fs_retire(fs_volume *vol, const char *path)
{
    return on_last(vol, path, [](fs_dir *dir, const char *name) { return dir_retire(dir, name); });
}

fs_result fs_truncate(fs_volume *vol, const char *path, uint32_t length)
{
    fs_file f;
    fs_result r = fs_open(vol, path, 0, &f);
    if (r != FS_SUCCESS)
        return r;
    r = fs_ftruncate(&f, length);
    fs_result closed = fs_close(&f); // writes the new length to the entry
    return r != FS_SUCCESS ? r : closed;
}

fs_result fs_rename(fs_volume *vol, const char *old_path, const char *new_path)
{
    if (!vol || !old_path || !new_path)
        return FS_INVALID_PARAM;
    // One handle at a time: two open handles on one directory would each
    // miss the other's changes. The old entry is found, and where its set
    // lies, and its directory closed again before the new path is walked.
    walked from;
    fs_result r = path_walk(vol, old_path, &from.dir, from.last);
    fs_dirent source;
    if (r == FS_SUCCESS)
        r = fs_dir_find(&from.dir, from.last, &source);
    dir_source src{source.entry_cluster, source.entry_offset, 0, 0};
    if (r == FS_SUCCESS && (r = dir_measure_found_set(&from.dir.file, source.set_offset, &src.set_slots)) == FS_SUCCESS)
        r = dir_slot_pos(&from.dir, source.set_offset, &src.set_pos);
    const uint32_t from_cluster = from.dir.file.entry_cluster;
    const uint32_t from_offset = from.dir.file.entry_offset;
    fs_closedir(&from.dir);
    if (r != FS_SUCCESS)
        return r;

    walked to;
    if ((r = path_walk(vol, new_path, &to.dir, to.last)) != FS_SUCCESS) {
        fs_closedir(&to.dir);
        return r;
    }
    if (to.dir.file.entry_cluster == from_cluster && to.dir.file.entry_offset == from_offset) {
        r = dir_rename(&to.dir, from.last, to.last, nullptr);
        fs_closedir(&to.dir);
        return r;
    }
    if (dir_name_is_dot(source.long_name))
        r = FS_INVALID_NAME;
    else
        r = dir_move_in(&to.dir, &src, to.last);
    fs_closedir(&to.dir);
    if (r != FS_SUCCESS)
        return r;
    // The move changed the old directory's slots behind its parked cache.
    // The directory is opened by its key: its path may have led through
    // the entry just moved ("x/../x").
    fs_dir old_dir;
    if ((r = dir_open(&old_dir, vol, from_cluster, from_offset, 0)) == FS_SUCCESS) {
        dircache_drop(&old_dir);
        r = file_touch(&old_dir.file);
    }
    const fs_result closed = fs_closedir(&old_dir);
    return r != FS_SUCCESS ? r : closed;
}
