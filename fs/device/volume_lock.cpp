#include "fs/device/volume_lock.h"
#include "fs/device/blkdev_platform.h"

namespace {

void release_all(volume_lock_ops *ops, volume_hold *hold)
{
    // The last locked first: a volume is free again only with nothing of
    // ours still held after it.
    while (!hold->held.empty()) {
        ops->release(ops, hold->held.back());
        hold->held.pop_back();
    }
}

bool refuse(volume_lock_ops *ops, volume_hold *hold, volume_lock_failure *failure, const char *operation,
            const std::string &volume, unsigned long code)
{
    release_all(ops, hold);
    failure->operation = operation;
    failure->volume = volume;
    failure->code = code;
    return false;
}

} // namespace

bool volume_lock_take(volume_lock_ops *ops, uint32_t disk, volume_hold *hold, volume_lock_failure *failure)
{
    hold->held.clear();
    *failure = volume_lock_failure();
    unsigned long code = 0;
    std::vector<volume_entry> volumes;
    if (!ops->list_volumes(ops, disk, &volumes, &code))
        return refuse(ops, hold, failure, "list volumes", std::string(), code);

    // Every lock before any dismount: a volume that is in use refuses the
    // write open while all volumes are still mounted as they were.
    for (const volume_entry &volume : volumes) {
        intptr_t held = 0;
        if (!ops->lock(ops, volume, &held, &code))
            return refuse(ops, hold, failure, "lock volume", volume.shown, code);
        hold->held.push_back(held);
    }
    // Locked, no one else writes; dismounted, the file system forgets what
    // it cached of the volume and reads it afresh once we let go.
    for (size_t i = 0; i < volumes.size(); i++)
        if (!ops->dismount(ops, hold->held[i], &code))
            return refuse(ops, hold, failure, "dismount volume", volumes[i].shown, code);
    if (!ops->open_disk(ops, &code))
        return refuse(ops, hold, failure, "open device", std::string(), code);
    return true;
}

void volume_lock_give_back(volume_lock_ops *ops, volume_hold *hold) { release_all(ops, hold); }

std::string volume_lock_reason(const volume_lock_failure &failure, const std::string &message)
{
    std::string step = failure.operation;
    if (!failure.volume.empty())
        step += " " + failure.volume;
    return blkdev_reason_text(step, message, uint32_t(failure.code));
}

bool volume_lock_is_device_path(const char *path)
{
    if (!path)
        return false;
    auto separator = [](char c) { return c == '\\' || c == '/'; };
    if (!separator(path[0]) || !separator(path[1]) || (path[2] != '.' && path[2] != '?') || !separator(path[3]))
        return false;
    const char *name = path + 4;
    if (!*name)
        return false;
    for (const char *p = name; *p; p++)
        if (separator(*p))
            return false;
    return true;
}
