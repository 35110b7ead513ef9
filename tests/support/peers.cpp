#include "support/peers.h"

#include <array>
#include <cstdio>

std::string shell_quote(const std::string &word)
{
    std::string out = "'";
    for (char c : word)
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}
