/*
 * Puts one host image onto several cards at once and gathers one result per card. A request is
 * first checked as a whole: duplicates, too many cards, an unreadable host file or a lack of
 * memory for the window fail every card alike before a card is touched. After that, each card runs
 * its own attempts against state held in common by shared pointer, taking its bytes from the
 * shared image. A card is known throughout by its index in the request's disk list, which also
 * orders the device paths, the observer calls and the results.
 */
#include "installer/cards/install_batch.h"

#include "installer/cards/card_watch.h"
#include "installer/cards/install_internal.h"
#include "installer/cards/install_start.h"
#include "installer/cards/shared_image.h"
#include "installer/words/translate.h"

#include <memory>

bool batch_distinct_disks(const std::vector<DiskEntry> &disks, std::vector<DiskEntry> &distinct)
{
    // Emptied before disks is read, so the two arguments must be different vectors.
    distinct.clear();
    for (const DiskEntry &disk : disks) {
        bool seen = false;
        for (const DiskEntry &kept : distinct)
            seen = seen || kept.device_id == disk.device_id;
        if (!seen)
            distinct.push_back(disk);
    }
    // 17 entries with one device repeated leave 16 and pass; 17 different devices give false, with
    // all 17 in distinct.
    return distinct.size() <= INSTALL_BATCH_MAX;
}

std::string batch_too_many_text(size_t count)
{
    // Both numbers are passed as strings because the text has %s for each. The whole sentence is
    // the key given to translate, so its wording has to match the catalog.
    return formatted(translate("%s cards were chosen, but at most %s can be installed at once. Choose fewer cards, "
                               "and install the others afterwards."),
                     std::to_string(count), std::to_string(INSTALL_BATCH_MAX));
}

namespace {

InstallResult result_of(fs_result code, const InstallCheck &check, const std::string &text, bool in_place)
{
    InstallResult result;
    result.code = code;
    result.failure = check.failure;
    result.problem = check.problem;
    result.text = text;
    result.in_place = in_place;
    result.hash = check.hash;
    return result;
}

// Every card fails the same way before any is touched.
std::vector<InstallResult> all_failed(const BatchRequest &request, BatchObserver &observer,
                                      const InstallResult &failed)
{
    // Sized by the request as given, duplicates included, so the caller still finds one result per
    // disk. The observer gets a first attempt and an end for each card, the same frame as a real
    // install, but on the calling thread.
    std::vector<InstallResult> results(request.disks.size(), failed);
    for (size_t card = 0; card < results.size(); card++) {
        observer.attempt_started(card, 1);
        observer.finished(card, failed);
    }
    return results;
}

// What every card's thread shares; a card given up may keep it after the
// batch has returned.
struct Batch {
    // Filled before the cards start and not changed afterwards, so threads may keep pointers into
    // these strings.
    std::vector<std::string> devices;
    std::string host_path;
    bool second_image = false;
    bool verify = true;
    unsigned pause_ms = 0;
    std::shared_ptr<InstallStop> stop;
    std::shared_ptr<FirmwareIdentity> identity;
    std::shared_ptr<SharedImage> image;
};

InstallResult install_card(const std::shared_ptr<Batch> &batch, size_t card, const std::shared_ptr<CardWatch> &watch,
                           BatchObserver &observer)
{
    // The observer is the caller's: reached only through the watch.
    InstallCheck told;
    told.attempt = [&observer, card](int attempt) { observer.attempt_started(card, attempt); };
    told.verifying = [&observer, card] { observer.verifying(card); };
    told.pausing = [&observer, card](unsigned pause_ms) { observer.pausing(card, pause_ms); };
    const InstallProgress told_progress = [&observer, card](uint64_t done, uint64_t total) {
        observer.bytes_written(card, done, total);
    };
    InstallCheck check;
    check.verify = batch->verify;
    // One stop object serves all the cards, so a single request reaches each of them; it may be
    // null.
    check.stop = batch->stop;
    InstallProgress progress;
    // Builds check and progress, which the install reports to, out of told and told_progress,
    // which reach the observer. Handing told to the install directly would bypass the watch.
    watch_steps(watch, told, told_progress, check, progress);
    // Kept outside the attempts so that the values are still there for the result once the last
    // attempt is over.
    bool in_place = false;
    std::string text;
    const char *device = batch->devices[card].c_str();
    const fs_result code = install_attempts(
        [&](int attempt, char *reason, size_t capacity) {
            // From the window, or on its own from the identity once the
            // window has moved past the image's start or left it behind.
            std::unique_ptr<ImageSource> source = batch->image->attempt(card);
            // Nothing at the device as the card's install begins: it ends
            // here, and the window waits for it no longer.
            if (const fs_result missing = install_device_missing(attempt, device, reason, capacity, &check))
                return missing;
            // Tested after the device check, so a mistyped path is reported as a missing device
            // even if memory ran out too.
            if (!source) {
                check.failure = InstallFailure::CARD;
                check.problem = CardProblem{CardProblemKind::OUT_OF_MEMORY, 0, 0};
                return FS_NOMEM;
            }
            return install_image(device, batch->second_image, batch->host_path.c_str(), *batch->identity, *source,
                                 reason, capacity, progress, &in_place, &check);
        },
        batch->pause_ms, check, text);
    return result_of(code, check, text, in_place);
}

} // namespace

std::vector<InstallResult> install_batch(const BatchRequest &request, BatchObserver &observer, BatchFigures *figures)
{
    std::vector<DiskEntry> distinct;
    // Duplicates are refused here, not dropped: disks A, B, A leave 2 distinct against 3
    // requested, and all three fail. Callers run batch_distinct_disks first and pass on its
    // output.
    if (!batch_distinct_disks(request.disks, distinct) || distinct.size() != request.disks.size()) {
        InstallCheck refused;
        refused.failure = InstallFailure::CARD;
        refused.problem = CardProblem{CardProblemKind::UNEXPECTED, 0, 0};
        return all_failed(request, observer, result_of(FS_INVALID_PARAM, refused, std::string(), false));
    }
    // An empty request passes the check above, as 0 equals 0; it ends here without opening the
    // host file or calling the observer.
    if (request.disks.empty())
        return {};

    // The host file is looked at and its identity opened once, before any
    // card is touched; every card of the batch writes that identity.
    fs_result r = FS_SUCCESS;
    InstallCheck host_check;
    char reason[INSTALL_ERROR_TEXT_CAP] = {};
    auto batch = std::make_shared<Batch>();
    batch->identity = open_host_image(request.host_path.c_str(), reason, sizeof reason, &host_check, &r);
    if (!batch->identity)
        return all_failed(request, observer, result_of(r, host_check, reason, false));
    // The window grows with the number of cards: three cards share 3 * 4 = 12 chunks.
    batch->image = std::make_shared<SharedImage>(batch->identity, request.disks.size(),
                                                 BATCH_WINDOW_PER_CARD * request.disks.size());
    if (!batch->image->ready()) {
        host_check.failure = InstallFailure::CARD;
        host_check.problem = CardProblem{CardProblemKind::OUT_OF_MEMORY, 0, 0};
        return all_failed(request, observer, result_of(FS_NOMEM, host_check, "", false));
    }
    for (const DiskEntry &disk : request.disks)
        batch->devices.push_back(disk.device_id);
    batch->host_path = request.host_path;
    batch->second_image = request.second_image;
    batch->verify = request.verify;
    batch->pause_ms = request.pause_ms;
    batch->stop = request.stop;

    BatchObserver *told = &observer;
    // The card function holds its own reference to batch, which keeps the identity, window and
    // paths alive for a thread that outlasts this call. The observer is only a plain pointer.
    std::vector<InstallResult> results = watch_cards(
        request.disks.size(), request.give_up_ms,
        [batch, told](size_t card, const std::shared_ptr<CardWatch> &watch) {
            return install_card(batch, card, watch, *told);
        },
        [told](size_t card, const InstallResult &result) { told->finished(card, result); });
    // Filled only when the cards were actually run; on the early returns above the caller's
    // figures stay as they were.
    if (figures) {
        figures->host_opens = 1;
        figures->host_bytes_read = batch->identity->bytes_read();
        figures->window_peak_bytes = batch->image->peak_bytes();
        figures->cut_loose = batch->image->cut_loose();
    }
    return results;
}
