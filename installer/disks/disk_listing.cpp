#include "installer/disks/disks.h"
#include "installer/disks/disks_internal.h"

#include <cstring>
#include <filesystem>
#include <system_error>

namespace {

constexpr size_t LINE_CAPACITY = 1024;

// Up to 1023 characters of a line, then every blank that follows: the line
// end, empty lines and the next line's leading blanks. A carriage return
// that ends the line belongs to its "\r\n" line end, as Windows' text mode
// reads it; POSIX text mode leaves it in the line.
bool read_listing_line(FILE *listing, char *line)
{
    if (fscanf(listing, "%1023[^\n]\n", line) != 1)
        return false;
    const size_t length = strlen(line);
    if (length > 0 && line[length - 1] == '\r')
        line[length - 1] = '\0';
    return true;
}

// Trailing 0x20 blanks only: a tab or carriage return is part of the field.
std::string field_without_trailing_blanks(char *field)
{
    size_t length = strlen(field);
    while (length > 0 && field[length - 1] == ' ')
        field[--length] = '\0';
    return std::string(field, length);
}

// Leading white space, then digits up to the first non-digit; no digits is 0.
uint64_t listed_size_bytes(const char *text)
{
    while (*text == ' ' || (*text >= '\t' && *text <= '\r'))
        text++;
    uint64_t value = 0;
    for (; *text >= '0' && *text <= '9'; text++)
        value = value * 10 + uint64_t(*text - '0');
    return value;
}

struct ListingColumns {
    size_t caption, device_id, model, partitions, size;
    size_t width; // the header's length: the Size field ends one before it
};

bool find_columns(const char *header, ListingColumns *columns)
{
    const char *words[] = {"Caption", "DeviceID", "Model", "Partitions", "Size"};
    size_t positions[5];
    for (int i = 0; i < 5; i++) {
        const char *found = strstr(header, words[i]);
        if (!found)
            return false;
        positions[i] = size_t(found - header);
    }
    const size_t width = strlen(header);
    for (int i = 0; i < 5; i++)
        if (positions[i] >= (i + 1 < 5 ? positions[i + 1] : width))
            return false;
    *columns = {positions[0], positions[1], positions[2], positions[3], positions[4], width};
    return true;
}

} // namespace

std::vector<DiskEntry> parse_disk_listing(FILE *listing)
{
    std::vector<DiskEntry> disks;
    char line[LINE_CAPACITY] = {};
    ListingColumns columns;
    if (!listing || !read_listing_line(listing, line) || !find_columns(line, &columns))
        return disks;
    while (!feof(listing) && !ferror(listing)) {
        // Cleared for every row: a row shorter than the header must not
        // pick up the tail of an earlier, longer line.
        memset(line, 0, sizeof line);
        if (!read_listing_line(listing, line))
            continue;
        // The byte before each column and the header's last byte end the
        // field in front of them, whatever the row holds there.
        for (size_t end : {columns.device_id, columns.model, columns.partitions, columns.size, columns.width})
            line[end - 1] = '\0';
        DiskEntry disk;
        disk.caption = field_without_trailing_blanks(line + columns.caption);
        disk.device_id = field_without_trailing_blanks(line + columns.device_id);
        disk.size_mib = uint32_t(listed_size_bytes(line + columns.size) >> 20);
        disks.push_back(disk);
    }
    return disks;
}

DiskEntry image_disk_entry(const std::string &path)
{
    std::error_code error;
    const uintmax_t bytes = std::filesystem::file_size(path, error);
    DiskEntry disk;
    disk.device_id = path;
    disk.caption = DISK_IMAGE_CAPTION;
    disk.size_mib = error ? 0 : uint32_t(uint64_t(bytes) >> 20);
    return disk;
}

std::vector<DiskEntry> list_disks(const std::vector<std::string> &images)
{
    std::vector<DiskEntry> disks;
    if (FILE *listing = disk_listing_open()) {
        disks = parse_disk_listing(listing);
        disk_listing_close(listing);
    }
    // Kept as a list, not as the status's text: that is cut to its room, and
    // a mount point may itself hold the text's separator.
    for (DiskEntry &disk : disks)
        disk.mount_points = disk_mount_points(disk.device_id.c_str());
    for (const std::string &path : images)
        disks.push_back(image_disk_entry(path));
    return disks;
}

std::vector<DiskEntry> list_disks()
{
    return list_disks({});
}
