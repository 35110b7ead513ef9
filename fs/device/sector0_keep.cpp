/*
 * Keeps pairs of 512-byte sectors in one process-wide map, keyed by device and inode. Storing,
 * looking up and dropping each hold kept_lock throughout, so no caller sees a half-copied pair.
 */
#include "fs/device/sector0_keep.h"

#include <array>
#include <cstring>
#include <map>
#include <mutex>
#include <utility>

namespace {

using Key = std::pair<uint64_t, uint64_t>;

struct Kept {
    std::array<uint8_t, 512> first;
    std::array<uint8_t, 512> volume_first;
};

std::mutex kept_lock;
// Built on first use; callers hold kept_lock for as long as they use the reference.
std::map<Key, Kept> &kept_sectors()
{
    static std::map<Key, Kept> sectors;
    return sectors;
}

} // namespace

void sector0_keep(const sector0_key &key, const uint8_t *first, const uint8_t *volume_first)
{
    std::lock_guard<std::mutex> hold(kept_lock);
    // Creates the entry or reuses it, so a later keep replaces both sectors.
    Kept &kept = kept_sectors()[{key.device, key.inode}];
    memcpy(kept.first.data(), first, 512);
    memcpy(kept.volume_first.data(), volume_first, 512);
}

bool sector0_kept(const sector0_key &key, const uint8_t *volume_first, uint8_t *out)
{
    std::lock_guard<std::mutex> hold(kept_lock);
    auto it = kept_sectors().find({key.device, key.inode});
    // On a mismatch the entry stays and out is left untouched.
    if (it == kept_sectors().end() || memcmp(it->second.volume_first.data(), volume_first, 512) != 0)
        return false;
    memcpy(out, it->second.first.data(), 512);
    return true;
}

void sector0_forget(const sector0_key &key)
{
    std::lock_guard<std::mutex> hold(kept_lock);
    kept_sectors().erase({key.device, key.inode});
}

void sector0_forget_all()
{
    std::lock_guard<std::mutex> hold(kept_lock);
    kept_sectors().clear();
}
