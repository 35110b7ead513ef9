// The FAT as the checker reads it: copy 0 entry by entry through windows of
// 4 MiB, each read in one piece when a walk first needs it, and every other
// copy compared with copy 0 a window at a time when copy 0's window is first
// read, so that each copy is read once.
//
// What the FAT costs to read is bounded whatever the chains look like:
// - up to 32 windows (128 MiB, a FAT of 32 million clusters: a 16 GiB card
//   of 512-byte clusters, a 1 TiB one of 32 KiB clusters) stay in memory,
//   so such a FAT is read once, copies included, however its chains jump;
// - on a larger FAT a window that was read and then given up for another is
//   not read again whole: what a walk needs of it comes back in 4 KiB pages,
//   and those revisits may read at most REVISIT_FATS times the FAT's size.
//   Past that, exhausted() says so and the checker stops walking with a
//   finding, rather than read for hours a FAT made to be walked backwards.
// So the walks cost at most (copies + REVISIT_FATS) times the FAT's size in
// reads; a last pass in FAT order (plain FAT32's free and lost clusters)
// may read copy 0 once more.
#pragma once
#include "tools/check/check_device.h"
#include "tools/check/check_memory.h"

#include <cstdint>
#include <vector>

// What the comparison found in one copy.
struct FatCopyState {
    bool unreadable = false; // some piece could not be read (copy 0: read as zeros)
    uint64_t differing = 0;  // entries that differ from copy 0's
    uint32_t first = 0;      // the lowest of them
    uint32_t value = 0, copy0_value = 0; // its value in this copy and in copy 0
    uint32_t entry1 = 0;     // this copy's entry 1, with its clean and consistent bits
};

class FatTable {
public:
    static constexpr uint32_t REVISIT_FATS = 4;

    FatTable(const CheckDevice &dev, uint64_t fat_pos, uint64_t fat_bytes, uint32_t fat_count);

    // Entry index of copy 0, as stored (the top four bits included).
    uint32_t entry(uint32_t index)
    {
        if (index - current_first_ < current_count_)
            return le32(bytes_ + 4 * size_t(index - current_first_));
        return entry_elsewhere(index);
    }
    // Compares the windows that no walk has read; after it, copies() is whole.
    void compare_rest();
    const std::vector<FatCopyState> &copies() const { return copies_; }
    // True once the revisits have read what they may: the walks stop.
    bool exhausted() const { return revisit_bytes_ > revisit_budget_; }

private:
    static constexpr uint32_t WINDOW_SHIFT = 20; // 4 MiB of entries
    static constexpr uint32_t WINDOW_ENTRIES = 1u << WINDOW_SHIFT;
    static constexpr size_t WINDOW_BYTES = size_t(WINDOW_ENTRIES) * 4;
    static constexpr size_t SLOTS = 32;
    static constexpr uint32_t PAGE_SHIFT = 10; // 4 KiB of entries
    static constexpr size_t PAGE_BYTES = size_t(4) << PAGE_SHIFT;
    static constexpr uint32_t PAGES_SHIFT = 10;
    static constexpr size_t PAGES = size_t(1) << PAGES_SHIFT;
    static constexpr uint32_t NONE = 0xFFFFFFFF;

    struct Slot {
        uint32_t window = NONE;
        uint64_t used = 0; // for least-recently-used reuse
        CheckBuffer bytes;
    };

    static uint32_t le32(const uint8_t *p)
    {
        return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
    }
    uint32_t entry_elsewhere(uint32_t index);
    void enter(uint32_t window);
    // Bytes [at, at + len) of copy k into buf, zero past the FAT's end.
    bool read_range(uint32_t copy, uint64_t at, size_t len, uint8_t *buf);
    void compare(uint32_t window, const uint8_t *copy0);

    const CheckDevice &dev_;
    uint64_t fat_pos_, fat_bytes_;
    uint32_t windows_;
    std::vector<FatCopyState> copies_;
    std::vector<bool> compared_; // per window
    std::vector<bool> visited_;  // per window: read whole once
    std::vector<Slot> slots_;
    CheckBuffer other_; // a window of another copy, for the comparison
    CheckBuffer pages_; // revisited pages, each in its place by number
    std::vector<uint32_t> page_of_;
    uint64_t revisit_bytes_ = 0, revisit_budget_;
    uint64_t clock_ = 0;
    // The current window: its first entry and how many it holds.
    uint32_t current_first_ = 0, current_count_ = 0;
    const uint8_t *bytes_ = nullptr;
    size_t window_bytes_; // a whole window, or the whole FAT when smaller
};
