// Walking a path from the root to the directory that holds its last
// component. Internal.
#pragma once
#include "fs/fs.h"

// Opens every directory on the way in turn (each one closed again, which
// parks it with its cache) and leaves dir open on the directory holding the
// last component, which goes to last (91 bytes). The root path leaves the
// root open with an empty last component. The caller closes dir with
// fs_closedir in every case; after a failure it is already closed.
fs_result path_walk(fs_volume *vol, const char *path, fs_dir *dir, char *last);
