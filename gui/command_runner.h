// Runs the window's card commands one at a time on a thread of their own,
// so that the window keeps drawing while a card is written; what a command
// reports and how it ends is handed back to the window's thread.
#pragma once
#include "installer/cards/card_service.h"

#include <atomic>
#include <functional>
#include <thread>
#include <wx/event.h>
#include <wx/string.h>

class CommandRunner {
public:
    // notStarted runs on the window's thread, after the Run whose thread
    // could not be started has returned, with what to tell the user; start
    // starts the threads (the tests stand in to make it fail).
    CommandRunner(wxEvtHandler *owner, std::function<void(const wxString &why)> notStarted,
                  ThreadStart start = plain_thread_start)
        : m_owner(owner), m_notStarted(std::move(notStarted)), m_start(start)
    {
    }
    // Waits for a running command: a card is never left half written.
    ~CommandRunner() { Wait(); }
    CommandRunner(const CommandRunner &) = delete;
    CommandRunner &operator=(const CommandRunner &) = delete;

    bool Busy() const { return m_busy; }
    // work runs on the worker thread; done runs on the window's thread once
    // work has returned, with Busy() false again. False, with nothing run,
    // while a command runs. When no thread can be started for it, neither
    // runs: the command fails through notStarted instead, with Busy() false.
    bool Run(std::function<void()> work, std::function<void()> done);
    // From the worker: f runs on the window's thread, after what was posted
    // before it.
    void Post(std::function<void()> f) { m_owner->CallAfter(std::move(f)); }
    // Blocks until the running command's work has returned.
    void Wait();

private:
    wxEvtHandler *m_owner;
    std::function<void(const wxString &)> m_notStarted;
    ThreadStart m_start;
    std::thread m_thread;
    std::atomic<bool> m_busy{false};
};
