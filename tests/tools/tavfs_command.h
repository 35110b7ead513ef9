// The built tavfs, as a shell command line with these arguments.
#pragma once

#include <string>

inline std::string tavfs(const std::string &args) { return std::string(TAVFS_PATH) + " " + args; }
