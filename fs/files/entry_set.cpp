#include "fs/files/entry_set.h"

#include <cstring>

#include "fs/files/entry.h"
#include "fs/files/names.h"
#include "fs/files/short_entry.h"
#include "fs/le.h"

namespace {

constexpr size_t LFN_OFF_ORDINAL = 0;
constexpr size_t LFN_OFF_TYPE = 12;
constexpr size_t LFN_OFF_CHECKSUM = 13;
constexpr size_t LFN_OFF_CLUSTER = 26;

// Byte offset in a long-name slot of each of its 13 characters.
constexpr size_t lfn_char_offset[LFN_CHARS_PER_SLOT] = {1, 3, 5, 7, 9, 14, 16, 18, 20, 22, 24, 28, 30};

constexpr uint16_t LFN_PAD = 0xFFFF;

// Length of a 0-terminated name, looking at no more than limit + 1 units;
// returns limit + 1 when the name is longer than limit.
size_t name16_len(const uint16_t *name16, size_t limit)
{
    size_t len = 0;
    while (len <= limit && name16[len] != 0)
        len++;
    return len;
}

bool short_name_is_blank(const uint8_t *slot)
{
    for (size_t i = 0; i < SHORT_NAME_FIELD_LEN; i++)
        if (slot[i] != ' ')
            return false;
    return true;
}

void write_lfn_slot(uint8_t *slot, uint32_t ordinal, bool last, uint8_t checksum,
                    const uint16_t *name16, size_t len)
{
    slot[LFN_OFF_ORDINAL] = static_cast<uint8_t>(ordinal | (last ? LFN_ORDINAL_LAST : 0));
    slot[SLOT_ATTR_OFFSET] = ATTR_LONG_NAME;
    slot[LFN_OFF_TYPE] = 0;
    slot[LFN_OFF_CHECKSUM] = checksum;
    le16_put(slot + LFN_OFF_CLUSTER, 0);
    size_t first = (ordinal - 1) * LFN_CHARS_PER_SLOT;
    for (size_t u = 0; u < LFN_CHARS_PER_SLOT; u++) {
        size_t pos = first + u;
        uint16_t unit = pos < len ? name16[pos] : pos == len ? 0 : LFN_PAD;
        le16_put(slot + lfn_char_offset[u], unit);
    }
}

} // namespace

bool slot_is_long_name(const uint8_t *slot) { return slot[SLOT_ATTR_OFFSET] == ATTR_LONG_NAME; }

uint32_t lfn_slot_count(const uint16_t *name16)
{
    size_t len = 0;
    while (name16 && name16[len] != 0)
        len++;
    size_t needed = (len + LFN_CHARS_PER_SLOT - 1) / LFN_CHARS_PER_SLOT + 1;
    uint32_t n = 1;
    while (n < needed)
        n <<= 1;
    return n;
}

fs_result entry_set_build(uint8_t *slots, uint32_t n, const uint16_t *name16)
{
    if (!slots || !name16 || n < 2)
        return FS_INVALID_PARAM;
    size_t len = name16_len(name16, NAME_MAX_CHARS);
    size_t lfn_slots = (len + LFN_CHARS_PER_SLOT - 1) / LFN_CHARS_PER_SLOT;
    // A set missing its highest slot would be written without the 0x40 mark
    // and could never be measured again.
    if (len > NAME_MAX_CHARS || lfn_slots > n - 1)
        return FS_INVALID_NAME;

    // The name's UTF-8 is what the short name hashes; units without UTF-8
    // (a lone surrogate) would be written as no one could name them.
    char name_utf8[NAME_UTF8_SIZE] = {};
    if (!name_from_utf16(name_utf8, NAME_UTF8_SIZE - 1, name16))
        return FS_INVALID_NAME;

    uint8_t *short_slot = slots + size_t(n - 1) * SLOT_SIZE;
    if (short_name_is_blank(short_slot)) {
        char short_name[SHORT_NAME_TEXT_SIZE];
        short_name_hash(short_name, name_utf8);
        short_name_pack(short_slot, short_name);
    }
    uint8_t checksum = lfn_checksum(short_slot);

    for (uint32_t i = 1; i <= n - 1; i++) {
        uint8_t *slot = slots + size_t(n - 1 - i) * SLOT_SIZE;
        if (len == 0 || i > lfn_slots)
            slot[0] = SLOT_FREE;
        else
            write_lfn_slot(slot, i, i == lfn_slots, checksum, name16, len);
    }
    return FS_SUCCESS;
}

fs_result entry_set_name(const uint8_t *slots, uint32_t n, uint16_t *dst16, size_t capacity)
{
    if (!slots || !dst16 || n == 0)
        return FS_INVALID_PARAM;

    const uint8_t *short_slot = slots + size_t(n - 1) * SLOT_SIZE;
    if (slot_is_long_name(short_slot))
        return FS_INVALID_PARAM;

    if (n == 1) {
        // The name other systems show for it: its code page's characters,
        // lower case where its case flags say, so that it lists and is
        // found as they name it.
        uint16_t shown[SHORT_NAME_TEXT_SIZE];
        short_entry_shown_name(shown, short_slot);
        size_t end = 0;
        for (; end < capacity && shown[end] != 0; end++)
            dst16[end] = shown[end];
        dst16[end] = 0;
        return FS_SUCCESS;
    }

    uint8_t checksum = lfn_checksum(short_slot);
    size_t name_end = 0; // one past the last position a slot delivered
    for (uint32_t j = 0; j + 1 < n; j++) {
        const uint8_t *slot = slots + size_t(j) * SLOT_SIZE;
        if (slot[0] == SLOT_END || slot[0] == SLOT_FREE)
            continue;
        if (!slot_is_long_name(slot))
            return FS_INVALID_PARAM;
        uint32_t ordinal = slot[LFN_OFF_ORDINAL] & ~uint32_t(LFN_ORDINAL_LAST);
        if (ordinal != n - 1 - j || slot[LFN_OFF_CHECKSUM] != checksum)
            return FS_INVALID_NAME;
        size_t first = size_t(ordinal - 1) * LFN_CHARS_PER_SLOT;
        for (size_t u = 0; u < LFN_CHARS_PER_SLOT; u++)
            if (first + u < capacity)
                dst16[first + u] = le16_get(slot + lfn_char_offset[u]);
        if (first + LFN_CHARS_PER_SLOT > name_end)
            name_end = first + LFN_CHARS_PER_SLOT;
    }
    // A name filling its last slot has no 0 unit of its own.
    dst16[name_end < capacity ? name_end : capacity] = 0;
    return FS_SUCCESS;
}
