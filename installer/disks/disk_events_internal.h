// Internal pieces of the device-event sources, exposed for the tests: the
// decision which events matter and the coalescing of bursts, both free of
// any platform call, and the Linux source with a chosen netlink group.
#pragma once
#include "installer/disks/disk_events.h"

#include <chrono>
#include <memory>
#include <string>

// What a source knows of one device event, in the kernel's words.
struct BlockEvent {
    std::string action;       // "add", "remove", "change", ...
    std::string subsystem;    // "block" for disks
    std::string devtype;      // "disk" or "partition"
    bool media_change = false; // DISK_MEDIA_CHANGE=1: a reader's medium came or went
    bool removable = false;    // the disk (a partition's disk) has removable=1
};

// True when the event may change the disk listing: a disk or partition
// added or removed, a media change, or any change of a removable disk or of
// one of its partitions.
bool block_event_matters(const BlockEvent &event);

using DiskEventClock = std::chrono::steady_clock;
// A burst ends after this long without an event that matters...
constexpr std::chrono::milliseconds DISK_EVENT_QUIET{200};
// ...or this long after its first event, so that a device that never falls
// quiet still gets its listing.
constexpr std::chrono::milliseconds DISK_EVENT_LONGEST_DELAY{1000};

// Turns the events that matter into one call per burst. The watching thread
// notes each event, waits at most wait_ms for the next one, and makes the
// call when take_due says so.
class DiskEventCoalescer {
public:
    // An event that matters arrived at now.
    void note(DiskEventClock::time_point now);
    // Milliseconds from now until the call is due (rounded up; 0 when past
    // due), -1 when no event waits: a poll() timeout.
    int wait_ms(DiskEventClock::time_point now) const;
    // True, once per burst, when the burst's call is due at now.
    bool take_due(DiskEventClock::time_point now);

private:
    DiskEventClock::time_point due() const;

    bool pending_ = false;
    DiskEventClock::time_point first_; // the burst's first event
    DiskEventClock::time_point last_;  // its latest
};

#ifdef _WIN32
// The class of the Windows source's message-only window: a test finds the
// window by it and sends WM_DEVICECHANGE as the system would.
extern const wchar_t DISK_EVENT_WINDOW_CLASS[];
#else
// The libudev source listening to the given netlink group: "udev" (events
// udevd has processed) or "kernel" (the kernel's own uevents). Null chooses
// as make_disk_event_source does: "udev" while udevd runs, else "kernel".
std::unique_ptr<DiskEventSource> make_udev_disk_event_source(const char *netlink_group);
#endif
