// The intent record: what the one-group journal cannot cover alone. A change
// of directory bytes in more than one group is written down (the new bytes
// of each place) before its first step, and the next mount finishes it once
// its first step is on the medium; a change that holds groups no entry owns
// yet tells the next mount to give back what a cut left unowned. The record
// lives in reserved unit 7, which is all zeros whenever no change is in
// flight, so a card at rest shows nothing new. Internal.
#pragma once
#include "fs/fs.h"

// One place to rewrite: bytes, or whole slots freed (zeros with 0xE5 in
// byte 0 of each). Inside one group of the data region.
constexpr uint8_t INTENT_PATCH_BYTES = 1;
constexpr uint8_t INTENT_PATCH_FREE_SLOTS = 2;

struct fat_intent_patch {
    uint64_t pos;          // volume-relative byte position
    uint32_t length;       // bytes, at most 256; a multiple of 32 for freed slots
    uint8_t kind;
    const uint8_t *bytes;  // INTENT_PATCH_BYTES only
};

constexpr uint32_t INTENT_MAX_PATCHES = 4;
constexpr uint32_t INTENT_MAX_PATCH_BYTES = 256;

// Writes the patches in order, each as one journaled write, as one change
// that a cut cannot split: the record naming all of them is durable first,
// and the first patch is the commit point. DEVICE when the record cannot be
// written (nothing changed) or a patch fails (the record stays, the next
// mount finishes or drops the change, and until then the volume refuses
// other changes that need the record).
fs_result fat_intent_apply(fs_volume *vol, const fat_intent_patch *patches, uint32_t count);

// Brackets a change that may leave groups owned by nobody when cut off (an
// allocation before its entry names it, a chain freed after its entry let
// go). Holds nest; the first writes the record, the last erases it. A hold
// released with a failed outcome may have left such groups behind: the
// record then stays until the next mount has walked the tree. Returns
// outcome, or the failure to erase the record.
fs_result fat_scan_hold(fs_volume *vol);
fs_result fat_scan_release(fs_volume *vol, fs_result outcome);

// One scan hold for the span of a change, so that no way out of it forgets
// the release. take() is fat_scan_hold; release() ends the hold where the
// change's order puts it and returns what fat_scan_release returns (outcome
// when nothing is held). A hold still taken when the guard goes was left by
// a way out that did not say how the change ended: it is released as
// failed, so the record keeps asking the next mount for the walk. dismiss()
// hands the hold to whoever keeps it beyond the scope (an open file's
// holds_scan) and tells whether there was one.
class scan_hold_guard {
public:
    explicit scan_hold_guard(fs_volume *vol) : vol_(vol) {}
    ~scan_hold_guard() { release(FS_DEVICE); }
    scan_hold_guard(const scan_hold_guard &) = delete;
    scan_hold_guard &operator=(const scan_hold_guard &) = delete;

    fs_result take()
    {
        if (held_)
            return FS_SUCCESS;
        const fs_result r = fat_scan_hold(vol_);
        held_ = r == FS_SUCCESS;
        return r;
    }
    fs_result release(fs_result outcome)
    {
        if (!held_)
            return outcome;
        held_ = false;
        return fat_scan_release(vol_, outcome);
    }
    bool dismiss()
    {
        const bool was = held_;
        held_ = false;
        return was;
    }

private:
    fs_volume *vol_;
    bool held_ = false;
};

// Mount: *found tells whether a record was there; a committed change is
// finished; *scan tells whether groups may have
// been left unowned. The record stays until fat_intent_clear, so a mount cut
// off before then repeats all of it. On a volume that cannot be written a
// committed change that is not finished is DEVICE, as a pending journal
// record is: the card must not be shown half-changed.
fs_result fat_intent_recover(fs_volume *vol, bool *found, bool *scan);
fs_result fat_intent_clear(fs_volume *vol);
// What fat_intent_recover would find, without writing.
fs_result fat_intent_pending(fs_volume *vol, bool *pending);

// Record bytes, for tests and the checker's view of a card. Little-endian:
// a header, then each patch as a header of its own followed, for
// INTENT_PATCH_BYTES, by its bytes padded to a multiple of 8. Zeros fill
// the rest of the unit.
constexpr uint32_t INTENT_MAGIC = 0x4A1E7C35;
constexpr uint32_t INTENT_RECORD_MAX = 512;
constexpr uint8_t INTENT_FLAG_SCAN = 0x01;
constexpr uint32_t INTENT_MAGIC_OFFSET = 0; // 4 bytes
constexpr uint32_t INTENT_FLAGS_OFFSET = 4; // 1 byte
constexpr uint32_t INTENT_COUNT_OFFSET = 5; // 1 byte: the patches that follow
constexpr uint32_t INTENT_TOTAL_OFFSET = 8; // 4 bytes: the record's length, this header included
constexpr uint32_t INTENT_CRC_OFFSET = 12;  // 4 bytes: CRC-32 of that length with these 4 bytes zero
constexpr uint32_t INTENT_HEADER_SIZE = 16;
// A patch, from its first byte.
constexpr uint32_t INTENT_PATCH_POS_OFFSET = 0;    // 8 bytes: fat_intent_patch::pos
constexpr uint32_t INTENT_PATCH_LENGTH_OFFSET = 8; // 2 bytes
constexpr uint32_t INTENT_PATCH_KIND_OFFSET = 10;  // 1 byte
constexpr uint32_t INTENT_PATCH_HEADER_SIZE = 16;  // the bytes of INTENT_PATCH_BYTES follow
constexpr uint32_t INTENT_PATCH_DATA_ALIGN = 8;

// The record bytes a patch of this kind and length takes, header included.
constexpr uint32_t intent_patch_size(uint8_t kind, uint32_t length)
{
    const uint32_t data = kind == INTENT_PATCH_BYTES ? length : 0;
    const uint32_t padded = (data + INTENT_PATCH_DATA_ALIGN - 1) / INTENT_PATCH_DATA_ALIGN * INTENT_PATCH_DATA_ALIGN;
    return INTENT_PATCH_HEADER_SIZE + padded;
}
