// Installing a firmware image: the host file is copied in 1 MiB pieces into
// the groups of a spare placeholder, which takes the firmware's name once
// the image is whole (the old image, if any, becomes a placeholder in the
// same step); only with no spare placeholder left is an existing image
// rewritten in its own groups. Then the file is read back from the card and
// compared, by hash, with what was read from the host. All on a write mount
// that the device layer surrounds with releasing the disk's host volumes and
// blanking its first sector.
#include "fs/device/blkdev.h"
#include "fs/device/host_io.h"
#include "installer/card.h"
#include "installer/host_reader.h"
#include "installer/install_internal.h"
#include "installer/install_start.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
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

// What an attempt holds; released by install_failed on every failure,
// which tells the check (when given) what failed: a step on the card
// unless the attempt says otherwise.
struct InstallAttempt {
    fs_volume volume;
    bool mounted = false;
    InstallCheck *check = nullptr;
    InstallFailure failure = InstallFailure::CARD;
};

// problem: what the person at the card is told; the message and the
// device's reason text (kept by a failed mount too) go to the diagnostics.
fs_result install_failed(InstallAttempt &attempt, const CardProblem &problem, const std::string &message,
                         fs_result result, char *error_text, size_t error_capacity, const char *own_reason = nullptr)
{
    const char *reason = own_reason ? own_reason : blkdev_reason(&attempt.volume.dev);
    if (error_text && error_capacity > 0)
        snprintf(error_text, error_capacity, "%s", reason);
    report_reason(reason);
    report_error(message.c_str(), result);
    if (attempt.check) {
        attempt.check->failure = attempt.failure;
        attempt.check->problem = problem;
    }
    if (attempt.mounted)
        fs_unmount(&attempt.volume);
    return result;
}

// The host file as the library reads it, in the installer's pieces, telling
// the progress after each; it also tells how far the copy got, so that a
// failure is reported as the step it happened in.
struct HostImage {
    ImageSource *reader;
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
        size_t n = 0;
        const bool ok = self->reader->take(buffer, length < FIRMWARE_COPY_CHUNK ? length : FIRMWARE_COPY_CHUNK, &n);
        *got = uint32_t(n);
        if (!ok) {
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

struct HashState {
    XXH3_state_t *state = XXH3_createState();
    ~HashState() { XXH3_freeState(state); }
};

std::string hex_of(const XXH128_hash_t &h)
{
    XXH128_canonical_t canonical;
    XXH128_canonicalFromHash(&canonical, h);
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (unsigned char byte : canonical.digest) {
        text += digits[byte >> 4];
        text += digits[byte & 15];
    }
    return text;
}

// Reads the installed file back from the medium, past the library's cache
// (and the host's: the device is open without it), in the installer's
// pieces, and hashes it, telling the progress as the copy does. INVALID_PARAM
// when its length is not the image's.
fs_result read_back_hash(fs_volume *vol, const char *path, uint64_t total, const InstallProgress &progress,
                         XXH128_hash_t *out)
{
    fs_file f;
    fs_result r = fs_open(vol, path, FS_OPEN_READONLY | FS_OPEN_UNCACHED, &f);
    if (r != FS_SUCCESS)
        return r;
    // Aligned and never less than a group, so that whole groups come
    // straight from the device into it.
    const size_t piece_size = vol->bytes_per_group > FIRMWARE_COPY_CHUNK ? vol->bytes_per_group : FIRMWARE_COPY_CHUNK;
    std::unique_ptr<void, decltype(&fs_buffer_free)> piece(fs_buffer_alloc(piece_size), fs_buffer_free);
    HashState hash;
    if (!piece || !hash.state) {
        fs_close(&f);
        return FS_NOMEM;
    }
    XXH3_128bits_reset(hash.state);
    uint64_t seen = 0;
    for (;;) {
        uint32_t got = 0;
        r = fs_read(&f, piece.get(), uint32_t(piece_size), &got);
        if (got)
            XXH3_128bits_update(hash.state, piece.get(), got);
        seen += got;
        if (got && progress)
            progress(seen, total);
        if (r == FS_EOF) {
            r = FS_SUCCESS;
            break;
        }
        if (r != FS_SUCCESS || got == 0)
            break;
    }
    const fs_result closed = fs_close(&f);
    if (r == FS_SUCCESS)
        r = closed;
    if (r == FS_SUCCESS && seen != total)
        r = FS_INVALID_PARAM;
    *out = XXH3_128bits_digest(hash.state);
    return r;
}

} // namespace

FILE *open_host_image(const char *source_path, uint64_t *total, char *error_text, size_t error_capacity,
                      InstallCheck *check, fs_result *failed)
{
    // An install that cannot read its source, or would only copy nothing,
    // must leave the card and the firmware on it as they were.
    InstallAttempt attempt;
    attempt.check = check;
    attempt.failure = InstallFailure::HOST_FILE;
    const CardProblem host_problem = host_file_problem(source_path, total);
    FILE *source = host_problem.kind == CardProblemKind::NONE ? host_fopen(source_path, "rb") : nullptr;
    if (source)
        return source;
    const char *shown = source_path ? source_path : "";
    // Found readable a moment ago and gone now: unreadable all the same.
    const CardProblem problem = host_problem.kind == CardProblemKind::NONE
                                    ? CardProblem{CardProblemKind::HOST_FILE_UNREADABLE, 0, 0}
                                    : host_problem;
    if (problem.kind == CardProblemKind::HOST_FILE_FOLDER)
        *failed = install_failed(attempt, problem, quoted_message("Error occurred when reading the FW ", shown, " file!"),
                                 FS_INTERNAL, error_text, error_capacity);
    else if (problem.kind == CardProblemKind::HOST_FILE_EMPTY)
        *failed = install_failed(attempt, problem, quoted_message("FW file ", shown, " is empty!"), FS_INVALID_PARAM,
                                 error_text, error_capacity);
    else
        *failed = install_failed(attempt, problem, quoted_message("Open FW file ", shown, " failed!"),
                                 FS_FILE_NOT_FOUND, error_text, error_capacity);
    return nullptr;
}

fs_result install_firmware(const char *device_path, const char *main_path, const char *second_path,
                           char *error_text, size_t error_capacity, const InstallProgress &progress,
                           bool *in_place, InstallCheck *check)
{
    return install_from_host_file(device_path, second_path != nullptr, second_path ? second_path : main_path,
                                  error_text, error_capacity, progress, in_place, check, nullptr);
}

fs_result install_from_host_file(const char *device_path, bool second_image, const char *source_path,
                                 char *error_text, size_t error_capacity, const InstallProgress &progress,
                                 bool *in_place, InstallCheck *check, uint64_t *opened_bytes)
{
    if (in_place)
        *in_place = false;
    uint64_t total = 0;
    fs_result r = FS_SUCCESS;
    FILE *source = open_host_image(source_path, &total, error_text, error_capacity, check, &r);
    if (!source)
        return r;
    if (opened_bytes)
        *opened_bytes = total;
    {
        HostReader reader(source, FIRMWARE_COPY_CHUNK);
        if (reader.ready()) {
            r = install_image(device_path, second_image, source_path, total, reader, error_text, error_capacity,
                              progress, in_place, check);
        } else {
            InstallAttempt attempt;
            attempt.check = check;
            r = install_failed(attempt, card_problem_classify(FS_NOMEM, CardStage::WRITE, DeviceCondition::NONE),
                               "Error occurred when writing the FW file!", FS_NOMEM, error_text, error_capacity);
        }
    }
    fclose(source);
    return r;
}

fs_result install_image(const char *device_path, bool second_image, const char *source_path, uint64_t total,
                        ImageSource &reader, char *error_text, size_t error_capacity, const InstallProgress &progress,
                        bool *in_place, InstallCheck *check)
{
    InstallAttempt attempt;
    attempt.check = check;
    const char *target_path = second_image ? FIRMWARE_SECOND_PATH : FIRMWARE_MAIN_PATH;
    if (in_place)
        *in_place = false;
    const fs_result mounted =
        fs_mount(&attempt.volume, device_path, CARD_START_SECTOR, CARD_SECTOR_COUNT, WRITE_MOUNT_FLAGS);
    if (mounted != FS_SUCCESS)
        return install_failed(attempt, card_problem_of(mounted, CardStage::VOLUME, attempt.volume.dev),
                              "Open device or mount device failed!", mounted, error_text, error_capacity);
    attempt.mounted = true;

    // An image the card's firmware space cannot hold is refused before
    // any of it is written, with both sizes: no attempt can change them.
    uint64_t room = 0;
    fs_result r = fs_put_room(&attempt.volume, target_path, &room);
    const std::string open_target = quoted_message("Open device file ", target_path, " failed!");
    if (r != FS_SUCCESS)
        return install_failed(attempt, card_problem_of(r, CardStage::FIRMWARE, attempt.volume.dev), open_target, r,
                              error_text, error_capacity);
    if (room == 0)
        return install_failed(attempt, card_problem_classify(FS_NOSPACE, CardStage::FIRMWARE, DeviceCondition::NONE),
                              open_target, FS_NOSPACE, error_text, error_capacity);
    if (total > room)
        return install_failed(attempt, image_too_large(total, room), open_target, FS_NOSPACE, error_text,
                              error_capacity);

    // The image goes into a spare placeholder's groups first and is named
    // only once it is whole, so a cut leaves the old image or the new one.
    HostImage image{&reader, total, &progress};
    bool rewritten_in_place = false;
    const uint32_t length = total <= UINT32_MAX ? uint32_t(total) : 0;
    r = fs_put(&attempt.volume, target_path, 0, 0, length, HostImage::read, &image, &rewritten_in_place);
    reader.stop();
    if (in_place)
        *in_place = rewritten_in_place;
    if (image.read_failed) {
        attempt.failure = InstallFailure::HOST_FILE;
        return install_failed(attempt, CardProblem{CardProblemKind::HOST_FILE_UNREADABLE, 0, 0},
                              quoted_message("Error occurred when reading the FW ", source_path, " file!"),
                              FS_INTERNAL, error_text, error_capacity);
    }
    if (r != FS_SUCCESS) {
        const std::string message = !image.started  ? open_target
                                    : !image.finished ? std::string("Error occurred when writing the FW file!")
                                                      : quoted_message("Close device file ", target_path, " failed!");
        return install_failed(attempt,
                              card_problem_of(r, image.started ? CardStage::WRITE : CardStage::FIRMWARE,
                                              attempt.volume.dev),
                              message, r, error_text, error_capacity);
    }
    const XXH128_hash_t want = reader.digest();
    if (check)
        check->hash = hex_of(want);
    if (!check || check->verify) {
        if (check && check->verifying)
            check->verifying();
        XXH128_hash_t got{};
        r = read_back_hash(&attempt.volume, target_path, total, progress, &got);
        // Other bytes, or another length, than the host file's.
        const bool differs = (r == FS_SUCCESS && !XXH128_isEqual(got, want)) || r == FS_INVALID_PARAM;
        if (differs) {
            r = FS_DEVICE;
            attempt.failure = InstallFailure::READ_BACK;
        }
        if (r != FS_SUCCESS)
            return install_failed(attempt,
                                  differs ? CardProblem{CardProblemKind::READ_BACK_DIFFERS, 0, 0}
                                          : card_problem_of(r, CardStage::WRITE, attempt.volume.dev),
                                  quoted_message("Verifying device file ", target_path, " failed!"), r, error_text,
                                  error_capacity, differs ? INSTALL_VERIFY_FAILED_TEXT : nullptr);
    }
    // A failed unmount is retried once by the failure path.
    if ((r = fs_unmount(&attempt.volume)) != FS_SUCCESS)
        return install_failed(attempt, card_problem_of(r, CardStage::WRITE, attempt.volume.dev),
                              "Un-mount FS failed!", r, error_text, error_capacity);
    if (check) {
        check->failure = InstallFailure::NONE;
        check->problem = CardProblem();
    }
    return FS_SUCCESS;
}

fs_result install_attempts(const InstallAttemptOnce &once, unsigned pause_ms, InstallCheck &told,
                           std::string &error_text)
{
    // Every failed attempt writes its reason here; the caller sees the last.
    char reason[INSTALL_ERROR_TEXT_CAP] = {};
    fs_result r = FS_SUCCESS;
    for (int attempt = 0; attempt < INSTALL_ATTEMPTS; attempt++) {
        if (told.attempt)
            told.attempt(attempt + 1);
        r = once(attempt + 1, reason, sizeof reason);
        // What no pause can change ends here, without one.
        if (r != FS_SUCCESS && !card_problem_waiting_helps(told.problem))
            break;
        // The card gets time to settle after every other attempt, a
        // successful one too.
        if (pause_ms > 0) {
            if (told.pausing)
                told.pausing(pause_ms);
            std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms));
        }
        if (r == FS_SUCCESS)
            return r;
    }
    error_text = reason;
    return r;
}

fs_result install_firmware_retrying(const DiskEntry &disk, const std::string &host_path, std::string &error_text,
                                    bool second_image, unsigned pause_ms, const InstallProgress &progress,
                                    bool *in_place, InstallCheck *check)
{
    const char *main_path = second_image ? nullptr : host_path.c_str();
    const char *second_path = second_image ? host_path.c_str() : nullptr;
    InstallCheck own_check;
    InstallCheck *told = check ? check : &own_check;
    return install_attempts(
        [&](int attempt, char *reason, size_t capacity) {
            if (const fs_result missing = install_device_missing(attempt, disk.device_id, reason, capacity, told))
                return missing;
            return install_firmware(disk.device_id.c_str(), main_path, second_path, reason, capacity, progress,
                                    in_place, told);
        },
        pause_ms, *told, error_text);
}
