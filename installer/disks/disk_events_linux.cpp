// The Linux source: block-device events from libudev's netlink monitor, read
// by a thread that sleeps in poll() on the monitor and on an eventfd that
// stop() writes to. Nothing here polls a disk; the only timed wait is the
// end of a burst.
#include "installer/disks/disk_events_internal.h"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <libudev.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <system_error>
#include <unistd.h>

namespace {

// udevd's control socket: while it exists udevd runs, and its "udev" group
// passes each event on once the rules have made the device's node. Without
// udevd nothing sends to that group and its monitor would stay silent for
// good, so the kernel's own events are the word left; they carry the
// same action, type and media flag, and the node in devtmpfs and the
// /sys/block entry the listing reads exist before the kernel sends them.
constexpr const char *UDEVD_CONTROL = "/run/udev/control";

// At most this many events are read per wake-up, so that a storm of them
// cannot keep a burst's due call waiting.
constexpr int EVENTS_PER_WAKE = 256;

std::string text_or_empty(const char *text)
{
    return text ? text : "";
}

std::string errno_text(const std::string &what, int err)
{
    return what + ": " + (err ? strerror(err) : "no error code given");
}

bool is_one(const char *value)
{
    return value && strcmp(value, "1") == 0;
}

BlockEvent block_event_of(udev_device *device)
{
    BlockEvent event;
    event.action = text_or_empty(udev_device_get_action(device));
    event.subsystem = text_or_empty(udev_device_get_subsystem(device));
    event.devtype = text_or_empty(udev_device_get_devtype(device));
    event.media_change = is_one(udev_device_get_property_value(device, "DISK_MEDIA_CHANGE"));
    // Only a change asks whether the disk is removable: the attribute is
    // read from sysfs, where a removed device no longer is. A partition has
    // none of its own; its disk's counts.
    if (event.action == "change") {
        udev_device *disk = event.devtype == "partition"
                                ? udev_device_get_parent_with_subsystem_devtype(device, "block", "disk")
                                : device;
        event.removable = disk && is_one(udev_device_get_sysattr_value(disk, "removable"));
    }
    return event;
}

class UdevDiskEventSource : public DiskEventSource {
public:
    explicit UdevDiskEventSource(const char *netlink_group) : netlink_group_(text_or_empty(netlink_group)) {}
    ~UdevDiskEventSource() override { stop(); }
    UdevDiskEventSource(const UdevDiskEventSource &) = delete;
    UdevDiskEventSource &operator=(const UdevDiskEventSource &) = delete;

    bool start(std::function<void()> changed) override
    {
        if (thread_.joinable())
            return false;
        set_reason("");
        const std::string group =
            !netlink_group_.empty() ? netlink_group_ : access(UDEVD_CONTROL, F_OK) == 0 ? "udev" : "kernel";
        errno = 0;
        udev_ = udev_new();
        if (!udev_)
            return fail(errno_text("no udev context", errno));
        errno = 0;
        monitor_ = udev_monitor_new_from_netlink(udev_, group.c_str());
        if (!monitor_)
            return fail(errno_text("no udev monitor on the netlink group \"" + group + "\"", errno));
        int r = udev_monitor_filter_add_match_subsystem_devtype(monitor_, "block", nullptr);
        if (r < 0)
            return fail(errno_text("no filter for block devices on the udev monitor", -r));
        r = udev_monitor_enable_receiving(monitor_);
        if (r < 0)
            return fail(errno_text("the udev monitor cannot receive on the netlink group \"" + group + "\"", -r));
        wake_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (wake_fd_ < 0)
            return fail(errno_text("no eventfd to stop the device-event thread", errno));
        changed_ = std::move(changed);
        try {
            thread_ = std::thread(&UdevDiskEventSource::run, this);
        } catch (const std::system_error &e) {
            changed_ = nullptr;
            return fail(std::string("no thread for device events: ") + e.what());
        }
        return true;
    }

    void stop() override
    {
        if (thread_.joinable()) {
            const uint64_t one = 1;
            // Cannot fail: the counter is far from overflowing.
            if (write(wake_fd_, &one, sizeof one) != ssize_t(sizeof one))
                set_reason(errno_text("cannot wake the device-event thread", errno));
            thread_.join();
        }
        changed_ = nullptr;
        release();
    }

    std::string failure_reason() const override
    {
        std::lock_guard<std::mutex> hold(reason_lock_);
        return reason_;
    }

private:
    void run()
    {
        DiskEventCoalescer bursts;
        pollfd watched[2] = {{udev_monitor_get_fd(monitor_), POLLIN, 0}, {wake_fd_, POLLIN, 0}};
        for (;;) {
            if (poll(watched, 2, bursts.wait_ms(DiskEventClock::now())) < 0) {
                if (errno == EINTR)
                    continue;
                set_reason(errno_text("waiting for device events failed", errno));
                return;
            }
            if (watched[1].revents != 0)
                return; // stop()
            if (watched[0].revents & POLLNVAL) {
                set_reason("the udev monitor's socket was closed");
                return;
            }
            if (watched[0].revents != 0)
                receive(bursts);
            if (bursts.take_due(DiskEventClock::now()))
                changed_();
        }
    }

    // Reads the events that wait, noting those that matter.
    void receive(DiskEventCoalescer &bursts)
    {
        for (int i = 0; i < EVENTS_PER_WAKE; i++) {
            errno = 0;
            udev_device *device = udev_monitor_receive_device(monitor_);
            if (!device) {
                // The socket's buffer overflowed and events were lost; any
                // of them may have mattered. Otherwise nothing waits, or
                // libudev dropped a message it would not take.
                if (errno == ENOBUFS)
                    bursts.note(DiskEventClock::now());
                return;
            }
            const bool matters = block_event_matters(block_event_of(device));
            udev_device_unref(device);
            if (matters)
                bursts.note(DiskEventClock::now());
        }
    }

    bool fail(const std::string &reason)
    {
        set_reason(reason);
        release();
        return false;
    }

    void release()
    {
        if (wake_fd_ >= 0)
            close(wake_fd_);
        wake_fd_ = -1;
        if (monitor_)
            udev_monitor_unref(monitor_);
        monitor_ = nullptr;
        if (udev_)
            udev_unref(udev_);
        udev_ = nullptr;
    }

    void set_reason(const std::string &reason)
    {
        std::lock_guard<std::mutex> hold(reason_lock_);
        reason_ = reason;
    }

    const std::string netlink_group_; // empty: chosen at start
    udev *udev_ = nullptr;
    udev_monitor *monitor_ = nullptr;
    int wake_fd_ = -1;
    std::function<void()> changed_;
    std::thread thread_;
    mutable std::mutex reason_lock_;
    std::string reason_;
};

} // namespace

std::unique_ptr<DiskEventSource> make_udev_disk_event_source(const char *netlink_group)
{
    return std::make_unique<UdevDiskEventSource>(netlink_group);
}

std::unique_ptr<DiskEventSource> make_disk_event_source()
{
    return make_udev_disk_event_source(nullptr);
}
