// A directory's bytes as the checker parses them: a window of 64 KiB that
// slides along the directory's groups, wherever they lie, so that a level of
// the tree holds the same few KiB whatever the group size (groups of up to
// 32 MiB, directories nested 64 deep). An entry set (at most 21 slots) is
// always whole in the window once asked for.
#pragma once
#include "tools/check/check_device.h"
#include "tools/check/check_memory.h"

#include <cstdint>
#include <vector>

class DirectoryWindow {
public:
    static constexpr size_t SPAN_MAX = 1024; // what one call may ask for

    // group_pos: the volume byte position of each group, in chain order.
    DirectoryWindow(const CheckDevice &dev, std::vector<uint64_t> group_pos, uint64_t group_bytes);

    uint64_t size() const { return uint64_t(group_pos_.size()) * group_bytes_; }
    // Bytes [pos, pos + len) with len <= SPAN_MAX and pos + len <= size(),
    // valid until the next call; null when a group cannot be read.
    const uint8_t *at(uint64_t pos, size_t len);
    // The index (in chain order) of the group that could not be read.
    size_t failed_group() const { return failed_; }

private:
    static constexpr size_t WINDOW = 64 * 1024;

    const CheckDevice &dev_;
    std::vector<uint64_t> group_pos_;
    uint64_t group_bytes_;
    CheckBuffer bytes_;
    uint64_t base_ = 0, filled_ = 0;
    size_t failed_ = 0;
};
