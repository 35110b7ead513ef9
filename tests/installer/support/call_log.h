// What a callback saw, for the disk-event sources that call on threads of
// their own.
#pragma once
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <set>
#include <thread>

class CallLog {
public:
    std::function<void()> callback()
    {
        return [this] {
            std::lock_guard<std::mutex> hold(lock_);
            calls_++;
            threads_.insert(std::this_thread::get_id());
            if (stopped_)
                calls_after_stop_++;
            arrived_.notify_all();
        };
    }
    // Marks the source stopped: any call from now on is a fault.
    void mark_stopped()
    {
        std::lock_guard<std::mutex> hold(lock_);
        stopped_ = true;
    }
    // Waits up to limit for at least count calls.
    bool wait_for_calls(unsigned count, std::chrono::seconds limit)
    {
        std::unique_lock<std::mutex> hold(lock_);
        return arrived_.wait_for(hold, limit, [&] { return calls_ >= count; });
    }
    unsigned calls() const
    {
        std::lock_guard<std::mutex> hold(lock_);
        return calls_;
    }
    unsigned calls_after_stop() const
    {
        std::lock_guard<std::mutex> hold(lock_);
        return calls_after_stop_;
    }
    bool called_on(std::thread::id id) const
    {
        std::lock_guard<std::mutex> hold(lock_);
        return threads_.count(id) != 0;
    }

private:
    mutable std::mutex lock_;
    std::condition_variable arrived_;
    unsigned calls_ = 0;
    unsigned calls_after_stop_ = 0;
    bool stopped_ = false;
    std::set<std::thread::id> threads_;
};
