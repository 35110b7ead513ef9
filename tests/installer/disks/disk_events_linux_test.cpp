// The machine's libudev source: its netlink groups, and a real kernel event
// reaching the window's callback.
#include "installer/disks/disk_events.h"
#include "installer/disks/disk_events_internal.h"
#include "installer/support/call_log.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <dirent.h>
#include <gtest/gtest.h>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

// ---------------------------------------------------------------------------
// The libudev source on this machine

TEST(UdevSource, AnUnknownNetlinkGroupFailsWithItsName)
{
    auto source = make_udev_disk_event_source("no-such-group");
    CallLog log;
    EXPECT_FALSE(source->start(log.callback()));
    const std::string reason = source->failure_reason();
    EXPECT_NE(reason.find("no-such-group"), std::string::npos) << reason;
    source->stop();
    source->stop();
    EXPECT_EQ(log.calls(), 0u);
}

// Netlink may be closed to this process (a container): the source then
// says why. Otherwise it watches until stop(), which wakes its thread at once
// and leaves no call behind.
TEST(UdevSource, TheMachinesSourceWatchesOrSaysWhy)
{
    auto source = make_disk_event_source();
    CallLog log;
    if (!source->start(log.callback())) {
        const std::string reason = source->failure_reason();
        EXPECT_NE(reason, "");
        std::printf("device events cannot be watched here: %s\n", reason.c_str());
        source->stop();
        return;
    }
    EXPECT_EQ(source->failure_reason(), "");
    EXPECT_FALSE(source->start(log.callback())) << "a second start while watching";
    source->stop();
    log.mark_stopped();
    source->stop();
    EXPECT_EQ(source->failure_reason(), "");
    EXPECT_EQ(log.calls_after_stop(), 0u);

    // A stopped source starts again.
    ASSERT_TRUE(source->start(log.callback())) << source->failure_reason();
    source->stop();
}

// A block device whose uevent file takes a write from this process: writing
// an action there makes the kernel send that event again. A loop device,
// which no listing shows; empty when there is none or the write is refused
// (not root, read-only sysfs).
std::string writable_loop_uevent()
{
    DIR *dir = opendir("/sys/block");
    if (!dir)
        return "";
    std::string found;
    while (dirent *e = readdir(dir)) {
        const std::string name = e->d_name;
        if (name.compare(0, 4, "loop") != 0)
            continue;
        const std::string path = "/sys/block/" + name + "/uevent";
        if (FILE *f = std::fopen(path.c_str(), "w")) {
            std::fclose(f);
            found = path;
            break;
        }
    }
    closedir(dir);
    return found;
}

bool send_uevent(const std::string &uevent_path, const char *action)
{
    FILE *f = std::fopen(uevent_path.c_str(), "w");
    if (!f)
        return false;
    const bool written = std::fputs(action, f) >= 0;
    return std::fclose(f) == 0 && written;
}

// The whole path from the kernel to the callback, through udevd where it
// runs: a real "add" of a block device reaches changed on the source's
// thread once its burst ends; a burst still open at stop() is dropped.
TEST(UdevSource, AnAddEventReachesTheCallback)
{
    auto source = make_disk_event_source();
    CallLog log;
    if (!source->start(log.callback())) {
        EXPECT_NE(source->failure_reason(), "");
        GTEST_SKIP() << "device events cannot be watched here: " << source->failure_reason();
    }
    const std::string uevent = writable_loop_uevent();
    if (uevent.empty()) {
        source->stop();
        GTEST_SKIP() << "no loop device whose uevent file this process may write";
    }
    ASSERT_TRUE(send_uevent(uevent, "add")) << uevent;
    // The call is due 200 ms after the event; the limit only ends a test
    // whose event never arrives.
    EXPECT_TRUE(log.wait_for_calls(1, std::chrono::seconds(20))) << "no call for an add of " << uevent;
    EXPECT_FALSE(log.called_on(std::this_thread::get_id()));

    ASSERT_TRUE(send_uevent(uevent, "add")) << uevent;
    source->stop();
    log.mark_stopped();
    // Longer than a burst: a thread left running past stop() would call by
    // now.
    std::this_thread::sleep_for(DISK_EVENT_QUIET * 3);
    EXPECT_EQ(log.calls_after_stop(), 0u);
}

} // namespace
