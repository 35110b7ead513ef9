// Cards installed on threads of their own, watched for progress. The
// caller waits until every card has ended or has been given up: a card
// that shows no sign of progress for the give-up time (a reader that hangs,
// a card that takes seconds per write) gets the CARD_NOT_ANSWERING result
// at once, nothing of it is told any more, and nobody waits for it. Its
// thread goes on by itself: once its device answers again the install
// sees it was abandoned, stops before its image takes the name where it
// still can, and unmounts, which puts the drive's first sector back.
//
// So a card's thread may outlive the call that started it: everything it
// uses is its own or shared (std::shared_ptr), and whatever belongs to the
// caller (an observer) is reached only through CardWatch::tell, which
// refuses once the card was given up.
// Internal to the installer, except the last two functions, which the
// programs call before they exit.
#pragma once
#include "installer/cards/card_service.h"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

class CardWatch {
public:
    // The card made progress: a piece written or read back, an attempt or
    // a pause begun.
    void sign();
    // True once the card was given up.
    bool abandoned() const;
    // Runs told (a call to the caller's observer) unless the card was given
    // up; the give-up waits for a call under way.
    void tell(const std::function<void()> &told);

private:
    friend class CardWatchers;
    mutable std::mutex lock_;
    std::chrono::steady_clock::time_point last_sign_ = std::chrono::steady_clock::now();
    bool ended_ = false;
    bool abandoned_ = false;
    InstallResult result_;
};

// The steps of one card's install as the attempts tell them (check's
// attempt, verifying and pausing, and progress), each a sign of progress
// and passed on to told and told_progress (the caller's) only through the
// watch. check also learns of the card being given up (abandoned); its
// other fields are left to the caller.
void watch_steps(const std::shared_ptr<CardWatch> &watch, const InstallCheck &told,
                 const InstallProgress &told_progress, InstallCheck &check, InstallProgress &progress);

// One card's install: its result once it has ended. Runs on the card's
// own thread and may outlive watch_cards (see above).
using WatchedInstall = std::function<InstallResult(size_t card, const std::shared_ptr<CardWatch> &watch)>;
// Told once per card, the last call for it: its result, on its own thread
// (under its watch) or, for a card given up, on the caller's.
using WatchedEnd = std::function<void(size_t card, const InstallResult &result)>;

// Runs install for cards 0 .. count-1, each on a thread of its own, and
// returns their results once each has ended or was given up after
// give_up_ms without a sign. A card whose thread cannot be started fails
// alone (OUT_OF_MEMORY).
std::vector<InstallResult> watch_cards(size_t count, unsigned give_up_ms, const WatchedInstall &install,
                                       const WatchedEnd &ended);

// Threads of given-up cards still running in this process, and a bounded
// wait for them to end (true when none is left): a program about to exit
// gives a device that answers late the chance to get its first sector back.
size_t abandoned_cards_running();
bool abandoned_cards_wait(unsigned ms);
// What a program gives them before it exits.
constexpr unsigned ABANDONED_CARDS_GRACE_MS = 2000;
