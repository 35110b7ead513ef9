// A person's Stop for a running install (one card or a batch), shared by
// every card of it and by whoever passes the request on (the disk helper's
// client sends it down the pipe). Once requested it stays requested.
#pragma once
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>

class InstallStop {
public:
    // Thread-safe; the listener, if any, is told once, on this thread.
    void request();
    bool requested() const;
    // Sleeps up to ms; true at once when a stop is (or becomes) requested.
    bool sleep_unless_stopped(unsigned ms);
    // listener is told when a stop is requested (at once when it already
    // is); an empty one removes it. One listener at a time.
    void listen(std::function<void()> listener);

private:
    mutable std::mutex lock_;
    std::condition_variable changed_;
    bool requested_ = false;
    std::function<void()> listener_;
};

// A card that makes no progress this long is given up: the others go on
// and the install does not wait for it any more.
constexpr unsigned INSTALL_GIVE_UP_MS = 60 * 1000;
