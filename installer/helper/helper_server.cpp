/*
 * Reads requests line by line from one stream and answers each on another, with run() as the loop
 * and perform() as the switch to the work. A request's device is looked up by find_target() when
 * the request is served, and for an install it is marked before the image bytes are read and
 * compared by unchanged() after them. The image bytes follow their request in the same stream, so
 * a refused install still reads them to the end before it answers; otherwise the next request
 * would be sought in the middle of the image. An install runs on a second thread while the session
 * thread watches the input for a stop, so both threads may call send(), and a lock there covers
 * the output and its broken flag. A line the watcher reads that is not a stop is kept for
 * next_line().
 */
#include "installer/helper/helper_server.h"

#include "installer/cards/firmware_identity.h"
#include "installer/helper/helper_image.h"
#include "installer/helper/helper_session.h"

#include <algorithm>
#include <new>
#include <system_error>

namespace {

const char *const NOT_SERVED = "not a card disk of this computer, nor an image file the helper was started with";
const char *const SYSTEM_DISK = "the disk holds the running system (a volume mounted at \"/\")";
const char *const ROOT_MOUNT_POINT = "/";

std::vector<DiskEntry> listed_card_disks()
{
    return keep_mountable_disks(list_disks());
}

bool holds_root_volume(const DiskEntry &disk)
{
    // The match is exact text: a disk mounted at "/" and "/boot" is held back, one mounted at
    // "/boot" alone is not.
    return std::find(disk.mount_points.begin(), disk.mount_points.end(), ROOT_MOUNT_POINT) != disk.mount_points.end();
}

std::thread plain_thread(std::function<void()> work)
{
    // The std::thread constructor throws std::system_error when the system has no thread to give;
    // run_watching() catches that and returns false.
    return std::thread(std::move(work));
}

// An install's steps as answer lines.
class InstallLines : public InstallObserver {
public:
    // The callbacks run wherever the installer calls them, off the session's own thread, so the
    // function given here must be fit to be called from there. HelperSession::send() is, through
    // its lock.
    explicit InstallLines(std::function<void(const HelperMessage &)> send) : send_(std::move(send)) {}
    void attempt_started(int attempt) override
    {
        HelperMessage m;
        m.kind = HelperAnswer::ATTEMPT;
        m.attempt = attempt;
        send_(m);
    }
    void bytes_written(uint64_t done, uint64_t total) override
    {
        HelperMessage m;
        m.kind = HelperAnswer::PROGRESS;
        m.done = done;
        m.total = total;
        send_(m);
    }
    void verifying() override
    {
        HelperMessage m;
        m.kind = HelperAnswer::VERIFYING;
        send_(m);
    }
    void pausing(unsigned pause_ms) override
    {
        HelperMessage m;
        m.kind = HelperAnswer::PAUSE;
        m.pause_ms = pause_ms;
        send_(m);
    }

private:
    std::function<void(const HelperMessage &)> send_;
};

} // namespace

HelperMessage helper_result_line(const InstallResult &result)
{
    HelperMessage m;
    m.kind = HelperAnswer::INSTALL_RESULT;
    // A success carries neither problem nor text, even if the result holds some left from an
    // earlier attempt; the code, in_place and hash go out either way.
    const bool done = result.code == FS_SUCCESS;
    m.result = result.code;
    m.in_place = result.in_place;
    m.hash = result.hash;
    m.problem = done ? CardProblem() : result.problem;
    m.text = done ? "" : result.text;
    return m;
}

InstallResult helper_device_changed(const std::string &why)
{
    return install_failed(InstallFailure::CARD, FS_DEVICE, "the device is not the one checked: " + why,
                          {CardProblemKind::DEVICE_CHANGED, 0, 0});
}

InstallResult helper_image_changed()
{
    return install_failed(InstallFailure::HOST_FILE, FS_INTERNAL,
                          "the image received does not have the hash announced: the firmware file changed while "
                          "it was sent",
                          {CardProblemKind::HOST_FILE_CHANGED, 0, 0});
}

InstallResult helper_no_thread()
{
    return install_failed(InstallFailure::CARD, FS_NOMEM, HELPER_NO_THREAD_TEXT,
                          {CardProblemKind::OUT_OF_MEMORY, 0, 0});
}

bool helper_installer_ran(const std::function<void()> &installer)
{
    // The installer may start threads and allocate memory of its own. Those two failures become
    // false, which callers report through helper_no_thread(); any other exception passes through.
    try {
        installer();
        return true;
    } catch (const std::system_error &) {
    } catch (const std::bad_alloc &) {
    }
    return false;
}

HelperReceivedImage::~HelperReceivedImage()
{
    // The file is closed before it is removed, and a path left empty means no file was made, so
    // nothing is removed.
    if (file)
        fclose(file);
    if (!path.empty())
        std::remove(path.c_str());
}

bool HelperReceivedImage::close()
{
    // fclose writes out what is still buffered, so a full disk may show up here first. The pointer
    // is cleared even on failure, because the stream is gone either way and the destructor must
    // not close it twice. Call it with an open file.
    const bool ok = fclose(file) == 0;
    file = nullptr;
    return ok;
}

HelperSession::HelperSession(FILE *in, FILE *out, const HelperPolicy &policy) : in_(in), out_(out), policy_(policy)
{
    // The defaults go into the session's own copy of the policy, so the caller's stays as it was
    // and the methods below can call all three without testing for empty.
    if (!policy_.card_disks)
        policy_.card_disks = listed_card_disks;
    if (!policy_.installs)
        policy_.installs = make_local_card_service();
    if (!policy_.start_thread)
        policy_.start_thread = plain_thread;
}

HelperLineRead HelperSession::next_line(std::string &line)
{
    // Set by watch_for_stop() when the input ended during an install; the stream is not read again
    // after that.
    if (in_ended_)
        return HelperLineRead::END;
    // A line read ahead during an install is handed out once, with the read result it had then, so
    // an overlong one is still treated as overlong.
    if (line_kept_) {
        line_kept_ = false;
        line = std::move(kept_line_);
        return kept_read_;
    }
    return helper_read_line(in_, line);
}

int HelperSession::run()
{
    std::string line;
    for (;;) {
        const HelperLineRead read = next_line(line);
        if (read == HelperLineRead::END)
            return 0;
        HelperRequest request;
        // Serves the overlong case, where helper_parse_overlong_request() gives no reason; for a
        // line of normal length the parser is handed the string to fill.
        std::string reason = "line longer than " + std::to_string(HELPER_LINE_MAX) + " bytes";
        const HelperRequestParse parse = read == HelperLineRead::TOO_LONG
                                             ? helper_parse_overlong_request(line)
                                             : helper_parse_request(line, request, reason);
        bool goes_on = true;
        switch (parse) {
        case HelperRequestParse::OK:
            if (request.command == HelperCommand::QUIT)
                return 0;
            // A stop that crossed its install's final line: nothing to stop.
            if (request.command == HelperCommand::STOP)
                continue;
            goes_on = perform(request);
            break;
        case HelperRequestParse::MALFORMED:
            refuse(reason);
            break;
        case HelperRequestParse::MALFORMED_SKIP_BYTES:
            // The line is refused but card lines and image bytes still follow it. The request's
            // counts say how much to read past before the next request.
            goes_on = drop_refused(request, reason);
            break;
        case HelperRequestParse::MALFORMED_STREAM_LOST:
            refuse(reason + "; the request stream is lost and the helper ends");
            return 1;
        }
        // Two things end the session with 1: a request that left the stream at its end, and an
        // answer that could not be written. A refusal alone does neither, so the loop goes on.
        std::lock_guard<std::mutex> hold(send_lock_);
        if (!goes_on || out_broken_)
            return 1;
    }
}

void HelperSession::send(const HelperMessage &message)
{
    std::string line = helper_encode_answer(message);
    // The limit is tested before the newline is added. The replacement keeps the card tag, so in a
    // batch the window still learns which card the answer was for.
    if (line.size() > HELPER_LINE_MAX) {
        HelperMessage refusal;
        refusal.kind = HelperAnswer::REFUSED;
        refusal.for_card = message.for_card;
        refusal.card = message.card;
        refusal.text = "the answer does not fit in a line";
        line = helper_encode_answer(refusal);
    }
    line += '\n';
    // Held over the write and the flush, so lines from cards ending on different threads cannot
    // mix. After a failed write later lines are dropped without an error to the caller, and an
    // install under way carries on.
    std::lock_guard<std::mutex> hold(send_lock_);
    if (out_broken_)
        return;
    if (fwrite(line.data(), 1, line.size(), out_) != line.size() || fflush(out_) != 0)
        out_broken_ = true;
}

void HelperSession::refuse(const std::string &reason)
{
    HelperMessage m;
    m.kind = HelperAnswer::REFUSED;
    m.text = reason;
    send(m);
}

std::string HelperSession::stream_end_reason(uint64_t length)
{
    return "the stream ended before the image's " + std::to_string(length) +
           " bytes; nothing was installed and the helper ends";
}

// An image file the helper was started with, checked again on the file
// held open for the request: the path may have been swapped (for a link
// elsewhere, or another user's file) since the start.
bool HelperSession::still_served(const HelperImage &image, HelperHeldImage &held, std::string &why) const
{
    if (!helper_image_hold(image.canonical, policy_.image_owner, held, why))
        return false;
    // The hold does not follow a link at the path itself, but a directory further up may have
    // become one. Resolving the path again catches that. On this false, held is already filled, so
    // callers must go by the return value.
    if (helper_canonical_path(image.canonical) != image.canonical) {
        why = "it leads to another file now";
        return false;
    }
    return true;
}

bool HelperSession::find_target(const std::string &device, HelperTarget &target, std::string &reason)
{
    // Disks are matched first, by their exact id; a name that is no listed disk is then resolved
    // and compared with the images' canonical paths.
    for (const DiskEntry &disk : policy_.card_disks())
        if (disk.device_id == device) {
            if (holds_root_volume(disk)) {
                reason = SYSTEM_DISK;
                return false;
            }
            target.disk = disk;
            // Two names for one device give the same identity, by which a batch finds duplicates.
            // The prefixes keep a disk and a file from ever comparing equal.
            target.identity = "disk " + disk.device_id;
            target.marked_path = disk.device_id;
            return true;
        }
    const std::string canonical = helper_canonical_path(device);
    if (!canonical.empty())
        for (const HelperImage &image : policy_.images) {
            if (image.canonical != canonical)
                continue;
            std::string why;
            if (!still_served(image, target.image, why)) {
                reason = "the image file is no longer one the helper serves: " + why;
                return false;
            }
            // The entry points at the held file while marked_path keeps the canonical path: work
            // goes through the first, and unchanged() looks at the second to see whether the path
            // still leads to the same file.
            target.disk = image_disk_entry(target.image.path());
            target.identity = "file " + target.image.identity();
            target.marked_path = image.canonical;
            return true;
        }
    reason = NOT_SERVED;
    return false;
}

bool HelperSession::find_install_target(const std::string &device, HelperTarget &target, std::string &reason)
{
    if (!find_target(device, target, reason))
        return false;
    // An image file is marked on the file held for the request, a disk at
    // its path.
    const std::string &checked = target.image.path().empty() ? target.marked_path : target.image.path();
    std::string why;
    if (!helper_device_mark(checked, target.mark, why)) {
        reason = "the device cannot be checked: " + why;
        return false;
    }
    return true;
}

bool HelperSession::unchanged(const HelperTarget &target, const std::vector<DiskEntry> *fresh, std::string &why) const
{
    HelperDeviceMark now;
    // The mark is taken afresh at marked_path. For an image that is the canonical path, while the
    // first mark came from the held file, so another file put at that path shows up as a different
    // number.
    if (!helper_device_mark(target.marked_path, now, why))
        return false;
    if (now.number != target.mark.number) {
        why = "another disk or file is at its path now";
        return false;
    }
    if (now.size != target.mark.size) {
        why = "its size changed from " + std::to_string(target.mark.size) + " to " + std::to_string(now.size) +
              " bytes";
        return false;
    }
    // An image file is written through the file held, which the mark
    // compared; a disk through its path, so the listing is asked again.
    if (!target.image.path().empty())
        return true;
    // Reached by disks only. With no listing, or one that lacks the disk, the answer is changed,
    // never unchanged.
    if (fresh)
        for (const DiskEntry &disk : *fresh) {
            if (disk.device_id != target.disk.device_id)
                continue;
            if (holds_root_volume(disk)) {
                why = SYSTEM_DISK;
                return false;
            }
            // A second disk can take over the device number and path of one pulled out, and even
            // have its size; the caption and the listed size are compared as well.
            if (disk.caption != target.disk.caption || disk.size_mib != target.disk.size_mib) {
                why = "the listing gives another disk at its path now";
                return false;
            }
            return true;
        }
    why = "the listing no longer gives it";
    return false;
}

bool HelperSession::run_watching(const std::function<void()> &work, InstallStop &stop)
{
    std::atomic<bool> done{false};
    std::thread worker;
    try {
        // The thread borrows work and done by reference, which holds because the join below comes
        // before this function returns. done is set after work, so the result line has been sent
        // by the time the watcher sees it.
        worker = policy_.start_thread([&work, &done] {
            work();
            done = true;
        });
    } catch (const std::system_error &) {
        return false;
    } catch (const std::bad_alloc &) {
        return false;
    }
    // This may return before the work is over, when the input ends or another request arrives. The
    // join then waits for the install, and a stop sent behind that request is not read until the
    // install has ended.
    watch_for_stop(stop, done);
    worker.join();
    return true;
}

void HelperSession::watch_for_stop(InstallStop &stop, const std::atomic<bool> &done)
{
    // Whole lines only, and none past the first that is not stop: the
    // window's next request stays where the request loop finds it.
    while (!done && !in_ended_ && !line_kept_) {
        // The wait is bounded so that done is looked at again at least every HELPER_STOP_WATCH_MS,
        // even when the window sends nothing.
        if (!helper_input_waiting(in_, HELPER_STOP_WATCH_MS))
            continue;
        std::string line;
        const HelperLineRead read = helper_read_line(in_, line);
        HelperRequest request;
        std::string reason;
        if (read == HelperLineRead::END) {
            // The window has gone: no new attempt starts, every card ends
            // old or new, and then the helper ends.
            in_ended_ = true;
            stop.request();
        } else if (read == HelperLineRead::LINE && helper_parse_request(line, request, reason) == HelperRequestParse::OK &&
                   request.command == HelperCommand::STOP) {
            stop.request();
        } else {
            // Anything but a valid stop lands here, malformed and overlong lines included. Keeping
            // one ends the watch, so there is never a second line to store.
            line_kept_ = true;
            kept_read_ = read;
            kept_line_ = line;
        }
    }
}

bool HelperSession::perform(const HelperRequest &request)
{
    // False means the stream can no longer be followed and the session must end; a request refused
    // or failed in the ordinary way returns true. run() deals with QUIT and STOP before it calls
    // this.
    switch (request.command) {
    case HelperCommand::LIST:
        list();
        return true;
    case HelperCommand::STATUS:
        status(request.device);
        return true;
    case HelperCommand::INSTALL:
        return install(request);
    case HelperCommand::BATCH:
        return batch(request);
    case HelperCommand::UNINSTALL:
        uninstall(request.device);
        return true;
    case HelperCommand::QUIT:
    case HelperCommand::STOP:
        break;
    }
    return true;
}

void HelperSession::list()
{
    HelperMessage m;
    m.kind = HelperAnswer::DISK;
    for (const DiskEntry &disk : policy_.card_disks()) {
        // A disk whose encoded id does not fit is left out, as is the system disk, which
        // find_target() would refuse anyway.
        if (!helper_device_fits(helper_encode_text(disk.device_id)) || holds_root_volume(disk))
            continue;
        m.disk = disk;
        m.disk.caption = helper_caption_cut(disk.caption);
        send(m);
    }
    for (const HelperImage &image : policy_.images) {
        HelperHeldImage held;
        std::string why;
        if (!helper_device_fits(helper_encode_text(image.given)) || !still_served(image, held, why))
            continue;
        // Images go through the same filter as disks, so one it drops is missing from the list.
        // find_target() does not apply this filter to images.
        const std::vector<DiskEntry> card = keep_mountable_disks({image_disk_entry(held.path())});
        if (card.empty())
            continue;
        m.disk = card[0];
        // The held file's name is good for this hold alone, which ends with this turn of the loop.
        // The window gets the path as given, which find_target() can resolve when it comes back in
        // a request.
        m.disk.device_id = image.given;
        send(m);
    }
    m.kind = HelperAnswer::END;
    send(m);
}

void HelperSession::status(const std::string &device)
{
    HelperTarget target;
    std::string reason;
    if (!find_target(device, target, reason))
        return refuse(reason);
    HelperMessage m;
    m.kind = HelperAnswer::STATUS;
    m.status = get_disk_status(target.disk.device_id);
    m.status.device = device; // the window's name for it
    send(m);
}

void HelperSession::uninstall(const std::string &device)
{
    HelperTarget target;
    std::string reason;
    if (!find_target(device, target, reason))
        return refuse(reason);
    HelperMessage m;
    m.kind = HelperAnswer::RESULT;
    // No mark is taken here, unlike for an install: no image is awaited between finding the target
    // and working on it.
    m.result = uninstall_firmware(target.disk.device_id.c_str());
    send(m);
}

bool HelperSession::drop_image(uint64_t length)
{
    return helper_copy_image(in_, length, nullptr) == HelperImageCopy::WHOLE;
}

bool HelperSession::drop_refused(const HelperRequest &request, const std::string &reason)
{
    std::string line;
    // The order is that of a batch on the stream: with 3 cards and a length of 1000, three lines
    // are read and then 1000 bytes. The refusal waits until both are in.
    for (size_t card = 0; card < request.cards; card++)
        if (helper_read_line(in_, line) == HelperLineRead::END) {
            refuse(HELPER_CARD_LINES_ENDED);
            return false;
        }
    const bool whole = drop_image(request.length);
    refuse(whole ? reason : stream_end_reason(request.length));
    return whole;
}

HelperSession::Receipt HelperSession::receive_image(const HelperRequest &request, HelperReceivedImage &image)
{
    const uint64_t length = request.length;
    std::string reason;
    // Without a temporary file the image is still read to its end, and the session goes on if all
    // of it came.
    if (!helper_temp_file_create(image.path, image.file, reason)) {
        const bool whole = drop_image(length);
        refuse(whole ? "cannot keep the image for the install: " + reason : stream_end_reason(length));
        return whole ? Receipt::REFUSED : Receipt::STREAM_ENDED;
    }
    // A piece the file refuses does not stop the copy: the stream is read
    // to the image's end, so that the next request is found. The hash is
    // taken of the bytes as they came, which are the bytes kept.
    XXH3_state_t hash;
    XXH3_128bits_reset(&hash);
    bool written = true;
    const HelperImageCopy copied = helper_copy_image(in_, length, [&](const char *bytes, size_t piece) {
        XXH3_128bits_update(&hash, bytes, piece);
        // After one short write no more is written, but the callback still returns true so that
        // the copy reads on.
        written = written && fwrite(bytes, 1, piece, image.file) == piece;
        return true;
    });
    if (copied != HelperImageCopy::WHOLE) {
        refuse(stream_end_reason(length));
        return Receipt::STREAM_ENDED;
    }
    // close() stands first so that it runs even when a write has failed. Both are tested before
    // the hash, so a full temporary disk is reported as such and not as a changed firmware file.
    if (!image.close() || !written) {
        refuse("cannot keep the image for the install: the temporary file could not be written");
        return Receipt::REFUSED;
    }
    if (hash_hex(XXH3_128bits_digest(&hash)) != request.image_hash)
        return Receipt::CHANGED;
    return Receipt::KEPT;
}

bool HelperSession::install(const HelperRequest &request)
{
    HelperTarget target;
    std::string reason;
    if (!find_install_target(request.device, target, reason)) {
        if (!drop_image(request.length)) {
            refuse(stream_end_reason(request.length));
            return false;
        }
        refuse(reason);
        return true;
    }
    HelperReceivedImage image;
    const Receipt receipt = receive_image(request, image);
    if (receipt == Receipt::CHANGED) {
        send(helper_result_line(helper_image_changed()));
        return true;
    }
    // receive_image() has already answered in these cases. REFUSED leaves the stream at the next
    // request, so the session goes on; STREAM_ENDED ends it.
    if (receipt != Receipt::KEPT)
        return receipt == Receipt::REFUSED;

    // The image took as long to come as the window took to send it: the
    // device is checked again right before the installer opens it. A disk
    // is opened by its path, so from here to the installer's open (and
    // its later attempts' opens) the disk could still be swapped; an
    // image file is written through the very file held and marked.
    std::vector<DiskEntry> fresh;
    // An image file needs no listing, since unchanged() returns before it looks at one.
    if (target.image.path().empty())
        fresh = policy_.card_disks();
    if (!unchanged(target, &fresh, reason)) {
        send(helper_result_line(helper_device_changed(reason)));
        return true;
    }
    InstallRequest job;
    job.disk = target.disk;
    job.host_path = image.path;
    job.second_image = request.second_image;
    job.pause_ms = policy_.pause_ms;
    // The job shares the stop with the watcher: a request made on the session thread is seen by
    // the installer through the same object.
    job.stop = std::make_shared<InstallStop>();
    job.give_up_ms = request.give_up_ms;
    InstallLines lines([this](const HelperMessage &m) { send(m); });
    const bool ran = run_watching(
        [&] {
            InstallResult result;
            if (!helper_installer_ran([&] { result = policy_.installs->install(job, lines); }))
                result = helper_no_thread();
            send(helper_result_line(result));
        },
        *job.stop);
    // The thread never started, so the work sent no result and this is the only one. When it did
    // start, the result came from inside the work.
    if (!ran)
        send(helper_result_line(helper_no_thread()));
    return true;
}

std::vector<std::string> helper_add_images(HelperPolicy &policy, const std::vector<std::string> &paths)
{
    std::vector<std::string> left_out;
    for (const std::string &path : paths) {
        HelperImage image{path, ""};
        std::string reason;
        // An unacceptable path does not stop the start: it is reported and the others are still
        // added. The path is kept as given beside the canonical one, for the listing.
        if (helper_image_acceptable(path, policy.image_owner, image.canonical, reason))
            policy.images.push_back(image);
        else
            left_out.push_back(path + ": " + reason);
    }
    return left_out;
}

int serve_helper(FILE *in, FILE *out, const HelperPolicy &policy)
{
    return HelperSession(in, out, policy).run();
}
