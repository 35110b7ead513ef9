// The disk helper's side of the protocol (installer/helper/helper_protocol.h): it
// runs as root and serves one window over its standard input and output.
// Nothing a request says is taken on trust: every device is checked against
// the helper's own fresh disk listing or the image files it was started
// with, at every request, and the firmware image comes over the stream, never
// from a host path the window names. The platform pieces (canonical paths,
// file owners, the temporary file) sit in helper_host_<platform>.cpp.
#pragma once
#include "installer/cards/card_service.h"
#include "installer/helper/helper_protocol.h"

#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

// The owner an image file must have: a user id, or one of these.
constexpr int64_t HELPER_ANY_OWNER = -1; // not started by pkexec: tests, a root user
constexpr int64_t HELPER_NO_OWNER = -2;  // pkexec's user id unreadable: no image is served

// An image file the helper was started with: the path as given, which its
// listing shows, and the file it resolved to, which requests are compared
// with and which is held open for each request that works on it
// (helper_image_hold).
struct HelperImage {
    std::string given;
    std::string canonical;
};

struct HelperPolicy {
    std::vector<HelperImage> images;
    int64_t image_owner = HELPER_ANY_OWNER;
    unsigned pause_ms = INSTALL_PAUSE_MS; // after every install attempt; the tests pass 0
    // The machine's card disks with their mount points, listed afresh at
    // every request: keep_mountable_disks(list_disks()) when empty. A disk
    // with "/" among its mount points is the system disk and never served.
    std::function<std::vector<DiskEntry>()> card_disks;
    // Who writes the cards (install and install_many only): this process's
    // installer when null. The tests stand in to see the request it gets.
    std::shared_ptr<CardService> installs;
    // Starts the thread an install runs on while the session reads on for
    // stop: a plain std::thread when empty. The tests stand in to make the
    // start fail as a system out of threads does.
    std::function<std::thread(std::function<void()>)> start_thread;
};

// Adds the image files given at the start to the policy: each must be a
// regular file (after symbolic links) of policy.image_owner. Returns one line
// per path left out, saying why.
std::vector<std::string> helper_add_images(HelperPolicy &policy, const std::vector<std::string> &paths);

// Serves requests from in, answering on out (flushed after every line), until
// the end of in or quit (returns 0), or until the session is lost or out can
// no longer be written (returns 1). While an install runs, in is watched for
// stop (helper_input_waiting): a pipe must be unbuffered (setvbuf _IONBF
// before its first read), so that no line waits in the stream's buffer
// unseen by the wait.
int serve_helper(FILE *in, FILE *out, const HelperPolicy &policy);

// ---------------------------------------------------------------------------
// Platform pieces (helper_host_<platform>.cpp)
// ---------------------------------------------------------------------------

// The owner image files must have when pkexec started the helper (PKEXEC_UID
// set), HELPER_ANY_OWNER when it did not.
int64_t helper_image_owner_from_environment();
// The path with every symbolic link and "."/".." resolved; empty when it
// does not resolve.
std::string helper_canonical_path(const std::string &path);
// True when path resolves to a regular file owned by owner (any owner for
// HELPER_ANY_OWNER); canonical then holds where it leads. Otherwise reason
// says why not.
bool helper_image_acceptable(const std::string &path, int64_t owner, std::string &canonical, std::string &reason);

// An image file held open for one request. It is checked on the open file
// itself, and the installer and the status reach that very file through
// path(), so that a path swapped after the check (for a link, or another
// file renamed over it) changes nothing: root writes only into the file
// that was checked.
class HelperHeldImage {
public:
    HelperHeldImage() = default;
    ~HelperHeldImage();
    HelperHeldImage(HelperHeldImage &&other) noexcept;
    HelperHeldImage &operator=(HelperHeldImage &&other) noexcept;
    HelperHeldImage(const HelperHeldImage &) = delete;
    HelperHeldImage &operator=(const HelperHeldImage &) = delete;

    // The name that opens the held file again; empty when none is held.
    const std::string &path() const { return path_; }
    // The same for two holds of one file, whatever names they were opened by.
    const std::string &identity() const { return identity_; }

private:
    friend bool helper_image_hold(const std::string &, int64_t, HelperHeldImage &, std::string &);
    void release();
    intptr_t handle_ = -1;
    std::string path_;
    std::string identity_;
};
// Opens the file at path (a canonical one: a symbolic link there is not
// followed) and holds it when it is a regular file owned by owner (any owner
// for HELPER_ANY_OWNER). Otherwise false, with the reason, and nothing held.
bool helper_image_hold(const std::string &path, int64_t owner, HelperHeldImage &held, std::string &reason);
// A new, empty temporary file that only this process's user may read or
// write, open for writing; the caller removes it (std::remove). False, with
// a reason, when none could be made.
bool helper_temp_file_create(std::string &path, FILE *&file, std::string &reason);
// A write to a pipe whose reader has gone fails instead of ending the
// process, so that an install under way finishes.
void helper_ignore_broken_pipe();

// Waits up to ms for in to have a byte to read, or its end; true when it
// has. A stream without a descriptor of its own (a test's) always has.
bool helper_input_waiting(FILE *in, unsigned ms);

// What makes the device at a path the one that was checked: a disk's
// device number or an image file's device and inode, and its size in bytes.
struct HelperDeviceMark {
    std::string number; // "disk 8:16", "file 2049:131074"
    uint64_t size = 0;
    bool operator==(const HelperDeviceMark &other) const { return number == other.number && size == other.size; }
    bool operator!=(const HelperDeviceMark &other) const { return !(*this == other); }
};
// The mark of what path leads to now, found without opening it; false,
// with the reason, when it is neither a disk nor a regular file, or its size
// cannot be read.
bool helper_device_mark(const std::string &path, HelperDeviceMark &mark, std::string &reason);
