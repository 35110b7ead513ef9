/*
 * Answers requests read from one stream with lines on another: it lists card disks and allowed
 * image files, reports their status, and installs or removes firmware on them. run() reads and
 * parses a line and hands it to perform; status, install and uninstall look up their target afresh
 * through find_target before touching it. An install's line is followed on the same stream by the
 * image's bytes, which must be read off even when the install is refused, or the next request
 * would be looked for inside them. A failed write to the output is remembered and ends the loop
 * after the current request.
 */
#include "installer/helper_server.h"

#include <cstring>
#include <memory>

namespace {

// Room for every mount point of a disk, not only what the status shows.
constexpr size_t DISK_VOLUMES_ROOM = 64 * 1024;
// Has to match what stands between the mount points in the volumes text, since holds_root_volume
// splits on it.
const char *const VOLUME_SEPARATOR = ", ";

const char *const NOT_SERVED = "not a card disk of this computer, nor an image file the helper was started with";
const char *const SYSTEM_DISK = "the disk holds the running system (a volume mounted at \"/\")";

std::vector<DiskEntry> listed_card_disks()
{
    return keep_mountable_disks(list_disks());
}

std::string whole_disk_volumes(const std::string &device)
{
    // The formatter is told of one byte less than the string holds, so a zero byte is left at the
    // end and find() has one to stop at even when the text fills its room.
    std::string text(DISK_VOLUMES_ROOM, '\0');
    format_disk_volumes(device.c_str(), &text[0], DISK_VOLUMES_ROOM - 1);
    text.resize(text.find('\0'));
    return text;
}

// Compares whole pieces, so "/boot" is not taken for "/". With "/boot, /" the first piece ends at
// 5 and differs, start moves to 7, and the last piece, which runs to the end, matches. An empty
// text gives false.
bool holds_root_volume(const std::string &volumes)
{
    size_t start = 0;
    for (;;) {
        const size_t end = volumes.find(VOLUME_SEPARATOR, start);
        if (volumes.compare(start, end == std::string::npos ? std::string::npos : end - start, "/") == 0)
            return true;
        if (end == std::string::npos)
            return false;
        start = end + strlen(VOLUME_SEPARATOR);
    }
}

// The image as it travels to the installer: a private temporary file,
// removed on every exit.
struct ImageFile {
    std::string path;
    FILE *file = nullptr;
    // An empty path means no file was created, so nothing is removed.
    ~ImageFile()
    {
        if (file)
            fclose(file);
        if (!path.empty())
            std::remove(path.c_str());
    }
    // Needs an open file. fclose writes out what is still buffered, so a full disk may show only
    // here. file is cleared even on failure, as the destructor must not close it a second time.
    bool close()
    {
        const bool ok = fclose(file) == 0;
        file = nullptr;
        return ok;
    }
};

// Serves one pair of streams, which stay the caller's: nothing here closes them.
class Session {
public:
    Session(FILE *in, FILE *out, const HelperPolicy &policy) : in_(in), out_(out), policy_(policy)
    {
        // policy_ is a copy, so filling in the defaults leaves the caller's policy as it was. A
        // caller that sets these functions replaces the computer's own disks and volumes with its
        // own.
        if (!policy_.card_disks)
            policy_.card_disks = listed_card_disks;
        if (!policy_.disk_volumes)
            policy_.disk_volumes = whole_disk_volumes;
    }

    // Returns 0 when the input ends between requests or on QUIT, and 1 when the stream can no
    // longer be followed or the output is broken.
    int run()
    {
        std::string line;
        for (;;) {
            const HelperLineRead read = helper_read_line(in_, line);
            if (read == HelperLineRead::END)
                return 0;
            HelperRequest request;
            // Set beforehand for the overlong line, whose parser is not handed reason.
            std::string reason = "line longer than " + std::to_string(HELPER_LINE_MAX) + " bytes";
            const HelperRequestParse parse = read == HelperLineRead::TOO_LONG
                                                 ? helper_parse_overlong_request(line)
                                                 : helper_parse_request(line, request, reason);
            bool goes_on = true;
            switch (parse) {
            case HelperRequestParse::OK:
                if (request.command == HelperCommand::QUIT)
                    return 0;
                goes_on = perform(request);
                break;
            case HelperRequestParse::MALFORMED:
                refuse(reason);
                break;
            case HelperRequestParse::MALFORMED_SKIP_BYTES:
                // The announced bytes are skipped before the refusal is sent, so the next read
                // starts at a request line. If they run out, the refusal names that instead of the
                // malformed line.
                goes_on = drop_image(request.length);
                refuse(goes_on ? reason : stream_end_reason(request.length));
                break;
            case HelperRequestParse::MALFORMED_STREAM_LOST:
                refuse(reason + "; the request stream is lost and the helper ends");
                return 1;
            }
            if (!goes_on || out_broken_)
                return 1;
        }
    }

private:
    // Writes one answer line; a line that would not fit (a device path at the
    // limit in a status) is refused instead.
    void send(const HelperMessage &message)
    {
        std::string line = helper_encode_answer(message);
        // Measured before the newline is added, so a line of exactly HELPER_LINE_MAX bytes still
        // goes out.
        if (line.size() > HELPER_LINE_MAX)
            line = "refused " + helper_encode_text("the answer does not fit in a line");
        line += '\n';
        if (out_broken_)
            return;
        // Flushed line by line, as the window waits for each answer. A failure sticks and later
        // lines are dropped, but an install under way runs on: its callbacks return nothing that
        // could stop it.
        if (fwrite(line.data(), 1, line.size(), out_) != line.size() || fflush(out_) != 0)
            out_broken_ = true;
    }

    void refuse(const std::string &reason)
    {
        HelperMessage m;
        m.kind = HelperAnswer::REFUSED;
        m.text = reason;
        send(m);
    }

    static std::string stream_end_reason(uint64_t length)
    {
        return "the stream ended before the image's " + std::to_string(length) +
               " bytes; nothing was installed and the helper ends";
    }

    // The disk or image file a request may work on, checked afresh.
    bool find_target(const std::string &device, DiskEntry &target, std::string &reason)
    {
        // Disks are matched by their exact name, image files below by their resolved path, so a
        // link to a served image finds it too.
        for (const DiskEntry &disk : policy_.card_disks())
            if (disk.device_id == device) {
                // Looked up at each request, since a volume may have been mounted after the disk
                // was listed.
                if (holds_root_volume(policy_.disk_volumes(device))) {
                    reason = SYSTEM_DISK;
                    return false;
                }
                target = disk;
                return true;
            }
        const std::string canonical = helper_canonical_path(device);
        if (!canonical.empty())
            for (const HelperImage &image : policy_.images) {
                if (image.canonical != canonical)
                    continue;
                // The file may have been swapped since the start.
                std::string now, why;
                // Beyond being acceptable, the path must still resolve to itself: one that has
                // become a link to another file gives a different now and is refused.
                if (!helper_image_acceptable(image.canonical, policy_.image_owner, now, why) || now != canonical) {
                    reason = "the image file is no longer one the helper serves: " + why;
                    return false;
                }
                target = image_disk_entry(canonical);
                return true;
            }
        reason = NOT_SERVED;
        return false;
    }

    // False means the stream ended inside an install's image; a refused request still returns
    // true. run() ends on QUIT before it gets here.
    bool perform(const HelperRequest &request)
    {
        switch (request.command) {
        case HelperCommand::LIST:
            list();
            return true;
        case HelperCommand::STATUS:
            status(request.device);
            return true;
        case HelperCommand::INSTALL:
            return install(request);
        case HelperCommand::UNINSTALL:
            uninstall(request.device);
            return true;
        case HelperCommand::QUIT:
            break;
        }
        return true;
    }

    void list()
    {
        HelperMessage m;
        m.kind = HelperAnswer::DISK;
        for (const DiskEntry &disk : policy_.card_disks()) {
            // A name too long for a request line is left out, since the window could not send it
            // back; so is the running system's disk, which find_target would refuse.
            if (!helper_device_fits(helper_encode_text(disk.device_id)) ||
                holds_root_volume(policy_.disk_volumes(disk.device_id)))
                continue;
            m.disk = disk;
            m.disk.caption = helper_caption_cut(disk.caption);
            send(m);
        }
        for (const HelperImage &image : policy_.images) {
            std::string now, why;
            if (!helper_device_fits(helper_encode_text(image.given)) ||
                !helper_image_acceptable(image.canonical, policy_.image_owner, now, why) || now != image.canonical)
                continue;
            // One entry goes in, so an empty result means the image did not pass the filter, which
            // the default disk listing uses as well.
            const std::vector<DiskEntry> card = keep_mountable_disks({image_disk_entry(image.canonical)});
            if (card.empty())
                continue;
            m.disk = card[0];
            // Listed under the name given at the start, not the resolved path; find_target
            // resolves it again when a request brings it back.
            m.disk.device_id = image.given;
            send(m);
        }
        // Sent even when nothing was listed, because the client reads on until it comes.
        m.kind = HelperAnswer::END;
        send(m);
    }

    void status(const std::string &device)
    {
        DiskEntry target;
        std::string reason;
        if (!find_target(device, target, reason))
            return refuse(reason);
        HelperMessage m;
        m.kind = HelperAnswer::STATUS;
        m.status = get_disk_status(target.device_id);
        m.status.device = device; // the window's name for it
        send(m);
    }

    // A removal that fails is still answered with RESULT and its code; a refusal from here means
    // uninstall_firmware was not called.
    void uninstall(const std::string &device)
    {
        DiskEntry target;
        std::string reason;
        if (!find_target(device, target, reason))
            return refuse(reason);
        HelperMessage m;
        m.kind = HelperAnswer::RESULT;
        m.result = uninstall_firmware(target.device_id.c_str());
        send(m);
    }

    // Reads and drops length bytes; false when the stream ended first.
    bool drop_image(uint64_t length)
    {
        return copy_image(length, nullptr) == length;
    }

    // Copies length bytes of the stream to to (or nowhere); returns how many
    // the stream held. *written turns false when to refused a write.
    uint64_t copy_image(uint64_t length, FILE *to, bool *written = nullptr)
    {
        std::unique_ptr<char[]> piece(new char[FIRMWARE_COPY_CHUNK]);
        uint64_t copied = 0;
        while (copied < length) {
            // The last piece asks for just what is left, so the request line behind the image is
            // not swallowed. For a length of one chunk plus 100 bytes, the second read wants 100;
            // if it gets 40, the loop ends and the total falls short of length.
            const size_t want = length - copied < FIRMWARE_COPY_CHUNK ? size_t(length - copied) : FIRMWARE_COPY_CHUNK;
            const size_t got = fread(piece.get(), 1, want, in_);
            // A failed write is noted but the reading goes on, which keeps the stream in step for
            // the next request.
            if (to && got > 0 && fwrite(piece.get(), 1, got, to) != got && written)
                *written = false;
            copied += got;
            if (got < want)
                break;
        }
        return copied;
    }

    // Each path either reads the whole image and returns true, or finds the stream ended and
    // returns false. Refusals go out after the bytes are dropped, since only then is it known
    // which of the two to report.
    bool install(const HelperRequest &request)
    {
        DiskEntry target;
        std::string reason;
        if (!find_target(request.device, target, reason)) {
            if (!drop_image(request.length)) {
                refuse(stream_end_reason(request.length));
                return false;
            }
            refuse(reason);
            return true;
        }
        // Lives until this method returns, so the temporary file outlasts the install and is
        // removed on the early returns too.
        ImageFile image;
        if (!helper_temp_file_create(image.path, image.file, reason)) {
            const bool whole = drop_image(request.length);
            refuse(whole ? "cannot keep the image for the install: " + reason : stream_end_reason(request.length));
            return whole;
        }
        bool written = true;
        if (copy_image(request.length, image.file, &written) != request.length) {
            refuse(stream_end_reason(request.length));
            return false;
        }
        // close() is called first so that it runs even after a failed write, and before the
        // install because the installer is given the path and must find the bytes written out.
        if (!image.close() || !written) {
            refuse("cannot keep the image for the install: the temporary file could not be written");
            return true;
        }

        // One message serves all the callbacks; each sets kind and the fields that go with it
        // right before sending.
        HelperMessage m;
        InstallCheck check;
        check.attempt = [&](int attempt) {
            m.kind = HelperAnswer::ATTEMPT;
            m.attempt = attempt;
            send(m);
        };
        check.verifying = [&]() {
            m.kind = HelperAnswer::VERIFYING;
            send(m);
        };
        check.pausing = [&](unsigned pause_ms) {
            m.kind = HelperAnswer::PAUSE;
            m.pause_ms = pause_ms;
            send(m);
        };
        const InstallProgress progress = [&](uint64_t done, uint64_t total) {
            m.kind = HelperAnswer::PROGRESS;
            m.done = done;
            m.total = total;
            send(m);
        };
        std::string error_text;
        bool in_place = false;
        // Works from the finished temporary file rather than the stream, so a repeated attempt
        // still has the whole image.
        const fs_result r = install_firmware_retrying(target, image.path, error_text, request.second_image,
                                                      policy_.pause_ms, progress, &in_place, &check);
        // A failed install is also answered with INSTALL_RESULT and lets the session go on, as its
        // image was read to the end.
        m.kind = HelperAnswer::INSTALL_RESULT;
        m.result = r;
        m.in_place = in_place;
        m.hash = check.hash;
        m.text = r == FS_SUCCESS ? "" : error_text;
        send(m);
        return true;
    }

    FILE *in_;
    FILE *out_;
    HelperPolicy policy_;
    bool out_broken_ = false;
};

} // namespace

// Adds the acceptable paths to the policy and returns the others, each as "path: reason". The
// owner is taken from policy.image_owner, which must therefore be set before the call.
std::vector<std::string> helper_add_images(HelperPolicy &policy, const std::vector<std::string> &paths)
{
    std::vector<std::string> left_out;
    for (const std::string &path : paths) {
        HelperImage image{path, ""};
        std::string reason;
        if (helper_image_acceptable(path, policy.image_owner, image.canonical, reason))
            policy.images.push_back(image);
        else
            left_out.push_back(path + ": " + reason);
    }
    return left_out;
}

// Blocks until the session is over; the result is run()'s, fit for an exit status.
int serve_helper(FILE *in, FILE *out, const HelperPolicy &policy)
{
    return Session(in, out, policy).run();
}
