// Installing a firmware image: the host file is copied in 1024-byte pieces
// into the groups that the card's firmware entry owns (a placeholder taken
// over, or the existing file truncated), on a write mount that the device
// layer surrounds with releasing the disk's host volumes and blanking its
// first sector.
#include "fs/device/blkdev.h"
#include "installer/card.h"

#include <chrono>
#include <sys/stat.h>
#include <cstdio>
#include <thread>

namespace {

// The message text of an attempt: longer texts (long host paths) are cut to
// what its 128-byte buffer holds.
constexpr size_t INSTALL_MESSAGE_CAP = 128;

std::string bounded_message(const std::string &text)
{
    return text.substr(0, INSTALL_MESSAGE_CAP - 1);
}

std::string quoted_message(const char *before, const char *path, const char *after)
{
    return bounded_message(std::string(before) + "\"" + path + "\"" + after);
}

// What an attempt holds; released by install_failed on every failure.
struct InstallAttempt {
    fs_volume volume;
    bool mounted = false;
    fs_file target;
    FILE *source = nullptr;
};

fs_result install_failed(InstallAttempt &attempt, const std::string &message, fs_result result,
                         char *error_text, size_t error_capacity)
{
    // A failed mount has reset the record: its reason text is then empty.
    const char *reason = blkdev_reason(&attempt.volume.dev);
    if (error_text && error_capacity > 0)
        snprintf(error_text, error_capacity, "%s", reason);
    report_reason(reason);
    report_error(message.c_str(), result);
    if (attempt.source)
        fclose(attempt.source);
    fs_close(&attempt.target); // nothing happens to a handle never opened
    if (attempt.mounted)
        fs_unmount(&attempt.volume);
    return result;
}

} // namespace

fs_result install_firmware(const char *device_path, const char *main_path, const char *second_path,
                           char *error_text, size_t error_capacity, const InstallProgress &progress)
{
    InstallAttempt attempt;
    const char *target_path = second_path ? FIRMWARE_SECOND_PATH : FIRMWARE_MAIN_PATH;
    const char *source_path = second_path ? second_path : main_path;

    // The host file is opened before anything touches the card: opening the
    // target truncates it, and an install that cannot read its source must
    // leave the card, and the firmware already on it, as they were.
    attempt.source = source_path ? fopen(source_path, "rb") : nullptr;
    if (!attempt.source)
        return install_failed(attempt, quoted_message("Open FW file ", source_path ? source_path : "", " failed!"),
                              FS_FILE_NOT_FOUND, error_text, error_capacity);

    const fs_result mounted =
        fs_mount(&attempt.volume, device_path, CARD_START_SECTOR, CARD_SECTOR_COUNT, WRITE_MOUNT_FLAGS);
    if (mounted != FS_SUCCESS)
        return install_failed(attempt, "Open device or mount device failed!", mounted, error_text,
                              error_capacity);
    attempt.mounted = true;

    fs_result r = fs_open(&attempt.volume, target_path, FS_OPEN_CREATE, &attempt.target);
    if (r != FS_SUCCESS)
        return install_failed(attempt, quoted_message("Open device file ", target_path, " failed!"), r, error_text,
                              error_capacity);

    struct stat host;
    const uint64_t total = fstat(fileno(attempt.source), &host) == 0 ? uint64_t(host.st_size) : 0;
    uint64_t copied = 0;
    uint8_t piece[FIRMWARE_COPY_CHUNK];
    while (!feof(attempt.source)) {
        const size_t length = fread(piece, 1, sizeof piece, attempt.source);
        if (ferror(attempt.source))
            return install_failed(attempt,
                                  quoted_message("Error occurred when reading the FW ", source_path, " file!"),
                                  FS_INTERNAL, error_text, error_capacity);
        if (length == 0)
            continue;
        if ((r = fs_write(&attempt.target, piece, uint32_t(length))) != FS_SUCCESS)
            return install_failed(attempt, "Error occurred when writing the FW file!", r, error_text,
                                  error_capacity);
        copied += length;
        if (progress)
            progress(copied, total);
    }

    // Closing writes the length and first cluster back after the data.
    if ((r = fs_close(&attempt.target)) != FS_SUCCESS)
        return install_failed(attempt, quoted_message("Close device file ", target_path, " failed!"), r, error_text,
                              error_capacity);
    // A failed unmount is retried once by the failure path.
    if ((r = fs_unmount(&attempt.volume)) != FS_SUCCESS)
        return install_failed(attempt, "Un-mount FS failed!", r, error_text, error_capacity);
    fclose(attempt.source);
    return FS_SUCCESS;
}

fs_result install_firmware_retrying(const DiskEntry &disk, const std::string &host_path, std::string &error_text,
                                    bool second_image, unsigned pause_ms, const InstallProgress &progress)
{
    const char *main_path = second_image ? nullptr : host_path.c_str();
    const char *second_path = second_image ? host_path.c_str() : nullptr;
    // Every failed attempt writes its reason here; the caller sees the last.
    char reason[INSTALL_ERROR_TEXT_CAP] = {};
    fs_result r = FS_SUCCESS;
    for (int attempt = 0; attempt < INSTALL_ATTEMPTS; attempt++) {
        r = install_firmware(disk.device_id.c_str(), main_path, second_path, reason, sizeof reason, progress);
        // The card gets time to settle after every attempt, a successful one too.
        if (pause_ms > 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms));
        if (r == FS_SUCCESS)
            return r;
    }
    error_text = reason;
    return r;
}
