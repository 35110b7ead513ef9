/*
 * Serves copy 0's entries from a small cache of windows and tallies how the other copies differ
 * from it. A lookup outside the current window either makes another window current or, for one
 * given up earlier, goes through a cache of single pages. Loading a window also triggers its
 * comparison, so the walks do most of that work and a final sweep covers what they left. Failed
 * reads become zeros plus a flag on the copy, so lookups have no error path.
 */
#include "tools/check/fat_table.h"

#include <algorithm>
#include <cstring>

FatTable::FatTable(const CheckDevice &dev, uint64_t fat_pos, uint64_t fat_bytes, uint32_t fat_count)
    : dev_(dev), fat_pos_(fat_pos), fat_bytes_(fat_bytes),
      windows_(uint32_t((fat_bytes + WINDOW_BYTES - 1) / WINDOW_BYTES)), copies_(fat_count),
      compared_(windows_, fat_count < 2), visited_(windows_, false), revisit_budget_(REVISIT_FATS * fat_bytes),
      window_bytes_(size_t(std::min<uint64_t>(WINDOW_BYTES, (fat_bytes + 3) / 4 * 4)))
{
    slots_.reserve(SLOTS); // the current window's bytes stay where they are
    // Entry 1 of every copy carries its own bits; copy 0's comes with its first window.
    for (uint32_t k = 1; k < fat_count; k++) {
        uint8_t head[8];
        if (dev_.read(fat_pos_ + k * fat_bytes_, head, sizeof head))
            copies_[k].entry1 = le32(head + 4);
        else
            copies_[k].unreadable = true;
    }
    // The current window is still empty here, so this call loads window 0 and compares it across
    // the copies.
    copies_[0].entry1 = entry(1);
}

bool FatTable::read_range(uint32_t copy, uint64_t at, size_t len, uint8_t *buf)
{
    // Testing at first keeps the subtraction from wrapping. In a 5 MiB FAT, window 1 gets 1 MiB
    // from the device and 3 MiB of zeros.
    const size_t in = at < fat_bytes_ ? size_t(std::min<uint64_t>(len, fat_bytes_ - at)) : 0;
    memset(buf + in, 0, len - in);
    if (in == 0 || dev_.read(fat_pos_ + copy * fat_bytes_ + at, buf, in))
        return true;
    // A failed read may have left part of its data in buf.
    memset(buf, 0, in);
    return false;
}

uint32_t FatTable::entry_elsewhere(uint32_t index)
{
    // Past the FAT: as a blank FAT would read (the walks stop before).
    if (uint64_t(index) * 4 + 4 > fat_bytes_)
        return 0;
    const uint32_t window = index >> WINDOW_SHIFT;
    const bool held = std::any_of(slots_.begin(), slots_.end(), [&](const Slot &s) { return s.window == window; });
    // A window read before and given up since comes back a page at a time.
    if (!held && slots_.size() == SLOTS && window < windows_ && visited_[window]) {
        if (pages_.size() == 0) {
            pages_.resize(PAGES * PAGE_BYTES);
            page_of_.assign(PAGES, NONE);
        }
        // Each page has one possible place and evicts whatever is there. Page 0 goes to place 0,
        // page 1024 (the first of window 1) to place 887.
        const uint32_t page = index >> PAGE_SHIFT;
        // Hashed, so that the same page of every window (a chain hopping
        // between windows) does not share one place.
        const size_t place = size_t(uint32_t(page * 2654435761u) >> (32 - PAGES_SHIFT));
        uint8_t *bytes = pages_.data() + place * PAGE_BYTES;
        if (page_of_[place] != page) {
            // Only these misses count towards exhausted(); hits and whole windows cost nothing.
            revisit_bytes_ += PAGE_BYTES;
            if (!read_range(0, uint64_t(page) * PAGE_BYTES, PAGE_BYTES, bytes))
                copies_[0].unreadable = true;
            // Recorded even after a failed read, so the zeros are reused until another page takes
            // the place.
            page_of_[place] = page;
        }
        return le32(bytes + 4 * size_t(index & ((1u << PAGE_SHIFT) - 1)));
    }
    enter(window);
    return le32(bytes_ + 4 * size_t(index - current_first_));
}

void FatTable::enter(uint32_t window)
{
    Slot *slot = nullptr;
    for (Slot &s : slots_)
        if (s.window == window)
            slot = &s;
    if (!slot) {
        if (slots_.size() < SLOTS) {
            slots_.emplace_back();
            slot = &slots_.back();
            slot->bytes.resize(window_bytes_);
        } else {
            slot = &*std::min_element(slots_.begin(), slots_.end(),
                                      [](const Slot &a, const Slot &b) { return a.used < b.used; });
        }
        slot->window = window;
        if (window < windows_)
            visited_[window] = true;
        if (!read_range(0, uint64_t(window) * WINDOW_BYTES, window_bytes_, slot->bytes.data()))
            copies_[0].unreadable = true; // read as zeros, as a blank FAT would be
        if (window < windows_ && !compared_[window])
            compare(window, slot->bytes.data());
    }
    slot->used = ++clock_;
    current_first_ = window << WINDOW_SHIFT;
    // The last window may be short: window 1 of a 5 MiB FAT holds 262144 entries, and entry()
    // sends any index beyond them to entry_elsewhere().
    const uint64_t held = std::min<uint64_t>(window_bytes_, fat_bytes_ - std::min(fat_bytes_, uint64_t(window) * WINDOW_BYTES));
    current_count_ = uint32_t(held / 4);
    bytes_ = slot->bytes.data();
}

void FatTable::compare(uint32_t window, const uint8_t *copy0)
{
    compared_[window] = true;
    if (copies_.size() < 2)
        return;
    other_.resize(window_bytes_);
    const uint64_t at = uint64_t(window) * WINDOW_BYTES;
    // Leaves out the zero padding past the FAT's end.
    const size_t len = size_t(std::min<uint64_t>(window_bytes_, fat_bytes_ - at));
    for (uint32_t k = 1; k < copies_.size(); k++) {
        FatCopyState &c = copies_[k];
        if (c.unreadable)
            continue;
        if (!read_range(k, at, window_bytes_, other_.data())) {
            c.unreadable = true;
            continue;
        }
        if (memcmp(other_.data(), copy0, len) == 0)
            continue;
        for (size_t pos = 0; pos + 4 <= len; pos += 4) {
            if (memcmp(&other_[pos], copy0 + pos, 4) == 0)
                continue;
            const uint32_t index = uint32_t((at + pos) / 4);
            // Windows arrive in walk order, so a later one can hold a lower index: entry 5
            // replaces entry 2097152 as the first.
            if (c.differing++ == 0 || index < c.first) {
                c.first = index;
                c.value = le32(&other_[pos]);
                c.copy0_value = le32(copy0 + pos);
            }
        }
    }
}

void FatTable::compare_rest()
{
    // An uncompared window was never loaded, so enter() is sure to read and compare it.
    for (uint32_t w = 0; w < windows_; w++)
        if (!compared_[w])
            enter(w);
}
