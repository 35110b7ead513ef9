#include "support/peers.h"

#include <array>
#include <cstdio>
#include <sys/wait.h>

CommandResult run_command(const std::string &command)
{
    const std::string full = "MTOOLS_SKIP_CHECK=1 " + command + " 2>&1";
    FILE *pipe = popen(full.c_str(), "r");
    if (!pipe)
        return {-1, ""};
    CommandResult result{0, ""};
    std::array<char, 4096> buf;
    size_t n;
    while ((n = fread(buf.data(), 1, buf.size(), pipe)) > 0)
        result.output.append(buf.data(), n);
    int status = pclose(pipe);
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}
