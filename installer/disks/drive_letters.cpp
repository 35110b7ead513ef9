/*
 * Writes the host volumes of a disk, given by its path, as text into a caller's buffer. One route
 * tests each letter in the drive mask against the disk's number and makes the matches into items;
 * the other takes its items from the platform's disk_mount_points. Both end in join_volume_items,
 * which keeps the text within the buffer.
 */
#include "installer/disks/disks.h"
#include "installer/disks/disks_internal.h"

#include <cstdio>
#include <cstring>

namespace {

// \\.\PHYSICALDRIVE and one digit: only disks 0 to 9 can carry letters.
constexpr size_t DRIVE_PATH_LENGTH = 18;
// The shortest text worth writing: one letter item and room after it.
constexpr size_t MIN_ITEMS_CAP = 4;
constexpr char ITEM_SEPARATOR[] = ", ";

} // namespace

int drive_letters_in_mask(const char *drive_path, uint32_t drive_mask, VolumeOnDisk on_disk,
                          char letters[26])
{
    // The prefix takes 17 characters and the digit one, so a two-digit disk number makes the path
    // 19 long and gives no letters.
    if (!drive_path || strlen(drive_path) != DRIVE_PATH_LENGTH)
        return 0;
    const char digit = drive_path[DRIVE_PATH_LENGTH - 1];
    if (digit < '0' || digit > '9')
        return 0;
    int count = 0;
    for (int i = 0; i < 26; i++) {
        if (!(drive_mask & (uint32_t(1) << i)))
            continue;
        char volume_path[8];
        snprintf(volume_path, sizeof volume_path, "\\\\.\\%c:", 'A' + i);
        if (on_disk(volume_path, digit - '0'))
            letters[count++] = char('A' + i);
    }
    return count;
}

int drive_letters_on_disk(const char *drive_path, char letters[26])
{
    return drive_letters_in_mask(drive_path, logical_drive_mask(), volume_on_disk, letters);
}

size_t join_volume_items(const std::vector<std::string> &items, char *buffer, size_t cap)
{
    size_t written = 0;
    if (cap >= MIN_ITEMS_CAP) {
        for (size_t i = 0; i < items.size(); i++) {
            const std::string piece = (i == 0 ? "" : ITEM_SEPARATOR) + items[i];
            // With C: and D: and cap 6, the second piece fills the buffer exactly and no
            // terminator follows; with cap 5 the text stops after C: and 3 is returned.
            if (written + piece.size() > cap)
                break;
            memcpy(buffer + written, piece.data(), piece.size());
            written += piece.size();
        }
    }
    if (written < cap)
        buffer[written++] = '\0';
    return written;
}

std::vector<std::string> letter_items(const char *letters, int count)
{
    std::vector<std::string> items;
    for (int i = 0; i < count; i++)
        items.push_back(std::string(1, letters[i]) + ":");
    return items;
}

size_t format_letter_items(const char *letters, int count, char *buffer, size_t cap)
{
    return join_volume_items(letter_items(letters, count), buffer, cap);
}

size_t format_drive_letters(const char *drive_path, char *buffer, size_t cap)
{
    char letters[26];
    const int count = drive_letters_on_disk(drive_path, letters);
    return format_letter_items(letters, count, buffer, cap);
}

// On Linux this gives mount points, while format_drive_letters finds nothing there because the
// drive mask is 0.
size_t format_disk_volumes(const char *drive_path, char *buffer, size_t cap)
{
    return join_volume_items(disk_mount_points(drive_path), buffer, cap);
}
