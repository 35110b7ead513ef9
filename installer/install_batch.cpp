/*
 * Installs one host image on several cards at once, with a thread for each card and one shared
 * reading of the host file. install_batch refuses an unsuitable list, opens the file and starts
 * the threads; each runs Batch::install_card, which repeats attempts through install_attempts and
 * packs the outcome into an InstallResult. An attempt draws on the SharedImage if it can and
 * otherwise opens the host file itself. Results keep the order of request.disks, while the
 * observer is called from the card threads, so its calls for different cards can overlap.
 */
#include "installer/install_batch.h"

#include "installer/install_internal.h"
#include "installer/install_start.h"
#include "installer/shared_image.h"
#include "installer/translate.h"

#include <atomic>
#include <thread>

// Keeps the first entry of each device_id, in the given order: ids A, B, A leave A, B. The limit
// is tested on what is left, so repeats do not count towards it, and distinct is filled even when
// the answer is false.
bool batch_distinct_disks(const std::vector<DiskEntry> &disks, std::vector<DiskEntry> &distinct)
{
    distinct.clear();
    for (const DiskEntry &disk : disks) {
        bool seen = false;
        for (const DiskEntry &kept : distinct)
            seen = seen || kept.device_id == disk.device_id;
        if (!seen)
            distinct.push_back(disk);
    }
    return distinct.size() <= INSTALL_BATCH_MAX;
}

std::string batch_too_many_text(size_t count)
{
    return formatted(translate("%s cards were chosen, but at most %s can be installed at once. Choose fewer cards, "
                               "and install the others afterwards."),
                     std::to_string(count), std::to_string(INSTALL_BATCH_MAX));
}

namespace {

// A failed result can carry a hash too: install_image stores it once the copy is whole, before the
// read-back that may still fail.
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
    std::vector<InstallResult> results(request.disks.size(), failed);
    for (size_t card = 0; card < results.size(); card++) {
        observer.attempt_started(card, 1);
        observer.finished(card, failed);
    }
    return results;
}

struct Batch {
    const BatchRequest &request;
    BatchObserver &observer;
    SharedImage &image;
    // Starts at 1 for the opening in install_batch; one card falling back to its own reading once
    // makes it 2.
    std::atomic<unsigned> host_opens{1};
    std::atomic<uint64_t> own_bytes{0};

    InstallResult install_card(size_t card)
    {
        const char *device = request.disks[card].device_id.c_str();
        const char *host = request.host_path.c_str();
        // One check serves all attempts of the card: install_attempts looks at the problem the
        // last attempt left in it to decide whether another try can help.
        InstallCheck check;
        check.verify = request.verify;
        check.attempt = [this, card](int attempt) { observer.attempt_started(card, attempt); };
        check.verifying = [this, card]() { observer.verifying(card); };
        check.pausing = [this, card](unsigned pause_ms) { observer.pausing(card, pause_ms); };
        const InstallProgress progress = [this, card](uint64_t done, uint64_t total) {
            observer.bytes_written(card, done, total);
        };
        bool in_place = false;
        std::string text;
        const fs_result code = install_attempts(
            [&](int attempt, char *reason, size_t capacity) {
                if (const fs_result missing = install_device_missing(attempt, device, reason, capacity, &check)) {
                    image.attempt(card); // taken and let go: the window waits for this card no longer
                    return missing;
                }
                // The card's share lives until install_image has returned, and is then released
                // whether the attempt succeeded or not.
                if (std::unique_ptr<ImageSource> shared = image.attempt(card))
                    return install_image(device, request.second_image, host, image.total(), *shared, reason,
                                         capacity, progress, &in_place, &check);
                // The window has moved past the image's start: this attempt
                // reads the host file on its own.
                uint64_t opened = 0;
                const fs_result r = install_from_host_file(device, request.second_image, host, reason, capacity,
                                                           progress, &in_place, &check, &opened);
                // Stays 0 when the host file could not be opened, so such an attempt is not
                // counted.
                if (opened) {
                    host_opens++;
                    own_bytes += opened;
                }
                return r;
            },
            request.pause_ms, check, text);
        return result_of(code, check, text, in_place);
    }
};

} // namespace

std::vector<InstallResult> install_batch(const BatchRequest &request, BatchObserver &observer, BatchFigures *figures)
{
    std::vector<DiskEntry> distinct;
    // Two threads must not write to one card, so a list with repeats is refused, not shortened: A,
    // B, A gives 2 distinct for 3 entries.
    if (!batch_distinct_disks(request.disks, distinct) || distinct.size() != request.disks.size()) {
        InstallCheck refused;
        refused.failure = InstallFailure::CARD;
        refused.problem = CardProblem{CardProblemKind::UNEXPECTED, 0, 0};
        return all_failed(request, observer, result_of(FS_INVALID_PARAM, refused, std::string(), false));
    }
    if (request.disks.empty())
        return {};

    // The host file is looked at and opened once, before any card is touched.
    uint64_t total = 0;
    fs_result r = FS_SUCCESS;
    InstallCheck host_check;
    char reason[INSTALL_ERROR_TEXT_CAP] = {};
    FILE *source = open_host_image(request.host_path.c_str(), &total, reason, sizeof reason, &host_check, &r);
    if (!source)
        return all_failed(request, observer, result_of(r, host_check, reason, false));

    // Sized before the threads start and not resized while they run, so each can write its own
    // element without a lock.
    std::vector<InstallResult> results(request.disks.size());
    {
        SharedImage image(source, total, request.disks.size(), FIRMWARE_COPY_CHUNK,
                          BATCH_WINDOW_PER_CARD * request.disks.size());
        Batch batch{request, observer, image};
        std::vector<std::thread> cards;
        for (size_t card = 0; card < request.disks.size(); card++)
            cards.emplace_back([&batch, &results, &observer, card] {
                results[card] = batch.install_card(card);
                observer.finished(card, results[card]);
            });
        // The threads use batch, image and results by reference, so all must end before the
        // figures are read and this block is left; only then is the file closed.
        for (std::thread &card : cards)
            card.join();
        if (figures) {
            figures->host_opens = batch.host_opens;
            figures->host_bytes_read = image.bytes_read() + batch.own_bytes;
            figures->window_peak_bytes = image.peak_bytes();
        }
    }
    fclose(source);
    return results;
}
