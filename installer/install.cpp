// Installing a firmware image: the host file is copied in 1024-byte pieces
// into the groups of a spare placeholder, which takes the firmware's name
// once the image is whole (the old image, if any, becomes a placeholder in
// the same step); only with no spare placeholder left is an existing image
// rewritten in its own groups. All on a write mount that the device layer
// surrounds with releasing the disk's host volumes and blanking its first
// sector.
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
    if (attempt.mounted)
        fs_unmount(&attempt.volume);
    return result;
}

// The host file as the library reads it, in the installer's pieces, telling
// the progress after each; it also tells how far the copy got, so that a
// failure is reported as the step it happened in.
struct HostImage {
    FILE *in;
    uint64_t total;
    const InstallProgress *progress;
    uint64_t copied = 0;
    bool started = false;   // the library asked for content: the target was found
    bool finished = false;  // the whole file was handed over
    bool read_failed = false;

    static fs_result read(void *context, void *buffer, uint32_t length, uint32_t *got)
    {
        auto *self = static_cast<HostImage *>(context);
        self->started = true;
        const size_t want = length < FIRMWARE_COPY_CHUNK ? length : FIRMWARE_COPY_CHUNK;
        const size_t n = fread(buffer, 1, want, self->in);
        *got = uint32_t(n);
        if (n == 0 && ferror(self->in)) {
            self->read_failed = true;
            return FS_INTERNAL;
        }
        if (n == 0) {
            self->finished = true;
            return FS_SUCCESS;
        }
        self->copied += n;
        if (*self->progress)
            (*self->progress)(self->copied, self->total);
        return FS_SUCCESS;
    }
};

} // namespace

fs_result install_firmware(const char *device_path, const char *main_path, const char *second_path,
                           char *error_text, size_t error_capacity, const InstallProgress &progress,
                           bool *in_place)
{
    InstallAttempt attempt;
    const char *target_path = second_path ? FIRMWARE_SECOND_PATH : FIRMWARE_MAIN_PATH;
    const char *source_path = second_path ? second_path : main_path;
    if (in_place)
        *in_place = false;

    // The host file is opened before anything touches the card: an install
    // that cannot read its source must leave the card, and the firmware
    // already on it, as they were.
    attempt.source = source_path ? fopen(source_path, "rb") : nullptr;
    if (!attempt.source)
        return install_failed(attempt, quoted_message("Open FW file ", source_path ? source_path : "", " failed!"),
                              FS_FILE_NOT_FOUND, error_text, error_capacity);
    struct stat host;
    const uint64_t total = fstat(fileno(attempt.source), &host) == 0 ? uint64_t(host.st_size) : 0;

    const fs_result mounted =
        fs_mount(&attempt.volume, device_path, CARD_START_SECTOR, CARD_SECTOR_COUNT, WRITE_MOUNT_FLAGS);
    if (mounted != FS_SUCCESS)
        return install_failed(attempt, "Open device or mount device failed!", mounted, error_text,
                              error_capacity);
    attempt.mounted = true;

    // The image goes into a spare placeholder's groups first and is named
    // only once it is whole, so a cut leaves the old image or the new one.
    HostImage image{attempt.source, total, &progress};
    bool rewritten_in_place = false;
    const uint32_t length = total <= UINT32_MAX ? uint32_t(total) : 0;
    fs_result r = fs_put(&attempt.volume, target_path, 0, 0, length, HostImage::read, &image, &rewritten_in_place);
    if (in_place)
        *in_place = rewritten_in_place;
    if (image.read_failed)
        return install_failed(attempt, quoted_message("Error occurred when reading the FW ", source_path, " file!"),
                              FS_INTERNAL, error_text, error_capacity);
    if (r != FS_SUCCESS) {
        const std::string message = !image.started  ? quoted_message("Open device file ", target_path, " failed!")
                                    : !image.finished ? std::string("Error occurred when writing the FW file!")
                                                      : quoted_message("Close device file ", target_path, " failed!");
        return install_failed(attempt, message, r, error_text, error_capacity);
    }
    // A failed unmount is retried once by the failure path.
    if ((r = fs_unmount(&attempt.volume)) != FS_SUCCESS)
        return install_failed(attempt, "Un-mount FS failed!", r, error_text, error_capacity);
    fclose(attempt.source);
    return FS_SUCCESS;
}

fs_result install_firmware_retrying(const DiskEntry &disk, const std::string &host_path, std::string &error_text,
                                    bool second_image, unsigned pause_ms, const InstallProgress &progress,
                                    bool *in_place)
{
    const char *main_path = second_image ? nullptr : host_path.c_str();
    const char *second_path = second_image ? host_path.c_str() : nullptr;
    // Every failed attempt writes its reason here; the caller sees the last.
    char reason[INSTALL_ERROR_TEXT_CAP] = {};
    fs_result r = FS_SUCCESS;
    for (int attempt = 0; attempt < INSTALL_ATTEMPTS; attempt++) {
        r = install_firmware(disk.device_id.c_str(), main_path, second_path, reason, sizeof reason, progress,
                             in_place);
        // The card gets time to settle after every attempt, a successful one too.
        if (pause_ms > 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms));
        if (r == FS_SUCCESS)
            return r;
    }
    error_text = reason;
    return r;
}
