// The intent record in reserved unit 7. A change that rewrites directory
// bytes in more than one group is written down before its first step; the
// first patch is the commit point, so the next mount can tell a change that
// never began (nothing to do) from one cut off part-way (finish it: every
// patch sets bytes, so writing them again is harmless). A change that may
// leave groups owned by nobody marks the record too, and the next mount
// walks the tree and gives such groups back before erasing it.
#include "fs/volume/intent.h"

#include "fs/device/checksum.h"
#include "fs/device/vol_io.h"
#include "fs/le.h"
#include "fs/volume/fat.h"
#include "fs/volume/journal.h"
#include "fs/volume/layout.h"

#include <cstring>

namespace {

constexpr uint32_t SLOT_BYTES = 32;
constexpr uint8_t SLOT_FREE_MARK = 0xE5;

// The record is one sector at most, so the medium takes it whole or not at
// all; a torn one fails its CRC and means that no change had begun.
uint32_t record_room(const fs_volume *vol)
{
    return vol->bytes_per_group < INTENT_RECORD_MAX ? vol->bytes_per_group : INTENT_RECORD_MAX;
}

uint32_t record_crc(const uint8_t *bytes, uint32_t total)
{
    uint8_t copy[INTENT_RECORD_MAX];
    memcpy(copy, bytes, total);
    le32_put(copy + INTENT_CRC_OFFSET, 0);
    return crc32(copy, total);
}

// A patch may only rewrite bytes inside one group of the data region: a
// damaged record must not aim it at the FAT, the reserved region or across
// a group boundary.
bool patch_valid(const fs_volume *vol, const fat_intent_patch &p)
{
    const fs_layout &l = vol->layout;
    const uint64_t group = vol->bytes_per_group;
    if (p.length == 0 || p.length > INTENT_MAX_PATCH_BYTES || group == 0)
        return false;
    if (p.kind == INTENT_PATCH_FREE_SLOTS ? p.length % SLOT_BYTES != 0 : p.kind != INTENT_PATCH_BYTES)
        return false;
    if (p.pos < l.data_pos || p.pos >= l.data_end || l.data_end - p.pos < p.length)
        return false;
    return (p.pos - l.data_pos) % group + p.length <= group;
}

// The bytes a patch leaves at its place.
void patch_bytes(const fat_intent_patch &p, uint8_t *out)
{
    if (p.kind == INTENT_PATCH_BYTES) {
        memcpy(out, p.bytes, p.length);
        return;
    }
    memset(out, 0, p.length);
    for (uint32_t at = 0; at < p.length; at += SLOT_BYTES)
        out[at] = SLOT_FREE_MARK;
}

// One patch at its place in the record; the padding stays as it was (zero).
void patch_put(uint8_t *at, const fat_intent_patch &p)
{
    le64_put(at + INTENT_PATCH_POS_OFFSET, p.pos);
    le16_put(at + INTENT_PATCH_LENGTH_OFFSET, uint16_t(p.length));
    at[INTENT_PATCH_KIND_OFFSET] = p.kind;
    if (p.kind == INTENT_PATCH_BYTES && p.length != 0)
        memcpy(at + INTENT_PATCH_HEADER_SIZE, p.bytes, p.length);
}

// The patch at its place in the record; its bytes point into the record.
fat_intent_patch patch_get(const uint8_t *at)
{
    fat_intent_patch p;
    p.pos = le64_get(at + INTENT_PATCH_POS_OFFSET);
    p.length = le16_get(at + INTENT_PATCH_LENGTH_OFFSET);
    p.kind = at[INTENT_PATCH_KIND_OFFSET];
    p.bytes = p.kind == INTENT_PATCH_BYTES ? at + INTENT_PATCH_HEADER_SIZE : nullptr;
    return p;
}

// Encodes the record into a zeroed buffer of record_room bytes; 0 when it
// does not fit.
uint32_t encode(const fs_volume *vol, uint8_t flags, const fat_intent_patch *patches, uint32_t count,
                uint8_t *out)
{
    const uint32_t room = record_room(vol);
    memset(out, 0, room);
    uint32_t at = INTENT_HEADER_SIZE;
    for (uint32_t i = 0; i < count; i++) {
        const fat_intent_patch &p = patches[i];
        const uint32_t size = intent_patch_size(p.kind, p.length);
        if (at + size > room)
            return 0;
        patch_put(out + at, p);
        at += size;
    }
    le32_put(out + INTENT_MAGIC_OFFSET, INTENT_MAGIC);
    out[INTENT_FLAGS_OFFSET] = flags;
    out[INTENT_COUNT_OFFSET] = uint8_t(count);
    le32_put(out + INTENT_TOTAL_OFFSET, at);
    le32_put(out + INTENT_CRC_OFFSET, record_crc(out, at));
    return at;
}

struct decoded {
    uint8_t flags = 0;
    uint32_t count = 0;
    fat_intent_patch patches[INTENT_MAX_PATCHES] = {};
};

// False when the bytes hold no valid record; invalid patches make the whole
// record invalid, so nothing of it is ever half-trusted.
bool decode(const fs_volume *vol, const uint8_t *in, decoded *d)
{
    const uint32_t room = record_room(vol);
    const uint32_t total = le32_get(in + INTENT_TOTAL_OFFSET);
    if (le32_get(in + INTENT_MAGIC_OFFSET) != INTENT_MAGIC || total < INTENT_HEADER_SIZE || total > room ||
        le32_get(in + INTENT_CRC_OFFSET) != record_crc(in, total))
        return false;
    d->flags = in[INTENT_FLAGS_OFFSET];
    d->count = in[INTENT_COUNT_OFFSET];
    if (d->count > INTENT_MAX_PATCHES)
        return false;
    uint32_t at = INTENT_HEADER_SIZE;
    for (uint32_t i = 0; i < d->count; i++) {
        if (at + INTENT_PATCH_HEADER_SIZE > total)
            return false;
        fat_intent_patch &p = d->patches[i];
        p = patch_get(in + at);
        at += intent_patch_size(p.kind, p.length);
        if (at > total || !patch_valid(vol, p))
            return false;
    }
    return at == total;
}

fs_result put_record(fs_volume *vol, const uint8_t *bytes)
{
    const uint32_t room = record_room(vol);
    if (vol_write(vol, vol->layout.intent_pos, bytes, room) != room)
        return FS_DEVICE;
    if (!vol->flag_no_flush && !vol_sync_unit(vol, vol->layout.intent_pos))
        return FS_DEVICE;
    return FS_SUCCESS;
}

fs_result write_record(fs_volume *vol, uint8_t flags, const fat_intent_patch *patches, uint32_t count)
{
    uint8_t bytes[INTENT_RECORD_MAX];
    if (encode(vol, flags, patches, count, bytes) == 0)
        return FS_INVALID_PARAM;
    return put_record(vol, bytes);
}

// Groups may be unowned while a hold lasts, and after one released as
// failed until the next mount has walked the tree: every record written
// meanwhile must ask for the walk, or a cut while it stands forgets it.
bool scan_wanted(const fs_volume *vol) { return vol->scan_holds != 0 || vol->scan_owed; }

// What the record says once a change has ended: only that the walk is
// wanted, else nothing.
fs_result settle_record(fs_volume *vol)
{
    if (scan_wanted(vol))
        return write_record(vol, INTENT_FLAG_SCAN, nullptr, 0);
    return fat_intent_clear(vol);
}

fs_result apply_patch(fs_volume *vol, const fat_intent_patch &p)
{
    uint8_t bytes[INTENT_MAX_PATCH_BYTES];
    patch_bytes(p, bytes);
    const uint64_t inside = p.pos - vol->layout.data_pos;
    const uint32_t cluster = uint32_t(inside / vol->bytes_per_cluster) + 2;
    const uint32_t offset = uint32_t(inside % vol->bytes_per_cluster);
    return fat_write_journaled(vol, cluster, offset, bytes, p.length);
}

bool patch_in_place(fs_volume *vol, const fat_intent_patch &p)
{
    uint8_t want[INTENT_MAX_PATCH_BYTES], have[INTENT_MAX_PATCH_BYTES];
    patch_bytes(p, want);
    return vol_read(vol, p.pos, have, p.length) == p.length && memcmp(want, have, p.length) == 0;
}

// A unit too small for any record (a geometry no format makes) simply
// holds none.
fs_result read_record(fs_volume *vol, uint8_t *bytes)
{
    const uint32_t room = record_room(vol);
    memset(bytes, 0, INTENT_RECORD_MAX);
    if (room < INTENT_HEADER_SIZE)
        return FS_SUCCESS;
    return vol_read(vol, vol->layout.intent_pos, bytes, room) == room ? FS_SUCCESS : FS_DEVICE;
}

} // namespace

fs_result fat_intent_apply(fs_volume *vol, const fat_intent_patch *patches, uint32_t count)
{
    if (!vol_is_open(vol))
        return FS_NOT_MOUNTED;
    if (vol->flag_readonly)
        return FS_READONLY;
    if (!patches || count == 0 || count > INTENT_MAX_PATCHES)
        return FS_INVALID_PARAM;
    for (uint32_t i = 0; i < count; i++)
        if (!patch_valid(vol, patches[i]) || (patches[i].kind == INTENT_PATCH_BYTES && !patches[i].bytes))
            return FS_INVALID_PARAM;
    fs_result r;
    // Without the journal nothing is crash-safe, and nothing is written down.
    if (!vol->flag_no_journal) {
        if (vol->intent_stuck)
            return FS_DEVICE;
        const uint8_t flags = scan_wanted(vol) ? INTENT_FLAG_SCAN : 0;
        if ((r = write_record(vol, flags, patches, count)) != FS_SUCCESS)
            return r;
    }
    for (uint32_t i = 0; i < count; i++) {
        if ((r = apply_patch(vol, patches[i])) != FS_SUCCESS) {
            // Whether the failed write reached the medium is unknown: the
            // record stays, and the next mount finishes the change if its
            // first patch is there or leaves it undone if not. Until then no
            // other change may replace the record.
            vol->intent_stuck = !vol->flag_no_journal;
            return r;
        }
    }
    return vol->flag_no_journal ? FS_SUCCESS : settle_record(vol);
}

fs_result fat_scan_hold(fs_volume *vol)
{
    if (!vol_is_open(vol))
        return FS_NOT_MOUNTED;
    if (vol->flag_readonly)
        return FS_READONLY;
    if (vol->flag_no_journal)
        return FS_SUCCESS;
    if (vol->intent_stuck)
        return FS_DEVICE;
    if (vol->scan_holds == 0) {
        fs_result r = write_record(vol, INTENT_FLAG_SCAN, nullptr, 0);
        if (r != FS_SUCCESS)
            return r;
    }
    vol->scan_holds++;
    return FS_SUCCESS;
}

fs_result fat_scan_release(fs_volume *vol, fs_result outcome)
{
    if (vol->flag_no_journal || vol->scan_holds == 0)
        return outcome;
    if (outcome != FS_SUCCESS)
        vol->scan_owed = true;
    if (--vol->scan_holds != 0 || vol->intent_stuck || vol->scan_owed)
        return outcome;
    const fs_result r = fat_intent_clear(vol);
    return outcome != FS_SUCCESS ? outcome : r;
}

fs_result fat_intent_clear(fs_volume *vol)
{
    const uint32_t room = record_room(vol);
    if (!vol_zero(vol, vol->layout.intent_pos, room))
        return FS_DEVICE;
    if (!vol->flag_no_flush && !vol_sync_unit(vol, vol->layout.intent_pos))
        return FS_DEVICE;
    return FS_SUCCESS;
}

fs_result fat_intent_pending(fs_volume *vol, bool *pending)
{
    *pending = false;
    uint8_t bytes[INTENT_RECORD_MAX];
    fs_result r = read_record(vol, bytes);
    if (r != FS_SUCCESS)
        return r;
    decoded d;
    *pending = decode(vol, bytes, &d);
    return FS_SUCCESS;
}

fs_result fat_intent_recover(fs_volume *vol, bool *found, bool *scan)
{
    *found = *scan = false;
    uint8_t bytes[INTENT_RECORD_MAX];
    fs_result r = read_record(vol, bytes);
    if (r != FS_SUCCESS)
        return r;
    decoded d;
    if (!decode(vol, bytes, &d))
        return FS_SUCCESS; // no change was in flight
    *found = true;
    const bool committed = d.count != 0 && patch_in_place(vol, d.patches[0]);
    if (vol->read_only || vol->flag_readonly) {
        // A change that never began shows the old state; groups left
        // unowned do not show at all. Only a half-made change must not be
        // read.
        bool finished = true;
        for (uint32_t i = 1; committed && i < d.count; i++)
            finished = finished && patch_in_place(vol, d.patches[i]);
        return finished ? FS_SUCCESS : FS_DEVICE;
    }
    for (uint32_t i = 1; committed && i < d.count; i++)
        if ((r = apply_patch(vol, d.patches[i])) != FS_SUCCESS)
            return r;
    *scan = (d.flags & INTENT_FLAG_SCAN) != 0;
    return FS_SUCCESS;
}
