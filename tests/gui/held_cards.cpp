/*
 * Stands in for the installer without touching a disk: it makes up disks and statuses, reports the
 * first progress of an install, then blocks the calling thread on one condition variable. Finish()
 * and the stop's listener wake that wait from elsewhere. Once an install has ended, further
 * listings and status reads are counted until the next one begins.
 */
#include "held_cards.h"

#include <chrono>

namespace {

// Long enough for any test's moment to come; short enough that a test
// whose moment never comes fails instead of hanging.
constexpr auto HOLD_BOUND = std::chrono::seconds(30);
constexpr uint64_t IMAGE_BYTES = 4 * 1024 * 1024;

} // namespace

DiskListing HeldCards::list(const std::vector<std::string> &)
{
    if (m_ended)
        (*readsAfter)++;
    DiskListing listing;
    for (size_t card = 0; card < CARDS; card++)
        listing.disks.emplace_back("/held/card" + std::to_string(card), "Held card reader", 7577);
    return listing;
}

DiskStatus HeldCards::status(const std::string &device)
{
    if (m_ended)
        (*readsAfter)++;
    DiskStatus status;
    status.valid = true;
    status.device = device;
    status.label = "KT4410";
    return status;
}

InstallResult HeldCards::Stopped()
{
    CardProblem problem;
    problem.kind = CardProblemKind::INSTALL_STOPPED;
    return install_failed(InstallFailure::STOPPED, FS_INTERNAL, "", problem);
}

void HeldCards::Finish()
{
    std::lock_guard<std::mutex> guard(m_lock);
    // Nothing resets this, so an install started after Finish() on the same object is not held.
    m_finish = true;
    m_changed.notify_all();
}

bool HeldCards::WaitForStopOrFinish(const std::shared_ptr<InstallStop> &stop)
{
    if (stop)
        stop->listen([this]() {
            // With the lock taken, the notification cannot fall between the waiter's check of its
            // condition and its sleep.
            std::lock_guard<std::mutex> guard(m_lock);
            m_changed.notify_all();
        });
    std::unique_lock<std::mutex> guard(m_lock);
    m_changed.wait_for(guard, HOLD_BOUND, [&]() { return m_finish || (stop && stop->requested()); });
    // Released before the listener is taken off, so that a listener call under way can still get
    // the lock.
    guard.unlock();
    if (stop)
        stop->listen(nullptr);
    return stop && stop->requested() && !m_finish;
}

void HeldCards::WaitForFinish()
{
    std::unique_lock<std::mutex> guard(m_lock);
    m_changed.wait_for(guard, HOLD_BOUND, [this]() { return m_finish; });
}

InstallResult HeldCards::install(const InstallRequest &request, InstallObserver &observer)
{
    m_ended = false;
    lastSingle = request;
    observer.attempt_started(1);
    observer.bytes_written(IMAGE_BYTES / 4, IMAGE_BYTES);
    // Set after the request is stored and the first progress is told, so whoever sees it true
    // finds both done.
    holding = true;
    const bool stopped = hold && WaitForStopOrFinish(request.stop);
    holding = false;
    m_ended = true;
    return stopped ? Stopped() : InstallResult();
}

std::vector<InstallResult> HeldCards::install_many(const BatchRequest &request, BatchObserver &observer)
{
    m_ended = false;
    lastBatch = request;
    for (size_t card = 0; card < request.disks.size(); card++) {
        observer.attempt_started(card, 1);
        // Gives cards different progress: of 4194304 bytes, card 0 reports 2097152, card 1 1398101
        // and card 2 1048576.
        observer.bytes_written(card, IMAGE_BYTES / (card + 2), IMAGE_BYTES);
    }
    holding = true;
    std::vector<InstallResult> results(request.disks.size());
    if (hold && WaitForStopOrFinish(request.stop)) {
        for (size_t card = 0; card < results.size(); card++)
            if (card != FINISHING) {
                results[card] = Stopped();
                observer.finished(card, results[card]);
            }
        WaitForFinish();
        // A batch of one card has no index 1, so nothing is left to report here.
        if (FINISHING < results.size())
            observer.finished(FINISHING, results[FINISHING]);
    } else {
        for (size_t card = 0; card < results.size(); card++)
            observer.finished(card, results[card]);
    }
    holding = false;
    m_ended = true;
    return results;
}
