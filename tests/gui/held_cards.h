// A card service for the window's Stop: it lists a few cards and writes
// none. An install (of one card or of all) tells its first steps, then is
// held until its Stop is requested or the test lets it finish. A stop ends
// every card as stopped but the one already past the switch to its new
// firmware (FINISHING), which is held until Finish() and then finishes;
// Finish() without a stop finishes every card. Every wait is bounded: an
// install never let go ends its cards as failed, and the test fails on
// what it expected instead of hanging.
#pragma once
#include "installer/cards/card_service.h"
#include "installer/cards/install_batch.h"

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>

class HeldCards : public CardService {
public:
    static constexpr size_t CARDS = 3;
    static constexpr size_t FINISHING = 1;

    DiskListing list(const std::vector<std::string> &) override;
    DiskStatus status(const std::string &device) override;
    InstallResult install(const InstallRequest &request, InstallObserver &observer) override;
    std::vector<InstallResult> install_many(const BatchRequest &request, BatchObserver &observer) override;
    fs_result uninstall(const std::string &) override { return FS_SUCCESS; }

    // Lets the held install (or its finishing card) finish.
    void Finish();
    // A stopped card's result, as the installer gives it.
    static InstallResult Stopped();

    // Installs run at once, without waiting for a stop or Finish().
    std::atomic<bool> hold{true};
    // An install is held now.
    std::atomic<bool> holding{false};
    // Listings and status reads after the last install ended; shared, as
    // the window that owns the service may be gone when it is read.
    std::shared_ptr<std::atomic<int>> readsAfter = std::make_shared<std::atomic<int>>(0);
    // The last requests, as the window built them.
    InstallRequest lastSingle;
    BatchRequest lastBatch;

private:
    // True when stop was requested, false when Finish() came (or the bound passed).
    bool WaitForStopOrFinish(const std::shared_ptr<InstallStop> &stop);
    void WaitForFinish();

    std::mutex m_lock;
    std::condition_variable m_changed;
    bool m_finish = false;
    std::atomic<bool> m_ended{false};
};
