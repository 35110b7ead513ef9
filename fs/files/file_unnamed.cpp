// Files written before any entry names them: the content of a copy or of a
// replacement goes into groups that no entry names yet, so that one
// journaled write can later name them whole. Until then a cut leaves the
// groups to nobody, and the scan hold taken with the first group makes the
// next mount give them back.
#include "fs/files/entry.h"
#include "fs/files/file.h"
#include "fs/files/group_list.h"
#include "fs/volume/fat.h"

fs_result file_open_unnamed(fs_file *file, fs_volume *vol, uint32_t first)
{
    if (!file)
        return FS_INVALID_PARAM;
    *file = fs_file{};
    if (!fs_is_mounted(vol))
        return FS_NOT_MOUNTED;
    if (vol->flag_readonly)
        return FS_READONLY;
    file->volume = vol;
    file->attr = ATTR_ARCHIVE;
    file->unnamed = true;
    // A placeholder's chain is written in place and never grows; on a
    // pre-formatted volume nothing else may be taken.
    file->no_grow = first != 0 || vol->flag_preformatted;
    file->pending_first = first;
    file->truncate_pending = true; // the content starts empty, whatever the chain held
    return file_make_open(file, true);
}

fs_result file_commit_unnamed(fs_file *file, uint32_t *first, uint32_t *size)
{
    if (!file || !file->open || !file->unnamed)
        return FS_FILE_NOT_OPENED;
    if (file->io_error)
        return FS_DEVICE;
    fs_result r = file_load_chain(file);
    if (r == FS_SUCCESS && file->groups.count != 0)
        r = fat_commit_groups(file->volume, file->groups.items, file->groups.count);
    if (r != FS_SUCCESS)
        return r;
    *first = file->groups.count != 0 ? file->groups.items[0] : 0;
    *size = file->size;
    return FS_SUCCESS;
}

fs_result file_end_unnamed(fs_file *file, unnamed_end how)
{
    if (!file || !file->open || !file->unnamed)
        return FS_SUCCESS;
    fs_result r = FS_SUCCESS;
    // Groups taken for content nobody will name go back at once; a
    // placeholder's stay with it. When it is not known whether an entry
    // names them (a publication that failed part-way), they stay, and the
    // next mount's walk decides.
    if (how == UNNAMED_DROPPED && !file->no_grow && file->groups.count != 0)
        r = fat_free_chain(file->volume, 0, file->groups.items[0]);
    r = file_release_scan(file, how == UNNAMED_UNCERTAIN ? FS_DEVICE : r);
    file->volume->users.fetch_sub(1);
    group_list_clear(&file->groups);
    *file = fs_file{};
    return how == UNNAMED_UNCERTAIN ? FS_SUCCESS : r;
}
