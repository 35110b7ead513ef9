// The peers are Linux programs; a Windows build runs what the system's
// command interpreter finds, and its tests of the peers are left out.
#include "support/peers.h"

#include <array>
#include <cstdio>

CommandResult run_command(const std::string &command)
{
    const std::string full = command + " 2>&1";
    FILE *pipe = _popen(full.c_str(), "r");
    if (!pipe)
        return {-1, ""};
    CommandResult result{0, ""};
    std::array<char, 4096> buf;
    size_t n;
    while ((n = fread(buf.data(), 1, buf.size(), pipe)) > 0)
        result.output.append(buf.data(), n);
    int status = _pclose(pipe);
    result.status = status;
    return result;
}
