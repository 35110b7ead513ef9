// Windows passes a program one command line, not an argument vector; the
// program's C runtime (or CommandLineToArgvW) splits it again. These give
// the text that splits back into exactly the arguments given, so an
// argument with blanks, quotes or trailing backslashes arrives whole.
// Platform-neutral text work, so it is tested everywhere.
#pragma once
#include <string>
#include <vector>

// arg as it must stand on a command line: unchanged when it is not empty
// and holds no blank, tab, line break or quote; otherwise in quotes, with
// each quote escaped and the backslashes before a quote (or before the
// closing quote) doubled. Other backslashes stay single, as in paths.
std::string quote_command_argument(const std::string &arg);

// args quoted one by one and joined by single blanks.
std::string join_command_arguments(const std::vector<std::string> &args);
