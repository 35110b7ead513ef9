// The checker's large buffers (the device chunk, the FAT windows, the
// directory and unit reads, the group bitmaps, the findings' text) are
// counted here, so that the bound `tavfs check` states can be measured: its
// memory does not grow with what a volume claims beyond CHECK_MEMORY_BOUND.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

// What the checker holds at most, whatever the volume's geometry and
// contents: the device chunk (4 MiB), the FAT cache (128 MiB of windows and
// 4 MiB of revisited pages), a window of another copy (4 MiB), two group
// bitmaps (32 MiB each at the 268435444 clusters FAT32 can address), a
// directory window per level (65 KiB x 65 levels), the findings' text (8 MiB,
// twice while cross-links are named), the unit scans (64 KiB): about 220 MiB.
constexpr uint64_t CHECK_MEMORY_BOUND = 256ull << 20;

void check_memory_take(size_t bytes);
void check_memory_give(size_t bytes);
// The most held at once since the last reset, and what is held now.
uint64_t check_memory_peak();
uint64_t check_memory_held();
void check_memory_reset_peak();

// A byte buffer whose size is counted while it lives.
class CheckBuffer {
public:
    CheckBuffer() = default;
    explicit CheckBuffer(size_t size) { resize(size); }
    ~CheckBuffer() { check_memory_give(bytes_.size()); }
    CheckBuffer(const CheckBuffer &) = delete;
    CheckBuffer &operator=(const CheckBuffer &) = delete;
    CheckBuffer(CheckBuffer &&other) noexcept : bytes_(std::move(other.bytes_)) { other.bytes_.clear(); }

    void resize(size_t size)
    {
        if (size > bytes_.size())
            check_memory_take(size - bytes_.size());
        else
            check_memory_give(bytes_.size() - size);
        bytes_.resize(size);
        bytes_.shrink_to_fit();
    }
    size_t size() const { return bytes_.size(); }
    uint8_t *data() { return bytes_.data(); }
    const uint8_t *data() const { return bytes_.data(); }
    uint8_t &operator[](size_t i) { return bytes_[i]; }
    const uint8_t &operator[](size_t i) const { return bytes_[i]; }

private:
    std::vector<uint8_t> bytes_;
};
