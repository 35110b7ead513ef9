// The disk helper's dealings with its Linux host: the user pkexec acts for,
// the image files it was started with, its private temporary file, its
// broken-pipe signal, the wait on its input and the marks of devices.
#include "installer/helper/helper_server.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace {

const char *const TEMP_NAME = "/holvik-image-XXXXXX";

} // namespace

int64_t helper_image_owner_from_environment()
{
    // pkexec names the user it acts for; root must not write into files that
    // user could not write into itself.
    const char *text = getenv("PKEXEC_UID");
    if (!text)
        return HELPER_ANY_OWNER;
    uint64_t uid = 0;
    if (!helper_decode_number(text, UINT32_MAX - 1, uid))
        return HELPER_NO_OWNER;
    return int64_t(uid);
}

std::string helper_canonical_path(const std::string &path)
{
    if (path.empty())
        return "";
    char *resolved = realpath(path.c_str(), nullptr);
    if (!resolved)
        return "";
    std::string canonical = resolved;
    free(resolved);
    return canonical;
}

bool helper_image_acceptable(const std::string &path, int64_t owner, std::string &canonical, std::string &reason)
{
    const std::string resolved = helper_canonical_path(path);
    HelperHeldImage held;
    if (!helper_image_hold(resolved, owner, held, reason))
        return false;
    canonical = resolved;
    return true;
}

HelperHeldImage::~HelperHeldImage() { release(); }

HelperHeldImage::HelperHeldImage(HelperHeldImage &&other) noexcept { *this = std::move(other); }

HelperHeldImage &HelperHeldImage::operator=(HelperHeldImage &&other) noexcept
{
    if (this != &other) {
        release();
        handle_ = other.handle_;
        path_ = std::move(other.path_);
        identity_ = std::move(other.identity_);
        other.handle_ = -1;
        other.path_.clear();
        other.identity_.clear();
    }
    return *this;
}

void HelperHeldImage::release()
{
    if (handle_ >= 0)
        close(int(handle_));
    handle_ = -1;
    path_.clear();
    identity_.clear();
}

bool helper_image_hold(const std::string &path, int64_t owner, HelperHeldImage &held, std::string &reason)
{
    held.release();
    if (owner == HELPER_NO_OWNER) {
        reason = "the user pkexec acts for (PKEXEC_UID) cannot be read";
        return false;
    }
    // O_PATH opens nothing but the name's file: a device or a FIFO swapped
    // in is neither opened nor waited for, and the checks below are made on
    // what the descriptor holds, not on what the path names later.
    const int fd = path.empty() ? -1 : open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    struct stat st;
    const bool found = fd >= 0 && fstat(fd, &st) == 0;
    const bool regular = found && S_ISREG(st.st_mode);
    bool accepted = regular;
    if (owner != HELPER_ANY_OWNER) {
        // One reason for every refusal: root's answers must not tell the
        // user which of the paths it cannot see exist.
        accepted = regular && int64_t(st.st_uid) == owner;
        if (!accepted)
            reason = "not a regular file owned by the user the helper acts for (uid " + std::to_string(owner) + ")";
    } else if (!regular) {
        reason = found ? "not a regular file" : fd < 0 && errno == ELOOP ? "a symbolic link" : "no such file";
    }
    if (!accepted) {
        if (fd >= 0)
            close(fd);
        return false;
    }
    // The descriptor's link in /proc opens the inode it holds, even once the
    // path leads elsewhere or nowhere.
    held.handle_ = fd;
    held.path_ = "/proc/self/fd/" + std::to_string(fd);
    held.identity_ = std::to_string(uint64_t(st.st_dev)) + ":" + std::to_string(uint64_t(st.st_ino));
    return true;
}

bool helper_temp_file_create(std::string &path, FILE *&file, std::string &reason)
{
    // pkexec clears the environment: TMPDIR is the caller's own choice only
    // when the helper was started without it.
    const char *dir = getenv("TMPDIR");
    std::string name = std::string(dir && dir[0] == '/' ? dir : "/tmp") + TEMP_NAME;
    const int fd = mkstemp(&name[0]); // mode 0600, created afresh
    if (fd < 0) {
        reason = std::string("cannot create a temporary file: ") + strerror(errno);
        return false;
    }
    file = fdopen(fd, "wb");
    if (!file) {
        reason = std::string("cannot open the temporary file: ") + strerror(errno);
        close(fd);
        unlink(name.c_str());
        return false;
    }
    path = name;
    return true;
}

void helper_ignore_broken_pipe()
{
    signal(SIGPIPE, SIG_IGN);
}

bool helper_input_waiting(FILE *in, unsigned ms)
{
    const int fd = fileno(in);
    if (fd < 0)
        return true;
    pollfd watched{fd, POLLIN, 0};
    // The end of a pipe shows as POLLHUP; an error too ends the wait, and
    // the read that follows finds it.
    return poll(&watched, 1, int(ms)) != 0;
}

bool helper_device_mark(const std::string &path, HelperDeviceMark &mark, std::string &reason)
{
    struct stat st;
    if (path.empty() || stat(path.c_str(), &st) != 0) {
        reason = "nothing is there";
        return false;
    }
    if (S_ISREG(st.st_mode)) {
        mark.number = "file " + std::to_string(uint64_t(st.st_dev)) + ":" + std::to_string(uint64_t(st.st_ino));
        mark.size = uint64_t(st.st_size);
        return true;
    }
    if (!S_ISBLK(st.st_mode)) {
        reason = "neither a disk nor an image file is there";
        return false;
    }
    // The size as the kernel knows it, in 512-byte sectors, read without
    // opening the disk: an open may wake it, and a swapped-in card need not
    // be touched to be told apart.
    const std::string numbers = std::to_string(major(st.st_rdev)) + ":" + std::to_string(minor(st.st_rdev));
    std::ifstream size_file("/sys/dev/block/" + numbers + "/size");
    uint64_t sectors = 0;
    if (!(size_file >> sectors)) {
        reason = "the disk's size cannot be read";
        return false;
    }
    mark.number = "disk " + numbers;
    mark.size = sectors * 512;
    return true;
}
