// Running the independent FAT tools (dosfstools, mtools) on test images.
#pragma once
#include <string>

struct CommandResult {
    int status;         // exit status; -1 when the command could not run
    std::string output; // standard output and standard error together
};

// Runs a shell command with the mtools configuration check switched off
// (images are not in any drive table).
CommandResult run_command(const std::string &command);
// Quotes a path or word for the shell.
std::string shell_quote(const std::string &word);
