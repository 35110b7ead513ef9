// Runs the window's card commands one at a time on a thread of their own,
// so that the window keeps drawing while a card is written; what a command
// reports and how it ends is handed back to the window's thread.
#pragma once
#include <atomic>
#include <functional>
#include <thread>
#include <wx/event.h>

class CommandRunner {
public:
    explicit CommandRunner(wxEvtHandler *owner) : m_owner(owner) {}
    // Waits for a running command: a card is never left half written.
    ~CommandRunner() { Wait(); }
    CommandRunner(const CommandRunner &) = delete;
    CommandRunner &operator=(const CommandRunner &) = delete;

    bool Busy() const { return m_busy; }
    // work runs on the worker thread; done runs on the window's thread once
    // work has returned, with Busy() false again. False, with nothing run,
    // while a command runs.
    bool Run(std::function<void()> work, std::function<void()> done);
    // From the worker: f runs on the window's thread, after what was posted
    // before it.
    void Post(std::function<void()> f) { m_owner->CallAfter(std::move(f)); }
    // Blocks until the running command's work has returned.
    void Wait();

private:
    wxEvtHandler *m_owner;
    std::thread m_thread;
    std::atomic<bool> m_busy{false};
};
