#include "tools/tavfs/interrupt_stop.h"

#include "installer/words/translate.h"

#include <chrono>
#include <csignal>
#include <cstdio>
#include <system_error>

namespace {

volatile std::sig_atomic_t g_signalled = 0;

extern "C" void on_signal(int number)
{
    g_signalled = number;
    // The next one ends the program: a person who presses Ctrl+C twice
    // means it.
    std::signal(number, SIG_DFL);
}

} // namespace

InterruptStop::InterruptStop(std::shared_ptr<InstallStop> stop) : stop_(std::move(stop))
{
    g_signalled = 0;
    std::signal(SIGINT, on_signal);
    std::signal(SIGTERM, on_signal);
    // A signal handler may only set a flag; this thread turns it into the
    // Stop, which takes a lock.
    try {
        watcher_ = std::thread([this] {
            while (!ending_) {
                if (g_signalled != 0 && !stop_->requested()) {
                    fprintf(stderr, "%s\n",
                            translate("Stopping: no new card starts; each card being written ends with its old "
                                      "firmware or the new one, as its line says."));
                    stop_->request();
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
        });
    } catch (const std::system_error &) {
        // Without the watcher a signal ends the program as it always did.
        std::signal(SIGINT, SIG_DFL);
        std::signal(SIGTERM, SIG_DFL);
    }
}

InterruptStop::~InterruptStop()
{
    ending_ = true;
    if (watcher_.joinable())
        watcher_.join();
    std::signal(SIGINT, SIG_DFL);
    std::signal(SIGTERM, SIG_DFL);
}
