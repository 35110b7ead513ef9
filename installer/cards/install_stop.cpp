/*
 * A one-way stop flag under a mutex, which wakes sleeping threads and tells one listener.
 */
#include "installer/cards/install_stop.h"

#include <chrono>

void InstallStop::request()
{
    std::function<void()> tell;
    {
        std::lock_guard<std::mutex> guard(lock_);
        if (requested_)
            return;
        requested_ = true;
        // Copied under the lock but called after it is released, so the listener may use this
        // object without deadlock.
        tell = listener_;
        changed_.notify_all();
    }
    if (tell)
        tell();
}

bool InstallStop::requested() const
{
    std::lock_guard<std::mutex> guard(lock_);
    return requested_;
}

bool InstallStop::sleep_unless_stopped(unsigned ms)
{
    std::unique_lock<std::mutex> guard(lock_);
    // The predicate ignores spurious wakeups; false means the full time passed.
    return changed_.wait_for(guard, std::chrono::milliseconds(ms), [this] { return requested_; });
}

void InstallStop::listen(std::function<void()> listener)
{
    bool now = false;
    {
        std::lock_guard<std::mutex> guard(lock_);
        listener_ = listener;
        now = requested_ && listener_;
    }
    if (now)
        listener();
}
