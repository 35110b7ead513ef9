// The word that disks may have changed: which device events matter, how a
// burst of them becomes one call, the hand-driven source the window's tests
// use (disk_events_linux_test.cpp tries the machine's libudev source).
#include "installer/disks/disk_events.h"
#include "installer/disks/disk_events_internal.h"
#include "support/test_names.h"
#include "installer/support/call_log.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <gtest/gtest.h>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

using std::chrono::milliseconds;

// ---------------------------------------------------------------------------
// Which events matter

struct FilterCase {
    const char *name;
    BlockEvent event;
    // The answer block_event_matters has to give for the event.
    bool matters;
};

// GoogleTest finds this overload through the namespace of the type, so it has to stay beside
// FilterCase. A failing row is then reported by its name and not as a dump of bytes.
void PrintTo(const FilterCase &c, std::ostream *os)
{
    *os << c.name;
}

// Fixes the subsystem to "block" and leaves both flags off unless a row sets them. Rows about
// another subsystem build their BlockEvent directly.
BlockEvent block(const char *action, const char *devtype, bool media_change = false, bool removable = false)
{
    return BlockEvent{action, "block", devtype, media_change, removable};
}

// The rows go in near pairs that differ in one field, so a failure points at the condition that
// broke. A "change" counts when either flag is set, for a disk or a partition; "move" and
// "offline" do not count even for a removable disk. In the calls to block, the third argument is
// media_change and the fourth removable.
const FilterCase FILTER_CASES[] = {
    {"reader_disk_added", block("add", "disk"), true},
    {"card_partition_added", block("add", "partition"), true},
    {"disk_removed", block("remove", "disk"), true},
    {"card_partition_removed", block("remove", "partition"), true},
    {"media_change_of_a_reader", block("change", "disk", true, true), true},
    {"media_change_of_a_reader_not_marked_removable", block("change", "disk", true, false), true},
    {"change_of_a_removable_disk", block("change", "disk", false, true), true},
    {"change_of_a_partition_on_a_removable_disk", block("change", "partition", false, true), true},
    {"change_of_a_fixed_disk", block("change", "disk"), false},
    {"change_of_a_partition_on_a_fixed_disk", block("change", "partition"), false},
    {"move_of_a_removable_disk", block("move", "disk", false, true), false},
    {"offline_of_a_removable_disk", block("offline", "disk", true, true), false},
    {"no_action", block("", "disk", true, true), false},
    {"block_device_without_a_type", block("add", ""), false},
    {"usb_device_added", BlockEvent{"add", "usb", "usb_device", false, true}, false},
    {"scsi_device_added", BlockEvent{"add", "scsi", "scsi_device", false, false}, false},
    {"disk_type_outside_the_block_subsystem", BlockEvent{"add", "", "disk", false, false}, false},
};

class EventFilter : public ::testing::TestWithParam<FilterCase> {};

TEST_P(EventFilter, MattersOnlyWhenTheListingMayChange)
{
    const FilterCase &c = GetParam();
    EXPECT_EQ(block_event_matters(c.event), c.matters);
}

INSTANTIATE_TEST_SUITE_P(Events, EventFilter, ::testing::ValuesIn(FILTER_CASES),
                         [](const ::testing::TestParamInfo<FilterCase> &info) { return test_name(info.param.name); });

// ---------------------------------------------------------------------------
// Bursts

DiskEventClock::time_point at_ms(long ms)
{
    // Times count from the clock's epoch and the real clock is never read, so the timelines give
    // the same result on a slow machine.
    return DiskEventClock::time_point(milliseconds(ms));
}

long ms_of(DiskEventClock::time_point t)
{
    return long(std::chrono::duration_cast<milliseconds>(t.time_since_epoch()).count());
}

// The watching thread's loop on a clock of its own: it sleeps for what
// wait_ms says unless an event comes first, notes each event, and calls
// when take_due says so. Returns the times of the calls.
std::vector<long> calls_for_events(const std::vector<long> &event_ms)
{
    DiskEventCoalescer bursts;
    std::vector<long> calls;
    DiskEventClock::time_point now = at_ms(0);
    size_t next = 0;
    // The bound turns a coalescer that keeps answering "wait 0" without ever being due into a
    // failure instead of a hang.
    for (int step = 0; step < 10000; step++) {
        const int wait = bursts.wait_ms(now);
        // A negative wait means no burst is open, so the next event is taken however far off it
        // is. An event at the very moment the wait ends goes first, and so is noted before
        // take_due is asked.
        const bool event_first =
            next < event_ms.size() && (wait < 0 || at_ms(event_ms[next]) <= now + milliseconds(wait));
        if (event_first) {
            // With event_ms in ascending order the clock never runs backwards: an event due within
            // the wait is taken before the wait can pass it.
            now = at_ms(event_ms[next++]);
            bursts.note(now);
        } else if (wait >= 0) {
            now += milliseconds(wait);
        } else {
            return calls; // nothing waits and no event comes
        }
        // Asked after an event as well as after a wait: in the storm the call at 1000 falls in the
        // same step as the event at 1000.
        if (bursts.take_due(now))
            calls.push_back(ms_of(now));
    }
    // ADD_FAILURE and not a fatal assertion, because those can't be used in a function that
    // returns a value.
    ADD_FAILURE() << "the loop never fell idle";
    return calls;
}

// Includes last when the steps land on it: every_ms(0, 2500, 100) gives 26 times. The step must be
// above zero or the loop does not end.
std::vector<long> every_ms(long first, long last, long step)
{
    std::vector<long> times;
    for (long t = first; t <= last; t += step)
        times.push_back(t);
    return times;
}

struct BurstCase {
    const char *name;
    // In ascending order, as calls_for_events needs them.
    std::vector<long> event_ms;
    std::vector<long> call_ms;
};

void PrintTo(const BurstCase &c, std::ostream *os)
{
    *os << c.name;
}

// A call comes 200 ms after the last event of a burst: the card's events at 0, 30, 35 and 180 each
// fall within 200 ms of the one before, so the call is at 180 + 200 = 380. In the storm the first
// call at 1000 closes the burst, 1100 opens the next and 2100 ends it; the last burst runs from
// 2200 to 2500 and falls quiet at 2700.
const BurstCase BURST_CASES[] = {
    {"no_event", {}, {}},
    {"one_event_after_the_quiet_time", {0}, {200}},
    {"a_card_and_its_partitions", {0, 30, 35, 180}, {380}},
    {"two_bursts_apart", {0, 250}, {200, 450}},
    {"a_late_event_after_a_call", {0, 10, 1000}, {210, 1200}},
    // A device that never falls quiet: a call a second after each burst's
    // first event, and the next burst starts with the next event.
    {"a_storm_of_events", every_ms(0, 2500, 100), {1000, 2100, 2700}},
};

class Bursts : public ::testing::TestWithParam<BurstCase> {};

TEST_P(Bursts, OneCallPerBurst)
{
    const BurstCase &c = GetParam();
    // Whole timelines are compared, so an extra call fails as surely as a late or lost one.
    EXPECT_EQ(calls_for_events(c.event_ms), c.call_ms);
}

INSTANTIATE_TEST_SUITE_P(Timelines, Bursts, ::testing::ValuesIn(BURST_CASES),
                         [](const ::testing::TestParamInfo<BurstCase> &info) { return test_name(info.param.name); });

TEST(Bursts, DueExactlyAtTheQuietTimeAndOnlyOnce)
{
    DiskEventCoalescer bursts;
    // With nothing noted the wait is -1, which poll() takes as no time limit, and no passage of
    // time makes a call due.
    EXPECT_EQ(bursts.wait_ms(at_ms(0)), -1);
    EXPECT_FALSE(bursts.take_due(at_ms(5000)));
    bursts.note(at_ms(100));
    EXPECT_EQ(bursts.wait_ms(at_ms(100)), 200);
    EXPECT_FALSE(bursts.take_due(at_ms(299)));
    EXPECT_TRUE(bursts.take_due(at_ms(300)));
    // Taking the call closes the burst: the same moment asked again gives nothing, and the wait is
    // back to -1.
    EXPECT_FALSE(bursts.take_due(at_ms(300)));
    EXPECT_EQ(bursts.wait_ms(at_ms(300)), -1);
}

// A poll() that woke a fraction early would wake only to wait again, and one
// that woke late must not wait more.
TEST(Bursts, WaitIsRoundedUpAndNeverNegative)
{
    DiskEventCoalescer bursts;
    bursts.note(at_ms(0));
    // At 199.7 ms, 0.3 ms are left. Cut down to whole milliseconds that would be 0, and the loop
    // would spin until the burst was due.
    const DiskEventClock::time_point almost = at_ms(200) - std::chrono::microseconds(300);
    EXPECT_EQ(bursts.wait_ms(almost), 1);
    EXPECT_EQ(bursts.wait_ms(at_ms(200)), 0);
    // 750 ms late still gives 0; a negative number would read as "nothing waits" and the call
    // would be held back until another event.
    EXPECT_EQ(bursts.wait_ms(at_ms(950)), 0);
    EXPECT_TRUE(bursts.take_due(at_ms(950)));
}

// ---------------------------------------------------------------------------
// The hand-driven source

TEST(ManualSource, EachFireIsOneCallOnTheSourcesThread)
{
    ManualDiskEventSource source;
    CallLog log;
    EXPECT_FALSE(source.watching());
    ASSERT_TRUE(source.start(log.callback()));
    EXPECT_TRUE(source.watching());
    EXPECT_EQ(source.failure_reason(), "");
    for (int i = 0; i < 5; i++)
        source.fire();
    // The calls are made on the source's thread, so the count can be read only after flush has
    // waited for them.
    source.flush();
    EXPECT_EQ(log.calls(), 5u);
    EXPECT_FALSE(log.called_on(std::this_thread::get_id()));
    source.stop();
    EXPECT_FALSE(source.watching());
}

TEST(ManualSource, FiresOutsideTheWatchCallNothing)
{
    ManualDiskEventSource source;
    CallLog log;
    source.fire(); // before start
    source.flush();
    source.stop(); // without start
    ASSERT_TRUE(source.start(log.callback()));
    source.fire();
    source.flush();
    // A fire kept from before start() would make this 2.
    EXPECT_EQ(log.calls(), 1u);
    source.stop();
    log.mark_stopped();
    source.fire();
    source.flush();
    source.stop(); // twice
    EXPECT_EQ(log.calls(), 1u);
    EXPECT_EQ(log.calls_after_stop(), 0u);
}

// stop() while calls are still asked for drops them and returns only when
// the call under way has returned.
TEST(ManualSource, NoCallAfterStopReturns)
{
    ManualDiskEventSource source;
    CallLog log;
    std::atomic<bool> in_first_call{false};
    std::atomic<bool> release_first_call{false};
    auto logged = log.callback();
    // The callback refers to locals declared after the source, which are destroyed before it. The
    // calls must therefore have ended, through stop(), before the test returns.
    ASSERT_TRUE(source.start([&] {
        logged();
        in_first_call = true;
        while (!release_first_call)
            std::this_thread::yield();
    }));
    for (int i = 0; i < 50; i++)
        source.fire();
    // Without this wait stop() could come before the first call and drop all fifty, and the count
    // below would be 0.
    while (!in_first_call)
        std::this_thread::yield();
    // stop() waits for the call under way, and that call waits for release_first_call, which this
    // thread sets. Called from here, stop() would never return.
    std::thread stopper([&] {
        source.stop();
        log.mark_stopped();
    });
    // The first call holds the source's thread, so flush returns only once
    // stop() has begun.
    source.flush();
    // Released any earlier, the source's thread could go on to the waiting calls before stop() had
    // begun to drop them.
    release_first_call = true;
    stopper.join();
    EXPECT_FALSE(source.watching());
    EXPECT_EQ(log.calls(), 1u) << "calls asked for before stop() were still made";
    EXPECT_EQ(log.calls_after_stop(), 0u);
}

TEST(ManualSource, AFireFromTheCallbackIsPassedOnBeforeFlushReturns)
{
    ManualDiskEventSource source;
    CallLog log;
    auto logged = log.callback();
    std::atomic<int> calls{0};
    ASSERT_TRUE(source.start([&] {
        logged();
        // Only the first call fires again; without the condition each call would ask for another
        // and flush would have no end to reach.
        if (++calls == 1)
            source.fire();
    }));
    source.fire();
    source.flush();
    // One call from the test's fire and one from the callback's own, which was asked for while
    // flush could already be waiting.
    EXPECT_EQ(log.calls(), 2u);
    source.stop();
}

TEST(ManualSource, SecondStartIsRefusedAndRestartAfterStopWorks)
{
    ManualDiskEventSource source;
    CallLog first;
    CallLog second;
    ASSERT_TRUE(source.start(first.callback()));
    // The refused start must also leave the first callback in place, which the counts after the
    // next fire show.
    EXPECT_FALSE(source.start(second.callback()));
    source.fire();
    source.flush();
    EXPECT_EQ(first.calls(), 1u);
    EXPECT_EQ(second.calls(), 0u);
    source.stop();
    ASSERT_TRUE(source.start(second.callback()));
    source.fire();
    // Needed before stop(), which drops calls still waiting.
    source.flush();
    source.stop();
    EXPECT_EQ(first.calls(), 1u);
    EXPECT_EQ(second.calls(), 1u);
}

TEST(ManualSource, ASourceThatCannotStartSaysWhy)
{
    // Given a reason, the source refuses to start and reports that text. The fire, flush and stop
    // that follow must neither call back nor block, though no watch ever began.
    ManualDiskEventSource source("device events are not watched here");
    CallLog log;
    EXPECT_FALSE(source.start(log.callback()));
    EXPECT_EQ(source.failure_reason(), "device events are not watched here");
    EXPECT_FALSE(source.watching());
    source.fire();
    source.flush();
    source.stop();
    EXPECT_EQ(log.calls(), 0u);
}

} // namespace
