#include "installer/disks/listing_text.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <sstream>

namespace {

constexpr const char *COLUMN_NAMES[] = {"Caption", "DeviceID", "Model", "Partitions", "Size"};
constexpr size_t COLUMN_COUNT = 5;
// Two blanks after every column, the last one too, as wmic writes them: the
// parser overwrites the byte before each column and the line's last byte.
constexpr size_t COLUMN_GAP = 2;

constexpr char32_t REPLACEMENT_CHARACTER = 0xFFFD;

bool is_surrogate(char32_t c)
{
    return c >= 0xD800 && c <= 0xDFFF;
}

std::u32string utf16le_characters(const std::string &bytes, size_t start)
{
    auto unit_at = [&bytes](size_t at) {
        return char32_t(uint8_t(bytes[at]) | uint32_t(uint8_t(bytes[at + 1])) << 8);
    };
    std::u32string text;
    size_t at = start;
    while (at + 1 < bytes.size()) {
        const char32_t unit = unit_at(at);
        at += 2;
        if (unit >= 0xD800 && unit <= 0xDBFF && at + 1 < bytes.size()) {
            const char32_t low = unit_at(at);
            if (low >= 0xDC00 && low <= 0xDFFF) {
                text += char32_t(0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00));
                at += 2;
                continue;
            }
        }
        text += is_surrogate(unit) ? REPLACEMENT_CHARACTER : unit;
    }
    if (at < bytes.size()) // half a code unit: the output was cut short
        text += REPLACEMENT_CHARACTER;
    return text;
}

// One character of a valid sequence, or U+FFFD for its first byte alone (so
// that the bytes after a broken sequence are read afresh).
std::u32string utf8_characters(const std::string &bytes, size_t start)
{
    std::u32string text;
    size_t at = start;
    while (at < bytes.size()) {
        const uint8_t lead = uint8_t(bytes[at]);
        size_t length;
        char32_t c;
        char32_t least; // smaller values are overlong forms
        if (lead < 0x80) {
            text += char32_t(lead);
            at++;
            continue;
        } else if ((lead & 0xE0) == 0xC0) {
            length = 2, c = lead & 0x1F, least = 0x80;
        } else if ((lead & 0xF0) == 0xE0) {
            length = 3, c = lead & 0x0F, least = 0x800;
        } else if ((lead & 0xF8) == 0xF0) {
            length = 4, c = lead & 0x07, least = 0x10000;
        } else {
            text += REPLACEMENT_CHARACTER;
            at++;
            continue;
        }
        size_t k = 1;
        for (; k < length && at + k < bytes.size() && (uint8_t(bytes[at + k]) & 0xC0) == 0x80; k++)
            c = c << 6 | (uint8_t(bytes[at + k]) & 0x3F);
        if (k < length || c < least || c > 0x10FFFF || is_surrogate(c)) {
            text += REPLACEMENT_CHARACTER;
            at++;
            continue;
        }
        text += c;
        at += length;
    }
    return text;
}

std::u32string listing_characters(const std::string &output)
{
    std::u32string text;
    if (starts_with(output, "\xFF\xFE"))
        text = utf16le_characters(output, 2);
    else if (starts_with(output, "\xEF\xBB\xBF"))
        text = utf8_characters(output, 3);
    else if (output.size() >= 2 && output[0] != '\0' && output[1] == '\0')
        text = utf16le_characters(output, 0);
    else
        text = utf8_characters(output, 0);
    // The parser reads C strings: a zero would end its row early.
    std::replace(text.begin(), text.end(), U'\0', U' ');
    return text;
}

void append_utf8(std::string &out, char32_t c)
{
    if (c < 0x80) {
        out += char(c);
    } else if (c < 0x800) {
        out += char(0xC0 | c >> 6);
        out += char(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += char(0xE0 | c >> 12);
        out += char(0x80 | (c >> 6 & 0x3F));
        out += char(0x80 | (c & 0x3F));
    } else {
        out += char(0xF0 | c >> 18);
        out += char(0x80 | (c >> 12 & 0x3F));
        out += char(0x80 | (c >> 6 & 0x3F));
        out += char(0x80 | (c & 0x3F));
    }
}

// wmic pads in UTF-16 code units: a character beyond U+FFFF takes two.
size_t utf16_units(char32_t c)
{
    return c >= 0x10000 ? 2 : 1;
}

// Where the header's columns start, in UTF-16 code units: its first
// character and the first of each word after it (every column name is one
// word).
std::vector<size_t> column_starts(const std::u32string &header)
{
    std::vector<size_t> starts = {0};
    size_t position = 0;
    for (size_t i = 0; i < header.size(); position += utf16_units(header[i]), i++)
        if (i > 0 && header[i] != U' ' && header[i - 1] == U' ')
            starts.push_back(position);
    return starts;
}

// A line cut at the columns' starts, each piece in UTF-8 with the blanks
// after it; a line that ends early has fewer pieces.
std::vector<std::string> utf8_cells(const std::u32string &line, const std::vector<size_t> &starts)
{
    std::vector<std::string> cells;
    size_t position = 0;
    for (char32_t c : line) {
        // A character goes with the column its first code unit is in.
        while (cells.size() < starts.size() && starts[cells.size()] <= position)
            cells.emplace_back();
        append_utf8(cells.back(), c);
        position += utf16_units(c);
    }
    return cells;
}

} // namespace

std::string trimmed_blanks(const std::string &text)
{
    const size_t first = text.find_first_not_of(' ');
    if (first == std::string::npos)
        return "";
    return text.substr(first, text.find_last_not_of(' ') - first + 1);
}

bool starts_with(const std::string &bytes, const char *prefix)
{
    return bytes.compare(0, strlen(prefix), prefix) == 0;
}

std::string column_listing(const std::vector<ListingRow> &rows)
{
    auto cells_of = [](const ListingRow &row) {
        return std::vector<const std::string *>{&row.caption, &row.device_id, &row.model, &row.partitions,
                                                &row.size};
    };
    size_t widths[COLUMN_COUNT];
    for (size_t c = 0; c < COLUMN_COUNT; c++) {
        widths[c] = strlen(COLUMN_NAMES[c]);
        for (const ListingRow &row : rows)
            widths[c] = std::max(widths[c], cells_of(row)[c]->size());
    }
    std::ostringstream out;
    auto write_line = [&](const std::vector<std::string> &cells) {
        for (size_t c = 0; c < COLUMN_COUNT; c++)
            out << cells[c] << std::string(widths[c] - cells[c].size() + COLUMN_GAP, ' ');
        out << '\n';
    };
    write_line(std::vector<std::string>(std::begin(COLUMN_NAMES), std::end(COLUMN_NAMES)));
    for (const ListingRow &row : rows)
        write_line({row.caption, row.device_id, row.model, row.partitions, row.size});
    return out.str();
}

std::string device_text(const char *bytes, size_t size)
{
    std::string text;
    for (size_t i = 0; i < size && bytes[i] != '\0'; i++) {
        const unsigned char c = static_cast<unsigned char>(bytes[i]);
        text += c < 0x20 || c == 0x7F ? ' ' : c >= 0x80 ? '?' : char(c);
    }
    return trimmed_blanks(text);
}

std::string wmic_listing_text(const std::string &output)
{
    const std::u32string text = listing_characters(output);
    std::vector<std::u32string> lines;
    for (size_t start = 0;;) {
        const size_t end = std::min(text.find(U'\n', start), text.size());
        std::u32string line = text.substr(start, end - start);
        // wmic ends its lines in "\r\r\n" when it writes to a pipe.
        while (!line.empty() && line.back() == U'\r')
            line.pop_back();
        lines.push_back(line);
        if (end == text.size())
            break;
        start = end + 1;
    }
    // wmic pads every cell to its column in characters; the parser cuts by
    // bytes, where a character beyond ASCII takes two to four. So each column
    // becomes as many bytes wide as its widest cell, blanks included, takes
    // in UTF-8, and each cell keeps every character. Text in ASCII keeps its
    // layout byte for byte.
    const std::vector<size_t> starts = column_starts(lines[0]);
    std::vector<std::vector<std::string>> cells;
    std::vector<size_t> widths(starts.size(), 0);
    for (const std::u32string &line : lines) {
        cells.push_back(utf8_cells(line, starts));
        for (size_t c = 0; c < cells.back().size(); c++)
            widths[c] = std::max(widths[c], cells.back()[c].size());
    }
    std::string listing;
    for (size_t l = 0; l < cells.size(); l++) {
        if (l > 0)
            listing += '\n';
        for (size_t c = 0; c < cells[l].size(); c++) {
            listing += cells[l][c];
            // A line's last piece ends where it ended: the header's length
            // ends the last column, and a short row stays short.
            if (c + 1 < cells[l].size())
                listing += std::string(widths[c] - cells[l][c].size(), ' ');
        }
    }
    return listing;
}
