// Internal pieces of disk discovery: the platform layer's few operations and
// the rules that the public functions apply to what it gives, exposed for the
// tests. Each platform supplies the functions marked "platform".
#pragma once
#include "installer/disks/disks.h"

// platform: the disk listing in the column form parse_disk_listing reads,
// readable as text; null when it cannot be produced.
FILE *disk_listing_open();
// platform: ends what disk_listing_open started.
void disk_listing_close(FILE *listing);
// platform: the drive letters in use, bit 0 = 'A'.
uint32_t logical_drive_mask();

// The letters of drive_path's disk among those set in drive_mask, asking
// on_disk (volume_on_disk on the host) for each letter's volume.
using VolumeOnDisk = bool (*)(const char *volume_path, int disk_number);
int drive_letters_in_mask(const char *drive_path, uint32_t drive_mask, VolumeOnDisk on_disk,
                          char letters[26]);
// The letters as items "E:", as disk_mount_points gives them.
std::vector<std::string> letter_items(const char *letters, int count);
// Those items joined by join_volume_items.
size_t format_letter_items(const char *letters, int count, char *buffer, size_t cap);
// Joins items with ", ": nothing when there are none or cap < 4; an item is
// written only whole and only when the text stays within cap bytes, and the
// first that does not fit ends the text; a terminator follows when the text
// is shorter than cap. Returns the bytes written, terminator included.
size_t join_volume_items(const std::vector<std::string> &items, char *buffer, size_t cap);

#ifdef _WIN32
// Runs program (a full path) with command_line, without a window and with
// its standard input at its end, and collects what it writes to its
// standard output and error; a program still running after time_limit_ms
// is ended. False, failure saying why, when it cannot start or be read, or
// ran past the limit.
bool run_program_output(const std::wstring &program, const std::wstring &command_line,
                        unsigned long time_limit_ms, std::string *output, unsigned long *exit_code,
                        std::string *failure);
// "wmic diskdrive list brief" in the UTF-8 column form; empty, failure
// saying why, when wmic cannot run or ends with an error (Wine's "Command
// line not supported").
std::string wmic_disk_listing(std::string *failure);
// The disks \\.\PHYSICALDRIVE0..63 in the column form, asked of the system
// directly; disks without a medium are left out.
std::string system_disk_listing();
#else
#include <sys/types.h>

// The column listing of the whole disks under a /sys/block folder.
std::string sys_block_disk_listing(const std::string &sys_block_dir);
// The mount points of the devices in a mountinfo text, in mount order, each
// once.
std::vector<std::string> mounted_volume_items(const std::string &mountinfo,
                                              const std::vector<dev_t> &devices);
#endif
