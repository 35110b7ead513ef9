#include "support/peers.h"
#include "support/peers_platform.h"

#include <array>

std::string shell_quote(const std::string &word)
{
    std::string out = "'";
    for (char c : word)
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

CommandResult run_command(const std::string &command)
{
    FILE *pipe = peer_pipe_open(command + " 2>&1");
    if (!pipe)
        return {-1, ""};
    CommandResult result{0, ""};
    std::array<char, 4096> buf;
    size_t n;
    while ((n = fread(buf.data(), 1, buf.size(), pipe)) > 0)
        result.output.append(buf.data(), n);
    result.status = peer_pipe_close(pipe);
    return result;
}
