// One bit per group of the data region: what the checker keeps per cluster,
// so that its memory grows by an eighth of a byte per group, not by words.
#pragma once
#include "tools/check/check_memory.h"

#include <cstdint>
#include <vector>

class GroupBitmap {
public:
    GroupBitmap() = default;
    ~GroupBitmap() { check_memory_give(words_.size() * sizeof(uint64_t)); }
    GroupBitmap(const GroupBitmap &) = delete;
    GroupBitmap &operator=(const GroupBitmap &) = delete;

    void assign(uint32_t groups)
    {
        check_memory_give(words_.size() * sizeof(uint64_t));
        words_.assign((size_t(groups) + 63) / 64, 0);
        words_.shrink_to_fit();
        check_memory_take(words_.size() * sizeof(uint64_t));
    }
    bool test(uint32_t k) const { return words_[k / 64] >> (k % 64) & 1; }
    void set(uint32_t k) { words_[k / 64] |= uint64_t(1) << (k % 64); }
    void swap(GroupBitmap &other) { words_.swap(other.words_); }

private:
    std::vector<uint64_t> words_;
};
