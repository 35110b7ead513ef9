// The FAT as the checker reads it: copy 0 entry by entry through a few
// windows of several MiB, each read in one piece when a walk first needs it,
// so that the memory is bounded whatever the volume's size and chains laid
// out in order read the FAT about once. Every other copy is compared with
// copy 0 a window at a time, when copy 0's window is first read, so that
// each copy too is read about once.
#pragma once
#include "tools/check/check_device.h"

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
    FatTable(const CheckDevice &dev, uint64_t fat_pos, uint64_t fat_bytes, uint32_t fat_count);

    // Entry index of copy 0, as stored (the top four bits included).
    uint32_t entry(uint32_t index)
    {
        const uint32_t window = index >> WINDOW_SHIFT;
        if (window != current_)
            enter(window);
        const uint8_t *p = bytes_ + 4 * size_t(index & (WINDOW_ENTRIES - 1));
        return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
    }
    // Compares the windows that no walk has read; after it, copies() is whole.
    void compare_rest();
    const std::vector<FatCopyState> &copies() const { return copies_; }

private:
    static constexpr uint32_t WINDOW_SHIFT = 20; // 4 MiB of entries
    static constexpr uint32_t WINDOW_ENTRIES = 1u << WINDOW_SHIFT;
    static constexpr size_t WINDOW_BYTES = size_t(WINDOW_ENTRIES) * 4;
    static constexpr size_t SLOTS = 8;
    static constexpr uint32_t NONE = 0xFFFFFFFF;

    struct Slot {
        uint32_t window = NONE;
        uint64_t used = 0; // for least-recently-used reuse
        std::vector<uint8_t> bytes;
    };

    void enter(uint32_t window);
    // Window w of copy k into buf (WINDOW_BYTES, zero past the FAT's end).
    bool read_window(uint32_t copy, uint32_t window, uint8_t *buf);
    void compare(uint32_t window, const uint8_t *copy0);

    const CheckDevice &dev_;
    uint64_t fat_pos_, fat_bytes_;
    uint32_t windows_;
    std::vector<FatCopyState> copies_;
    std::vector<bool> compared_; // per window
    std::vector<Slot> slots_;
    std::vector<uint8_t> other_; // a window of another copy, for the comparison
    uint64_t clock_ = 0;
    uint32_t current_ = NONE;
    const uint8_t *bytes_ = nullptr;
};
