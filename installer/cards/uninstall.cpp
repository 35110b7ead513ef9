// Removing the firmware: on the write mount every firmware file present is
// removed, which on a pre-formatted card turns its entry back into a
// placeholder that keeps its groups for the next install.
#include "installer/cards/card.h"

namespace {

fs_result uninstall_failed(fs_volume &volume, bool mounted, const std::string &message, fs_result result)
{
    report_error(message.c_str(), result);
    if (mounted)
        fs_unmount(&volume);
    return result;
}

} // namespace

fs_result uninstall_firmware(const char *device_path)
{
    fs_volume volume;
    fs_result r = fs_mount(&volume, device_path, CARD_START_SECTOR, CARD_SECTOR_COUNT, WRITE_MOUNT_FLAGS);
    if (r != FS_SUCCESS)
        return uninstall_failed(volume, false, "Open device or mount device failed!", r);

    for (const char *path : {FIRMWARE_MAIN_PATH, FIRMWARE_SECOND_PATH}) {
        fs_dirent entry;
        // A file that is not there is nothing to remove; one that cannot be
        // looked up may well be there, and the card must not read as clean.
        r = fs_stat(&volume, path, &entry);
        if (r == FS_FILE_NOT_FOUND)
            continue;
        if (r == FS_SUCCESS)
            r = fs_remove(&volume, path);
        if (r != FS_SUCCESS)
            return uninstall_failed(volume, true, std::string("Remove file \"") + path + "\" failed!", r);
    }
    // A failed unmount is retried once by the failure path.
    if ((r = fs_unmount(&volume)) != FS_SUCCESS)
        return uninstall_failed(volume, true, "Un-mount FS failed!", r);
    return FS_SUCCESS;
}
