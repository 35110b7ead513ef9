#include "support/peers_platform.h"

#include <sys/wait.h>

// The images are in no drive table of mtools.
FILE *peer_pipe_open(const std::string &command) { return popen(("MTOOLS_SKIP_CHECK=1 " + command).c_str(), "r"); }

int peer_pipe_close(FILE *pipe)
{
    const int status = pclose(pipe);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}
