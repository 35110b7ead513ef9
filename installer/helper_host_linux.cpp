// The disk helper's dealings with its Linux host: the user pkexec acts for,
// the image files it was started with, its private temporary file, and its
// broken-pipe signal.
#include "installer/helper_server.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>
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
    if (owner == HELPER_NO_OWNER) {
        reason = "the user pkexec acts for (PKEXEC_UID) cannot be read";
        return false;
    }
    const std::string resolved = helper_canonical_path(path);
    struct stat st;
    const bool found = !resolved.empty() && stat(resolved.c_str(), &st) == 0;
    const bool regular = found && S_ISREG(st.st_mode);
    if (owner != HELPER_ANY_OWNER) {
        // One reason for every refusal: root's answers must not tell the
        // user which of the paths it cannot see exist.
        if (!regular || int64_t(st.st_uid) != owner) {
            reason = "not a regular file owned by the user the helper acts for (uid " + std::to_string(owner) + ")";
            return false;
        }
    } else if (!regular) {
        reason = found ? "not a regular file" : "no such file";
        return false;
    }
    canonical = resolved;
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
