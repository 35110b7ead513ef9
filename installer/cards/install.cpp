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
#include "installer/cards/card.h"
#include "installer/cards/card_watch.h"
#include "installer/cards/host_reader.h"
#include "installer/cards/install_internal.h"
#include "installer/cards/install_start.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <new>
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

// Why an attempt stops taking the image before it is whole: a person's
// Stop, or the card was given up.
bool abandoning(const InstallCheck *check)
{
    return check && ((check->stop && check->stop->requested()) || (check->abandoned && check->abandoned()));
}

// The chosen file as the library reads it, in the installer's pieces,
// telling the progress after each; it also tells how far the copy got, so
// that a failure is reported as the step it happened in. Its last word,
// the end of the content, is given only when every byte of the identity
// was handed over: anything else fails the write before the image takes
// the name.
struct HostImage {
    ImageSource *reader;
    const FirmwareIdentity *identity;
    const InstallProgress *progress;
    const InstallCheck *check;
    bool stoppable = true; // false once an image rewritten in place has begun
    uint64_t copied = 0;
    bool started = false;   // the library asked for content: the target was found
    bool finished = false;  // the whole file was handed over
    SourceTake failed = SourceTake::OK;
    bool stopped = false;

    static fs_result read(void *context, void *buffer, uint32_t length, uint32_t *got)
    {
        auto *self = static_cast<HostImage *>(context);
        self->started = true;
        *got = 0;
        if (self->stoppable && abandoning(self->check)) {
            self->stopped = true;
            return FS_INTERNAL;
        }
        size_t n = 0;
        SourceTake taken = self->reader->take(buffer, length < FIRMWARE_COPY_CHUNK ? length : FIRMWARE_COPY_CHUNK, &n);
        // The end must be the identity's end, with every piece of it known.
        if (taken == SourceTake::OK && n == 0 &&
            (self->copied != self->identity->length() || !self->identity->complete()))
            taken = SourceTake::CHANGED;
        if (taken != SourceTake::OK) {
            self->failed = taken;
            return FS_INTERNAL;
        }
        *got = uint32_t(n);
        if (n == 0) {
            self->finished = true;
            return FS_SUCCESS;
        }
        self->copied += n;
        if (*self->progress)
            (*self->progress)(self->copied, self->identity->length());
        return FS_SUCCESS;
    }
};

struct HashState {
    XXH3_state_t *state = XXH3_createState();
    ~HashState() { XXH3_freeState(state); }
};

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

std::shared_ptr<FirmwareIdentity> open_host_image(const char *source_path, char *error_text, size_t error_capacity,
                                                  InstallCheck *check, fs_result *failed)
{
    // An install that cannot read its source, or would only copy nothing,
    // must leave the card and the firmware on it as they were.
    InstallAttempt attempt;
    attempt.check = check;
    attempt.failure = InstallFailure::HOST_FILE;
    const CardProblem host_problem = host_file_problem(source_path);
    std::shared_ptr<FirmwareIdentity> identity;
    if (host_problem.kind == CardProblemKind::NONE)
        identity = FirmwareIdentity::open(source_path, FIRMWARE_COPY_CHUNK);
    // Emptied between the look and the open: empty all the same.
    if (identity && identity->length() == 0)
        identity.reset();
    if (identity)
        return identity;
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
    if (in_place)
        *in_place = false;
    const char *source_path = second_path ? second_path : main_path;
    fs_result r = FS_SUCCESS;
    const std::shared_ptr<FirmwareIdentity> identity =
        open_host_image(source_path, error_text, error_capacity, check, &r);
    if (!identity)
        return r;
    return install_from_identity(device_path, second_path != nullptr, source_path, identity, error_text,
                                 error_capacity, progress, in_place, check);
}

fs_result install_from_identity(const char *device_path, bool second_image, const char *source_path,
                                const std::shared_ptr<FirmwareIdentity> &identity, char *error_text,
                                size_t error_capacity, const InstallProgress &progress, bool *in_place,
                                InstallCheck *check)
{
    HostReader reader(identity);
    if (!reader.ready()) {
        InstallAttempt attempt;
        attempt.check = check;
        return install_failed(attempt, card_problem_classify(FS_NOMEM, CardStage::WRITE, DeviceCondition::NONE),
                              "Error occurred when writing the FW file!", FS_NOMEM, error_text, error_capacity);
    }
    return install_image(device_path, second_image, source_path, *identity, reader, error_text, error_capacity,
                         progress, in_place, check);
}

namespace {

// Reads every piece of the identity not read yet, before an image that is
// rewritten in place empties the old one: a file that is changing by then
// is found while the card still holds its firmware.
SourceTake complete_identity(FirmwareIdentity &identity)
{
    if (identity.complete())
        return SourceTake::OK;
    std::unique_ptr<uint8_t[]> piece(new (std::nothrow) uint8_t[identity.piece_size()]);
    if (!piece)
        return SourceTake::FAILED;
    for (uint64_t n = 0; n < identity.pieces(); n++) {
        const FirmwareRead read = identity.read_piece(n, piece.get());
        if (read != FirmwareRead::OK)
            return read == FirmwareRead::CHANGED ? SourceTake::CHANGED : SourceTake::FAILED;
    }
    return SourceTake::OK;
}

} // namespace

fs_result install_image(const char *device_path, bool second_image, const char *source_path,
                        FirmwareIdentity &identity, ImageSource &reader, char *error_text,
                        size_t error_capacity, const InstallProgress &progress, bool *in_place, InstallCheck *check)
{
    InstallAttempt attempt;
    attempt.check = check;
    const char *target_path = second_image ? FIRMWARE_SECOND_PATH : FIRMWARE_MAIN_PATH;
    const uint64_t total = identity.length();
    if (in_place)
        *in_place = false;
    if (abandoning(check)) {
        attempt.failure = InstallFailure::STOPPED;
        return install_failed(attempt, CardProblem{CardProblemKind::INSTALL_STOPPED, 0, 0},
                              "Install stopped before the card was opened.", FS_INTERNAL, error_text,
                              error_capacity, "");
    }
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

    const uint32_t length = total <= UINT32_MAX ? uint32_t(total) : 0;
    HostImage image{&reader, &identity, &progress, check};
    // An image rewritten in place has no point before which it can be
    // abandoned once it has begun: the whole identity is read before the
    // old one is emptied, and a Stop then lets it finish.
    bool rewrites = false;
    if ((r = fs_put_in_place(&attempt.volume, target_path, length, &rewrites)) != FS_SUCCESS)
        return install_failed(attempt, card_problem_of(r, CardStage::FIRMWARE, attempt.volume.dev), open_target, r,
                              error_text, error_capacity);
    if (rewrites) {
        image.failed = complete_identity(identity);
        image.stoppable = false;
    }

    // The image goes into a spare placeholder's groups first and is named
    // only once it is whole, so a cut leaves the old image or the new one.
    bool rewritten_in_place = false;
    if (image.failed == SourceTake::OK)
        r = fs_put(&attempt.volume, target_path, 0, 0, length, HostImage::read, &image, &rewritten_in_place);
    if (in_place)
        *in_place = rewritten_in_place;
    if (image.stopped) {
        attempt.failure = InstallFailure::STOPPED;
        return install_failed(attempt, CardProblem{CardProblemKind::INSTALL_STOPPED, 0, 0},
                              "Install stopped before the new image took the name.", FS_INTERNAL, error_text,
                              error_capacity, "");
    }
    if (image.failed != SourceTake::OK) {
        attempt.failure = InstallFailure::HOST_FILE;
        const bool changed = image.failed == SourceTake::CHANGED;
        return install_failed(attempt,
                              CardProblem{changed ? CardProblemKind::HOST_FILE_CHANGED
                                                  : CardProblemKind::HOST_FILE_UNREADABLE,
                                          0, 0},
                              quoted_message(changed ? "The FW file " : "Error occurred when reading the FW ",
                                             source_path, changed ? " changed while it was installed!" : " file!"),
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
    // Past here the card holds the new image under its name: a Stop lets
    // the read-back and the unmount finish.
    const XXH128_hash_t want = identity.digest();
    if (check)
        check->hash = hash_hex(want);
    if (!check || check->verify) {
        if (check && check->verifying)
            check->verifying();
        XXH128_hash_t got{};
        r = read_back_hash(&attempt.volume, target_path, total, progress, &got);
        // Other bytes, or another length, than the chosen file's.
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
        // After a Stop no attempt starts; the card kept its old firmware
        // unless the last one named its image and then failed the read-back.
        if (attempt > 0 && abandoning(&told)) {
            if (told.failure != InstallFailure::READ_BACK) {
                told.failure = InstallFailure::STOPPED;
                told.problem = CardProblem{CardProblemKind::INSTALL_STOPPED, 0, 0};
            }
            break;
        }
        if (told.attempt)
            told.attempt(attempt + 1);
        r = once(attempt + 1, reason, sizeof reason);
        // What no pause can change ends here, without one.
        if (r != FS_SUCCESS && !card_problem_waiting_helps(told.problem))
            break;
        // The card gets time to settle after every other attempt, a
        // successful one too; a Stop cuts the pause short.
        if (pause_ms > 0) {
            if (told.pausing)
                told.pausing(pause_ms);
            if (told.stop)
                told.stop->sleep_unless_stopped(pause_ms);
            else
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
    InstallCheck own_check;
    InstallCheck *told = check ? check : &own_check;
    if (in_place)
        *in_place = false;
    // The host file is opened once: every attempt writes its identity. A
    // file that cannot be installed ends the first attempt.
    if (told->attempt)
        told->attempt(1);
    char reason[INSTALL_ERROR_TEXT_CAP] = {};
    if (const fs_result missing = install_device_missing(1, disk.device_id, reason, sizeof reason, told)) {
        error_text = reason;
        return missing;
    }
    fs_result r = FS_SUCCESS;
    const std::shared_ptr<FirmwareIdentity> identity =
        open_host_image(host_path.c_str(), reason, sizeof reason, told, &r);
    if (!identity) {
        error_text = reason;
        return r;
    }

    // The attempts run on a watched thread that may outlive this call when
    // the card stops answering: it works on copies, and reaches the
    // caller's callbacks only through the watch.
    struct Outcome {
        fs_result code = FS_SUCCESS;
        std::string text;
        bool in_place = false;
        InstallCheck check;
    };
    auto outcome = std::make_shared<Outcome>();
    const std::string device = disk.device_id, source = host_path;
    // The first attempt was told before the host file was opened.
    InstallCheck asked = *told;
    if (asked.attempt)
        asked.attempt = [attempt = asked.attempt](int n) {
            if (n > 1)
                attempt(n);
        };
    const std::vector<InstallResult> ended = watch_cards(
        1, told->give_up_ms,
        [=](size_t, const std::shared_ptr<CardWatch> &watch) {
            InstallCheck &own = outcome->check;
            own.verify = asked.verify;
            own.stop = asked.stop;
            InstallProgress progressed;
            watch_steps(watch, asked, progress, own, progressed);
            outcome->code = install_attempts(
                [&](int, char *text, size_t capacity) {
                    return install_from_identity(device.c_str(), second_image, source.c_str(), identity, text,
                                                 capacity, progressed, &outcome->in_place, &own);
                },
                pause_ms, own, outcome->text);
            InstallResult result;
            result.code = outcome->code;
            return result;
        },
        WatchedEnd());
    if (ended[0].problem.kind == CardProblemKind::CARD_NOT_ANSWERING) {
        told->failure = ended[0].failure;
        told->problem = ended[0].problem;
        error_text.clear();
        return ended[0].code;
    }
    told->failure = outcome->check.failure;
    told->problem = outcome->check.problem;
    told->hash = outcome->check.hash;
    if (in_place)
        *in_place = outcome->in_place;
    if (outcome->code != FS_SUCCESS)
        error_text = outcome->text;
    return outcome->code;
}
