/*
 * Serves directory bytes from one buffer, refilled group by group from the device when a request
 * falls outside it.
 */
#include "tools/check/directory_window.h"

#include <algorithm>
#include <utility>

DirectoryWindow::DirectoryWindow(const CheckDevice &dev, std::vector<uint64_t> group_pos, uint64_t group_bytes)
    : dev_(dev), group_pos_(std::move(group_pos)), group_bytes_(group_bytes)
{
}

const uint8_t *DirectoryWindow::at(uint64_t pos, size_t len)
{
    if (pos >= base_ && pos + len <= base_ + filled_)
        return bytes_.data() + (pos - base_);
    if (bytes_.size() == 0)
        bytes_.resize(WINDOW + SPAN_MAX);
    // Refilled from pos on: a set that crossed the old window's end is whole.
    base_ = pos;
    filled_ = std::min<uint64_t>(bytes_.size(), size() - pos);
    for (uint64_t p = base_; p < base_ + filled_;) {
        const size_t k = size_t(p / group_bytes_);
        const uint64_t off = p % group_bytes_;
        // Each read stops at its group's end, as the next group may lie elsewhere: with 32 KiB
        // groups, a full refill from 30 KiB reads 2, 32 and 31 KiB.
        const size_t n = size_t(std::min(group_bytes_ - off, base_ + filled_ - p));
        if (!dev_.read(group_pos_[k] + off, bytes_.data() + (p - base_), n)) {
            failed_ = k;
            // Emptied so that the next call reads again instead of serving a partly filled buffer.
            filled_ = 0;
            return nullptr;
        }
        p += n;
    }
    return bytes_.data();
}
