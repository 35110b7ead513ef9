/*
 * Keeps a running count of held bytes and its high mark in two atomics shared by all callers,
 * without a lock.
 */
#include "tools/check/check_memory.h"

#include <atomic>

namespace {

std::atomic<uint64_t> held{0}, peak{0};

} // namespace

void check_memory_take(size_t bytes)
{
    const uint64_t now = held += bytes;
    uint64_t top = peak.load();
    // A failed exchange reloads top, so the loop ends once the stored peak is at least now.
    while (now > top && !peak.compare_exchange_weak(top, now)) {
    }
}

void check_memory_give(size_t bytes) { held -= bytes; }
uint64_t check_memory_peak() { return peak.load(); }
uint64_t check_memory_held() { return held.load(); }
void check_memory_reset_peak() { peak = held.load(); }
