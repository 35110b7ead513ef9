// Running the independent FAT tools (dosfstools, mtools) on test images.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

struct CommandResult {
    int status;         // exit status; -1 when the command could not run
    std::string output; // standard output and standard error together
};

// Runs a shell command with the mtools configuration check switched off
// (images are not in any drive table).
CommandResult run_command(const std::string &command);
// Quotes a path or word for the shell.
std::string shell_quote(const std::string &word);
// A command's output cut into its lines, without their line ends.
std::vector<std::string> lines_of(const std::string &text);

// A file of the card volume that starts 1 MiB into image, as mtype reads it
// (card_path "SYSTEM/KT4410.brn"); empty on any failure, which output then
// says.
std::vector<uint8_t> mtype_bytes(const std::string &image, const char *card_path, std::string *output);

// What fsck.fat -n reports on a FAT32-TAV volume beyond what this format
// always shows it: files own whole groups (chains past their length), the
// free chain is one chain of clusters it sees as allocated to nobody, and so
// its free count differs. Anything else (shared clusters, broken entries) is
// a fault, one line each; empty when there is none.
std::string fsck_fat_faults(const std::string &output);
