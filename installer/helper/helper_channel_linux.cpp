// The disk helper started with two pipes (posix_spawnp, so that pkexec is
// found on the PATH). Writes to the helper never raise SIGPIPE in the
// window: the signal is blocked on the writing thread for the write, and one
// the write raised is taken back before the block ends.
#include "installer/helper/helper_client.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace {

bool write_all(int fd, const char *bytes, size_t length)
{
    while (length > 0) {
        const ssize_t n = write(fd, bytes, length);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        bytes += n;
        length -= size_t(n);
    }
    return true;
}

bool write_without_sigpipe(int fd, const char *bytes, size_t length)
{
    sigset_t pipe_signal, before;
    sigemptyset(&pipe_signal);
    sigaddset(&pipe_signal, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_signal, &before);
    // A SIGPIPE already pending was not raised here and stays.
    sigset_t pending;
    sigpending(&pending);
    const bool was_pending = sigismember(&pending, SIGPIPE) == 1;
    const bool written = write_all(fd, bytes, length);
    if (!written && errno == EPIPE && !was_pending) {
        const timespec no_wait{0, 0};
        while (sigtimedwait(&pipe_signal, nullptr, &no_wait) < 0 && errno == EINTR) {
        }
    }
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    return written;
}

class PipeChannel : public HelperChannel {
public:
    PipeChannel(pid_t pid, int to_helper, FILE *from_helper) : pid_(pid), to_helper_(to_helper), from_helper_(from_helper)
    {
    }
    ~PipeChannel() override { finish(); }

    bool send(const void *bytes, size_t length) override
    {
        return to_helper_ >= 0 && write_without_sigpipe(to_helper_, static_cast<const char *>(bytes), length);
    }

    FILE *answers() override { return from_helper_; }

    std::string finish() override
    {
        if (pid_ < 0)
            return "";
        // The end of its input ends the helper once its operation is done;
        // one that still writes finds its output closed.
        close(to_helper_);
        to_helper_ = -1;
        fclose(from_helper_);
        from_helper_ = nullptr;
        int status = 0;
        pid_t reaped;
        while ((reaped = waitpid(pid_, &status, 0)) < 0 && errno == EINTR) {
        }
        pid_ = -1;
        if (reaped < 0) // reaped by someone else: the window's toolkit, say
            return "The disk helper has ended.";
        return helper_end_reason(WIFEXITED(status), WIFEXITED(status) ? WEXITSTATUS(status) : 0,
                                 WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    }

private:
    pid_t pid_;
    int to_helper_;
    FILE *from_helper_;
};

void close_pair(int fds[2])
{
    close(fds[0]);
    close(fds[1]);
}

} // namespace

std::unique_ptr<HelperChannel> helper_channel_start(const std::vector<std::string> &command, std::string &reason)
{
    if (command.empty()) {
        reason = "No command starts the disk helper.";
        return nullptr;
    }
    // Close-on-exec: no other program the window starts holds a pipe end,
    // so the helper's end is seen as soon as it comes.
    int to_helper[2], from_helper[2];
    if (pipe2(to_helper, O_CLOEXEC) != 0) {
        reason = std::string("Cannot make a pipe for the disk helper: ") + strerror(errno);
        return nullptr;
    }
    if (pipe2(from_helper, O_CLOEXEC) != 0) {
        reason = std::string("Cannot make a pipe for the disk helper: ") + strerror(errno);
        close_pair(to_helper);
        return nullptr;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, to_helper[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, from_helper[1], STDOUT_FILENO);
    // The calling thread may block signals (a worker thread, a write above);
    // the helper starts with none blocked.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK);

    std::vector<char *> argv;
    for (const std::string &arg : command)
        argv.push_back(const_cast<char *>(arg.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    const int spawned = posix_spawnp(&pid, argv[0], &actions, &attributes, argv.data(), environ);
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    close(to_helper[0]);
    close(from_helper[1]);
    FILE *answers = spawned == 0 ? fdopen(from_helper[0], "rb") : nullptr;
    if (!answers) {
        const int error = spawned != 0 ? spawned : errno;
        reason = "Cannot start the disk helper (" + command[0] + "): " + strerror(error);
        close(to_helper[1]);
        close(from_helper[0]);
        if (spawned == 0) {
            int status;
            while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
        }
        return nullptr;
    }
    return std::make_unique<PipeChannel>(pid, to_helper[1], answers);
}
