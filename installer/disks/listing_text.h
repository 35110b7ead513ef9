// The disk listing as text, on every platform: the column form that
// parse_disk_listing reads, written from rows a platform gathered itself,
// and the bytes "wmic diskdrive list brief" prints turned into that form
// in UTF-8. Internal to disk discovery; no platform call here.
#pragma once
#include <cstddef>
#include <string>
#include <vector>

// One disk as the listing shows it, each cell as printed.
struct ListingRow {
    std::string caption;
    std::string device_id;
    std::string model;
    std::string partitions; // a count, in decimal
    std::string size;       // bytes, in decimal
};

// The header "Caption DeviceID Model Partitions Size" and one line per row,
// each column as wide as its widest cell plus two blanks, lines ended by
// "\n": the layout wmic prints, counted in bytes, which is what the parser
// cuts by.
std::string column_listing(const std::vector<ListingRow> &rows);

// The text without the blanks at its ends.
std::string trimmed_blanks(const std::string &text);
// True when text begins with prefix (byte for byte).
bool starts_with(const std::string &text, const char *prefix);

// A fixed-size text field of a device's own description (a vendor or
// product name): up to its first zero byte or size bytes, control
// characters as blanks and bytes outside ASCII as '?' (the device does not
// say its encoding, and the listing must stay UTF-8 and on one line),
// blanks at both ends removed.
std::string device_text(const char *bytes, size_t size);

// wmic's output as the parser's UTF-8 column form. wmic writes UTF-16LE,
// with a byte-order mark when it writes to a pipe or file; text that starts
// with UTF-16's pattern of a zero in every second byte is read as UTF-16LE
// without the mark, anything else as UTF-8 (a UTF-8 mark is dropped).
// Whatever cannot be decoded becomes U+FFFD: an unpaired surrogate, an odd
// last byte, an invalid UTF-8 sequence; a zero character becomes a blank.
// Lines end in "\n" (wmic's "\r\n" and "\r\r\n" included). wmic pads its
// columns in UTF-16 code units and the parser cuts by bytes, so each column is
// widened to the bytes its widest cell takes in UTF-8: every cell keeps all
// its characters and starts at its column. ASCII text keeps its layout.
std::string wmic_listing_text(const std::string &output);
