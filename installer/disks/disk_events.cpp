// The hand-driven event source and the platform-free rules of the machine's
// sources: which device events matter, and how a burst of them becomes one
// call.
#include "installer/disks/disk_events.h"
#include "installer/disks/disk_events_internal.h"

#include <algorithm>

bool block_event_matters(const BlockEvent &event)
{
    if (event.subsystem != "block" || (event.devtype != "disk" && event.devtype != "partition"))
        return false;
    // A partition appearing is when the listing can see a card's volume; a
    // whole disk going takes its card with it.
    if (event.action == "add" || event.action == "remove")
        return true;
    // Card readers stay while cards come and go: the kernel tells a new
    // medium by DISK_MEDIA_CHANGE, and readers it does not poll show it only
    // as some change of their removable disk (a new size, a new table).
    if (event.action == "change")
        return event.media_change || event.removable;
    return false;
}

void DiskEventCoalescer::note(DiskEventClock::time_point now)
{
    if (!pending_)
        first_ = now;
    pending_ = true;
    last_ = now;
}

DiskEventClock::time_point DiskEventCoalescer::due() const
{
    return std::min(last_ + DISK_EVENT_QUIET, first_ + DISK_EVENT_LONGEST_DELAY);
}

int DiskEventCoalescer::wait_ms(DiskEventClock::time_point now) const
{
    if (!pending_)
        return -1;
    const DiskEventClock::duration left = due() - now;
    if (left <= DiskEventClock::duration::zero())
        return 0;
    // Rounded up: a wait that ended a fraction early would only wake to wait
    // again.
    return int(std::chrono::ceil<std::chrono::milliseconds>(left).count());
}

bool DiskEventCoalescer::take_due(DiskEventClock::time_point now)
{
    if (!pending_ || now < due())
        return false;
    pending_ = false;
    return true;
}

ManualDiskEventSource::ManualDiskEventSource(std::string start_failure) : start_failure_(std::move(start_failure)) {}

ManualDiskEventSource::~ManualDiskEventSource()
{
    stop();
}

bool ManualDiskEventSource::start(std::function<void()> changed)
{
    if (!start_failure_.empty())
        return false;
    std::lock_guard<std::mutex> hold(lock_);
    if (watching_)
        return false;
    changed_ = std::move(changed);
    pending_ = 0;
    stopping_ = false;
    thread_ = std::thread(&ManualDiskEventSource::run, this);
    watching_ = true;
    return true;
}

void ManualDiskEventSource::stop()
{
    {
        std::lock_guard<std::mutex> hold(lock_);
        if (!watching_)
            return;
        stopping_ = true;
        pending_ = 0;
    }
    wake_.notify_all();
    done_.notify_all();
    thread_.join();
    std::lock_guard<std::mutex> hold(lock_);
    watching_ = false;
    stopping_ = false;
    changed_ = nullptr;
}

std::string ManualDiskEventSource::failure_reason() const
{
    return start_failure_;
}

void ManualDiskEventSource::fire()
{
    {
        std::lock_guard<std::mutex> hold(lock_);
        if (!watching_ || stopping_)
            return;
        pending_++;
    }
    wake_.notify_all();
}

void ManualDiskEventSource::flush()
{
    std::unique_lock<std::mutex> hold(lock_);
    done_.wait(hold, [this] { return !watching_ || stopping_ || (pending_ == 0 && !in_call_); });
}

bool ManualDiskEventSource::watching() const
{
    std::lock_guard<std::mutex> hold(lock_);
    return watching_;
}

void ManualDiskEventSource::run()
{
    std::unique_lock<std::mutex> hold(lock_);
    for (;;) {
        wake_.wait(hold, [this] { return stopping_ || pending_ > 0; });
        if (stopping_)
            return;
        pending_--;
        in_call_ = true;
        hold.unlock();
        changed_();
        hold.lock();
        in_call_ = false;
        done_.notify_all();
    }
}
