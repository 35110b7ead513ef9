/*
 * Runs each card's install on a thread of its own while the calling thread keeps looking at the
 * unsettled cards, until each has ended or its last sign is too old. Both sides meet in the card's
 * CardWatch: sign moves the deadline on, and whichever comes first under the watch's lock, end or
 * a give-up in settle, decides the result. Where locks nest, the order is Watchers' lock, a
 * watch's lock, g_running_lock. Given-up threads are detached and counted for the whole process.
 */
#include "installer/cards/card_watch.h"

#include <algorithm>
#include <system_error>
#include <thread>

namespace {

// Every card thread of the process that has not ended, for
// abandoned_cards_wait; the watch's own bookkeeping is per call.
std::mutex g_running_lock;
std::condition_variable g_running_changed;
// Counts given-up threads only, not every running one: settle raises it, and the card's thread
// lowers it once its install has returned.
size_t g_abandoned_running = 0;

InstallResult not_answering()
{
    InstallResult result;
    result.code = FS_DEVICE;
    result.failure = InstallFailure::CARD;
    result.problem.kind = CardProblemKind::CARD_NOT_ANSWERING;
    return result;
}

// What the threads and the caller share: the watches, and a signal that a
// card ended.
struct Watchers {
    std::mutex lock;
    std::condition_variable changed;
    std::vector<std::shared_ptr<CardWatch>> cards;
};

} // namespace

// Outside the unnamed namespace because CardWatch names this class as its friend; one declared in
// there would be a different class.
class CardWatchers {
public:
    static void end(CardWatch &watch, const InstallResult &result, const WatchedEnd &told, size_t card,
                    Watchers &all)
    {
        {
            std::lock_guard<std::mutex> guard(watch.lock_);
            // A card already given up keeps its not-answering result: the late one is dropped and
            // not told, so told runs once per card.
            if (!watch.abandoned_) {
                watch.result_ = result;
                if (told)
                    told(card, result);
            }
            watch.ended_ = true;
        }
        // Taken only after the watch's lock is released, since the caller takes the two the other
        // way round. Holding it keeps the signal from falling between the caller's look and its
        // wait.
        std::lock_guard<std::mutex> guard(all.lock);
        all.changed.notify_all();
    }

    // Under the caller's wait: true when the card is settled (ended or
    // given up now); gives it up when its last sign is too old.
    static bool settle(CardWatch &watch, std::chrono::steady_clock::time_point now,
                       std::chrono::milliseconds give_up, const WatchedEnd &told, size_t card,
                       InstallResult &result)
    {
        std::lock_guard<std::mutex> guard(watch.lock_);
        if (watch.ended_ || watch.abandoned_) {
            result = watch.result_;
            return true;
        }
        if (now - watch.last_sign_ < give_up)
            return false;
        watch.abandoned_ = true;
        watch.result_ = not_answering();
        result = watch.result_;
        if (told)
            told(card, result);
        // Counted while the watch is still locked: the thread must pass that lock in end before it
        // subtracts itself, so the count cannot drop below zero.
        std::lock_guard<std::mutex> running(g_running_lock);
        g_abandoned_running++;
        return true;
    }

};

void CardWatch::sign()
{
    std::lock_guard<std::mutex> guard(lock_);
    last_sign_ = std::chrono::steady_clock::now();
}

bool CardWatch::abandoned() const
{
    std::lock_guard<std::mutex> guard(lock_);
    return abandoned_;
}

void CardWatch::tell(const std::function<void()> &told)
{
    // told must not call this watch's methods: the lock is held during the call and is not
    // recursive.
    std::lock_guard<std::mutex> guard(lock_);
    if (!abandoned_)
        told();
}

void watch_steps(const std::shared_ptr<CardWatch> &watch, const InstallCheck &told,
                 const InstallProgress &told_progress, InstallCheck &check, InstallProgress &progress)
{
    check.abandoned = [watch] { return watch->abandoned(); };
    // The sign is given even when the caller has no callback, or a working card would look hung.
    check.attempt = [watch, told = told.attempt](int attempt) {
        watch->sign();
        if (told)
            watch->tell([&] { told(attempt); });
    };
    check.verifying = [watch, told = told.verifying] {
        watch->sign();
        if (told)
            watch->tell(told);
    };
    check.pausing = [watch, told = told.pausing](unsigned pause_ms) {
        watch->sign();
        if (told)
            watch->tell([&] { told(pause_ms); });
    };
    progress = [watch, told = told_progress](uint64_t done, uint64_t total) {
        watch->sign();
        if (told)
            watch->tell([&] { told(done, total); });
    };
}

std::vector<InstallResult> watch_cards(size_t count, unsigned give_up_ms, const WatchedInstall &install,
                                       const WatchedEnd &ended)
{
    auto all = std::make_shared<Watchers>();
    std::vector<InstallResult> results(count);
    std::vector<bool> settled(count, false);
    std::vector<std::thread> threads(count);
    for (size_t card = 0; card < count; card++) {
        auto watch = std::make_shared<CardWatch>();
        all->cards.push_back(watch);
        try {
            // The thread owns copies of what it uses; see the header.
            threads[card] = std::thread([install, ended, all, watch, card] {
                const InstallResult result = install(card, watch);
                CardWatchers::end(*watch, result, ended, card, *all);
                if (watch->abandoned()) {
                    std::lock_guard<std::mutex> running(g_running_lock);
                    g_abandoned_running--;
                    g_running_changed.notify_all();
                }
            });
        } catch (const std::system_error &) {
            InstallResult failed;
            failed.code = FS_NOMEM;
            failed.failure = InstallFailure::CARD;
            failed.problem.kind = CardProblemKind::OUT_OF_MEMORY;
            // Ends the card from the calling thread, which does not hold the shared lock yet; the
            // first look below then finds it settled.
            CardWatchers::end(*watch, failed, ended, card, *all);
        }
    }

    // The looks below come at an eighth of this time, kept within 5 to 200 ms: 1000 gives 125, 20
    // gives 5, 10000 gives 200.
    const auto give_up = std::chrono::milliseconds(give_up_ms);
    // Often enough that a card is given up close to its time, seldom
    // enough to cost nothing.
    const auto look = std::chrono::milliseconds(std::clamp<unsigned>(give_up_ms / 8, 5, 200));
    std::unique_lock<std::mutex> guard(all->lock);
    for (;;) {
        bool every = true;
        const auto now = std::chrono::steady_clock::now();
        for (size_t card = 0; card < count; card++)
            if (!settled[card])
                settled[card] = CardWatchers::settle(*all->cards[card], now, give_up, ended, card, results[card]);
        for (size_t card = 0; card < count; card++)
            every = every && settled[card];
        if (every)
            break;
        all->changed.wait_for(guard, look);
    }
    // A thread that has set ended_ may still be waiting for this lock in end; joining it with the
    // lock held would never return.
    guard.unlock();
    for (size_t card = 0; card < count; card++) {
        if (!threads[card].joinable())
            continue;
        if (all->cards[card]->abandoned())
            threads[card].detach();
        else
            threads[card].join();
    }
    return results;
}

size_t abandoned_cards_running()
{
    std::lock_guard<std::mutex> guard(g_running_lock);
    return g_abandoned_running;
}

bool abandoned_cards_wait(unsigned ms)
{
    std::unique_lock<std::mutex> guard(g_running_lock);
    // The result is the condition's value when the wait ends, so 0 ms just asks without waiting.
    return g_running_changed.wait_for(guard, std::chrono::milliseconds(ms), [] { return g_abandoned_running == 0; });
}
