// What the window shows of a disk: its host volumes, the card's label and
// size, and how many firmware files it holds. Read-only mounts only, so a
// status read never writes to the card.
#include "installer/cards/card.h"

#include <cstring>

int count_firmware_files(const char *device_path, int *empty_files, uint64_t *fw_space)
{
    if (empty_files)
        *empty_files = 0;
    if (fw_space)
        *fw_space = 0;
    if (!device_path || !*device_path)
        return -1;
    fs_volume volume;
    if (fs_mount(&volume, device_path, CARD_START_SECTOR, CARD_SECTOR_COUNT, STATUS_MOUNT_FLAGS) != FS_SUCCESS)
        return -1;
    int count = -1, empty = 0;
    // A card without the firmware directory is not one the tool can serve.
    if (fs_opendir(&volume, FIRMWARE_DIR, 0, nullptr) == FS_SUCCESS) {
        count = 0;
        for (const char *path : {FIRMWARE_MAIN_PATH, FIRMWARE_SECOND_PATH}) {
            fs_dirent entry;
            const fs_result r = fs_stat(&volume, path, &entry);
            if (r == FS_SUCCESS && (entry.attr & 0x10) == 0) {
                // An empty image (a cut install of an older version leaves
                // one) serves no device: it is not counted as installed.
                if (entry.size != 0)
                    count++;
                else
                    empty++;
            } else if (r != FS_SUCCESS && r != FS_FILE_NOT_FOUND) {
                // The entry could not be read: the count would be a guess.
                count = -1;
                break;
            }
        }
    }
    uint64_t space = 0;
    if (count >= 0 && fw_space && fs_put_room(&volume, FIRMWARE_MAIN_PATH, &space) == FS_SUCCESS)
        *fw_space = space;
    fs_unmount(&volume);
    if (count >= 0 && empty_files)
        *empty_files = empty;
    return count;
}

DiskStatus get_disk_status(const std::string &device_path)
{
    DiskStatus status;
    status.device = device_path;
    // Zeroed and one byte larger than the cap: the text is always terminated.
    char volumes[STATUS_VOLUMES_BUFFER] = {};
    format_disk_volumes(device_path.c_str(), volumes, STATUS_VOLUMES_CAP);
    status.volumes = volumes;
    if (fs_first_sector_state(device_path.c_str(), CARD_START_SECTOR, &status.first_sector) != FS_SUCCESS)
        return status;

    fs_volume_info info;
    if (read_volume_info(device_path.c_str(), &info) != 0)
        return status;
    status.label = std::string(info.label, strnlen(info.label, sizeof info.label));
    status.size_mib = volume_size_mib(info);

    int empty = 0;
    uint64_t space = 0;
    const int count = count_firmware_files(device_path.c_str(), &empty, &space);
    if (count < 0)
        return status;
    status.fw_space = space;
    status.fw_count = count;
    status.fw_empty = empty;
    status.valid = true;
    return status;
}
