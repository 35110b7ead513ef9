// Ctrl+C (SIGINT) and SIGTERM as the Stop of a running install: while an
// InterruptStop lives, the first such signal requests the stop (no new
// attempt starts; cards being written end old or new, each said), and a
// second one ends the program as the signal always does.
#pragma once
#include "installer/cards/install_stop.h"

#include <atomic>
#include <memory>
#include <thread>

class InterruptStop {
public:
    explicit InterruptStop(std::shared_ptr<InstallStop> stop);
    ~InterruptStop();
    InterruptStop(const InterruptStop &) = delete;
    InterruptStop &operator=(const InterruptStop &) = delete;

private:
    std::shared_ptr<InstallStop> stop_;
    std::atomic<bool> ending_{false};
    std::thread watcher_;
};
