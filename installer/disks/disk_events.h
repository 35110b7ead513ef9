// Word that the machine's disks may have changed, so that the window lists
// them again when a card or a reader comes or goes instead of waiting for
// its Refresh button. The platform's source watches the system's device
// events (libudev on Linux); it never polls the disks themselves.
#pragma once
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

// Tells when the machine's set of disks may have changed: a disk or a card
// in a reader came or went. The window then lists again.
//
// start and stop are called from one thread (the window's). changed runs on
// the source's own thread: it must not throw and must not call stop, which
// would wait for that very thread.
class DiskEventSource {
public:
    virtual ~DiskEventSource() = default;
    // Starts watching; changed is called on the source's own thread (never
    // the caller's), once per burst of events (events that come within
    // about 200 ms of each other give one call). False when watching cannot
    // start (the window then keeps its Refresh button as the only way);
    // failure_reason then says why. False, and nothing changed, when the
    // source is already watching.
    virtual bool start(std::function<void()> changed) = 0;
    // Stops and joins the thread; no call of changed after it returns, and
    // events not yet passed on are dropped. Safe to call twice and without
    // start. The source may be started again after it.
    virtual void stop() = 0;
    // Why the last start() failed, or why watching ended by itself since;
    // empty while watching normally. Any thread.
    virtual std::string failure_reason() const = 0;
};

// The machine's source: libudev on Linux.
std::unique_ptr<DiskEventSource> make_disk_event_source();

// A source the tests drive by hand: every fire() while watching gives one
// call of changed, made on the source's own thread, never the caller's, as
// the machine's source does. The window marshals each call to its main
// thread, so a test fires, flushes, then lets the window's event loop run.
// Calls are not coalesced here: the window must take any number of them.
class ManualDiskEventSource : public DiskEventSource {
public:
    // A source whose start() succeeds; with a non-empty start_failure, one
    // whose start() always fails with that reason, as on a machine where
    // device events cannot be watched.
    explicit ManualDiskEventSource(std::string start_failure = "");
    ~ManualDiskEventSource() override;
    ManualDiskEventSource(const ManualDiskEventSource &) = delete;
    ManualDiskEventSource &operator=(const ManualDiskEventSource &) = delete;

    bool start(std::function<void()> changed) override;
    void stop() override;
    std::string failure_reason() const override;

    // Asks for one call of changed and returns at once; nothing when the
    // source is not watching. Any thread, changed included.
    void fire();
    // Blocks until every call asked for before it has returned from
    // changed, or stop() has begun; returns at once when not watching. Not
    // from changed.
    void flush();
    // True between a successful start and stop: lets a test see that the
    // window started its source and stopped it when it closed.
    bool watching() const;

private:
    void run();

    const std::string start_failure_;
    std::function<void()> changed_;
    std::thread thread_;
    mutable std::mutex lock_;
    std::condition_variable wake_; // a fire, or the stop
    std::condition_variable done_; // a call returned, or the stop
    // Under lock_.
    bool watching_ = false;
    bool stopping_ = false;
    unsigned pending_ = 0;  // fires not yet passed on
    bool in_call_ = false;  // changed is running
};
