#include "tools/check/fat_table.h"

#include <algorithm>
#include <cstring>

namespace {

uint32_t le32(const uint8_t *p)
{
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

} // namespace

FatTable::FatTable(const CheckDevice &dev, uint64_t fat_pos, uint64_t fat_bytes, uint32_t fat_count)
    : dev_(dev), fat_pos_(fat_pos), fat_bytes_(fat_bytes),
      windows_(uint32_t((fat_bytes + WINDOW_BYTES - 1) / WINDOW_BYTES)), copies_(fat_count),
      compared_(windows_, fat_count < 2)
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
    copies_[0].entry1 = entry(1);
}

bool FatTable::read_window(uint32_t copy, uint32_t window, uint8_t *buf)
{
    const uint64_t at = uint64_t(window) * WINDOW_BYTES;
    const size_t len = at < fat_bytes_ ? size_t(std::min<uint64_t>(WINDOW_BYTES, fat_bytes_ - at)) : 0;
    memset(buf + len, 0, WINDOW_BYTES - len);
    if (len == 0 || dev_.read(fat_pos_ + copy * fat_bytes_ + at, buf, len))
        return true;
    memset(buf, 0, len);
    return false;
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
            slot->bytes.resize(WINDOW_BYTES);
        } else {
            slot = &*std::min_element(slots_.begin(), slots_.end(),
                                      [](const Slot &a, const Slot &b) { return a.used < b.used; });
        }
        slot->window = window;
        if (!read_window(0, window, slot->bytes.data()))
            copies_[0].unreadable = true; // read as zeros, as a blank FAT would be
        if (window < windows_ && !compared_[window])
            compare(window, slot->bytes.data());
    }
    slot->used = ++clock_;
    current_ = window;
    bytes_ = slot->bytes.data();
}

void FatTable::compare(uint32_t window, const uint8_t *copy0)
{
    compared_[window] = true;
    other_.resize(WINDOW_BYTES);
    const uint64_t at = uint64_t(window) * WINDOW_BYTES;
    const size_t len = size_t(std::min<uint64_t>(WINDOW_BYTES, fat_bytes_ - at));
    for (uint32_t k = 1; k < copies_.size(); k++) {
        FatCopyState &c = copies_[k];
        if (c.unreadable)
            continue;
        if (!read_window(k, window, other_.data())) {
            c.unreadable = true;
            continue;
        }
        if (memcmp(other_.data(), copy0, len) == 0)
            continue;
        for (size_t pos = 0; pos + 4 <= len; pos += 4) {
            if (memcmp(&other_[pos], copy0 + pos, 4) == 0)
                continue;
            const uint32_t index = uint32_t((at + pos) / 4);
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
    for (uint32_t w = 0; w < windows_; w++)
        if (!compared_[w])
            enter(w);
}
