/*
 * Builds and reads single directory slots in place: callers pass a pointer to the slot's bytes,
 * and no state is kept between calls. Text goes into the 11-byte name field through
 * short_name_pack and comes back through short_name_text, on which short_entry_shown_name builds
 * by adding the code page and the case flags. Numeric fields go through the little-endian helpers
 * at the offsets below, so neither host byte order nor alignment matters. The checksum covers the
 * packed field, so it has to be taken after the name is final.
 */
#include "fs/files/short_entry.h"

#include <algorithm>
#include <cstring>

#include "fs/device/checksum.h"
#include "fs/files/names.h"
#include "fs/files/oem_cp850.h"
#include "fs/le.h"

namespace {

constexpr size_t OFF_CASE = 12;
constexpr size_t OFF_CREATE_TENTHS = 13;
constexpr size_t OFF_CREATE_TIME = 14; // time 14..15, date 16..17
constexpr size_t OFF_ACCESS_DATE = 18;
// The two halves of the cluster number are not adjacent, so they are read and written separately.
constexpr size_t OFF_CLUSTER_HIGH = 20;
constexpr size_t OFF_WRITE_TIME = 22; // time 22..23, date 24..25
constexpr size_t OFF_CLUSTER_LOW = 26;
constexpr size_t OFF_SIZE = 28;

// Length of a field part without its trailing spaces.
size_t trimmed_len(const uint8_t *part, size_t len)
{
    // Only trailing spaces go: "A B" padded to 8 gives 3, and an all-space part gives 0.
    while (len > 0 && part[len - 1] == ' ')
        len--;
    return len;
}

} // namespace

uint8_t lfn_checksum(const uint8_t *name_field)
{
    uint8_t sum = 0;
    // The cast drops the carry out of bit 7. With sum 0x01 and next byte 0x41, the low bit moves
    // to the top (0x80) and the result is 0xC1.
    for (size_t i = 0; i < SHORT_NAME_FIELD_LEN; i++)
        sum = static_cast<uint8_t>(((sum & 1) << 7) + (sum >> 1) + name_field[i]);
    return sum;
}

void short_name_hash(char *out, const char *name8)
{
    static const char hex[] = "0123456789ABCDEF";
    if (!out)
        return;
    if (!name8)
        name8 = "";
    auto len = static_cast<uint32_t>(std::strlen(name8));
    uint32_t h = murmur3_32(name8, len, 0);
    uint32_t d = jenkins_oaat(name8, len) % 1000;
    // The highest nibble comes first: the shift runs from 28 down to 0, so 0xB3DD93FA starts with
    // 'B'.
    for (int i = 0; i < 8; i++)
        out[i] = hex[(h >> (28 - 4 * i)) & 0xF];
    out[8] = '.';
    out[9] = static_cast<char>('0' + d / 100);
    out[10] = static_cast<char>('0' + d / 10 % 10);
    out[11] = static_cast<char>('0' + d % 10);
    out[12] = '\0';
}

void short_name_pack(uint8_t *name_field, const char *text)
{
    std::memset(name_field, ' ', SHORT_NAME_FIELD_LEN);
    if (!text)
        return;
    // With several dots the last one splits: "a.b.c" packs as base "a.b" and extension "c". A
    // leading dot as the only one leaves the base blank.
    const char *dot = std::strrchr(text, '.');
    size_t base_len = dot ? static_cast<size_t>(dot - text) : std::strlen(text);
    if (base_len > SHORT_NAME_BASE_LEN)
        base_len = SHORT_NAME_BASE_LEN;
    std::memcpy(name_field, text, base_len);
    if (dot) {
        size_t ext_len = std::strlen(dot + 1);
        if (ext_len > SHORT_NAME_EXT_LEN)
            ext_len = SHORT_NAME_EXT_LEN;
        std::memcpy(name_field + SHORT_NAME_BASE_LEN, dot + 1, ext_len);
    }
}

char *short_name_text(char *out, const uint8_t *name_field)
{
    // At most 8 + 1 + 3 characters and the NUL are written, which is where the 13 bytes come from.
    size_t base_len = trimmed_len(name_field, SHORT_NAME_BASE_LEN);
    size_t ext_len = trimmed_len(name_field + SHORT_NAME_BASE_LEN, SHORT_NAME_EXT_LEN);
    size_t pos = 0;
    std::memcpy(out, name_field, base_len);
    pos += base_len;
    if (ext_len > 0) {
        out[pos++] = '.';
        std::memcpy(out + pos, name_field + SHORT_NAME_BASE_LEN, ext_len);
        pos += ext_len;
    }
    out[pos] = '\0';
    return out;
}

uint16_t *short_entry_shown_name(uint16_t *out, const uint8_t *slot)
{
    char text[SHORT_NAME_TEXT_SIZE];
    short_name_text(text, slot);
    size_t len = 0;
    for (; text[len] != '\0'; len++)
        out[len] = name_oem_unit(static_cast<uint8_t>(text[len]));
    out[len] = 0;
    // The text is the base, then the dot and the extension; the dot is no
    // letter, so the extension's part may start at it. A 0x00 byte in the
    // field (damage, or another system's) ends the text early.
    const size_t base_len = std::min(trimmed_len(slot, SHORT_NAME_BASE_LEN), len);
    // The minimum above keeps len - base_len from wrapping below zero: a base of "AB", 0x00 and
    // five more letters has trimmed length 8 but len 2, so base_len becomes 2 and the extension
    // part is empty.
    if (slot[OFF_CASE] & SHORT_CASE_LOWER_BASE)
        name_lower(out, base_len);
    if (slot[OFF_CASE] & SHORT_CASE_LOWER_EXT)
        name_lower(out + base_len, len - base_len);
    return out;
}

void short_name_blank(uint8_t *slots, uint32_t n)
{
    if (!slots || n == 0)
        return;
    // The short entry is the last slot of its set, after the long-name slots; with n 3 it starts
    // at byte 64.
    uint8_t *slot = slots + (n - 1) * SLOT_SIZE;
    std::memset(slot, ' ', SHORT_NAME_FIELD_LEN);
    slot[OFF_CASE] = 0;
}

// Every one of the 32 bytes gets written, so the slot may hold old contents beforehand. First
// cluster 0 also makes fs_reclaim pass over the entry until a chain is set.
void short_entry_init(uint8_t *slot, const char *name, uint8_t attributes, uint32_t timestamp)
{
    if (!name) {
        std::memset(slot, ' ', SHORT_NAME_FIELD_LEN);
    } else if (attributes & ATTR_VOLUME_LABEL) {
        // A label is stored as given, dots and all; a longer name is cut
        // rather than allowed to run into the attribute byte.
        std::memset(slot, ' ', SHORT_NAME_FIELD_LEN);
        for (size_t i = 0; i < SHORT_NAME_FIELD_LEN && name[i] != '\0'; i++)
            slot[i] = static_cast<uint8_t>(name[i]);
    } else {
        short_name_pack(slot, name);
    }
    slot[SLOT_ATTR_OFFSET] = attributes;
    slot[OFF_CASE] = 0;
    slot[OFF_CREATE_TENTHS] = 0;
    short_entry_set_created(slot, timestamp);
    short_entry_set_written(slot, timestamp);
    short_entry_set_accessed(slot, timestamp);
    short_entry_set_first_cluster(slot, 0);
    short_entry_set_size(slot, 0);
}

uint8_t short_entry_attr(const uint8_t *slot) { return slot[SLOT_ATTR_OFFSET]; }

uint32_t short_entry_first_cluster(const uint8_t *slot)
{
    // Widening before the shift keeps a high half of 0x8000 or more out of a signed int's sign
    // bit.
    return uint32_t(le16_get(slot + OFF_CLUSTER_HIGH)) << 16 | le16_get(slot + OFF_CLUSTER_LOW);
}

void short_entry_set_first_cluster(uint8_t *slot, uint32_t cluster)
{
    // Cluster 0x00012345 is stored as 0x0001 at byte 20 and 0x2345 at byte 26.
    le16_put(slot + OFF_CLUSTER_HIGH, static_cast<uint16_t>(cluster >> 16));
    le16_put(slot + OFF_CLUSTER_LOW, static_cast<uint16_t>(cluster));
}

void short_entry_set_created(uint8_t *slot, uint32_t timestamp)
{
    le32_put(slot + OFF_CREATE_TIME, timestamp);
}

void short_entry_set_written(uint8_t *slot, uint32_t timestamp)
{
    le32_put(slot + OFF_WRITE_TIME, timestamp);
}

void short_entry_set_accessed(uint8_t *slot, uint32_t timestamp)
{
    le16_put(slot + OFF_ACCESS_DATE, static_cast<uint16_t>(timestamp >> 16));
}

uint32_t short_entry_size(const uint8_t *slot) { return le32_get(slot + OFF_SIZE); }

void short_entry_set_size(uint8_t *slot, uint32_t size) { le32_put(slot + OFF_SIZE, size); }
