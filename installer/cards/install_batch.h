// One firmware onto several cards side by side. The host file is checked
// and opened once, its identity fixed by one reading in pieces; every
// card's writer takes the same pieces from one shared window, so every card
// gets the same bytes. Each card runs the install of one card (attempts,
// settle pauses, read-back) on a thread of its own, so a card that fails,
// is slow, hangs or is pulled out ends its own row only: a card without
// progress for give_up_ms is given up (installer/cards/card_watch.h). A Stop
// ends every card that has not yet named its image with its old firmware.
#pragma once
#include "installer/cards/card_service.h"
#include "installer/cards/install_stop.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

// Cards one batch takes; more are refused before anything starts.
constexpr size_t INSTALL_BATCH_MAX = 16;
// Host-file bytes the shared window holds per card. An image up to this
// many bytes per card is held whole, so a card's retry reads it from
// memory; a larger one streams through a window of that size, the cards
// keeping within it of each other; a card that falls further behind, or
// retries once the image's start has left the window, reads on its own
// from the host file's identity (installer/cards/shared_image.h).
constexpr size_t BATCH_WINDOW_PER_CARD = 4 * FIRMWARE_COPY_CHUNK;

struct BatchRequest {
    std::vector<DiskEntry> disks; // distinct, at most INSTALL_BATCH_MAX (batch_distinct_disks)
    std::string host_path;
    bool second_image = false;
    unsigned pause_ms = INSTALL_PAUSE_MS;
    bool verify = true;
    std::shared_ptr<InstallStop> stop; // as InstallRequest's: for every card of the batch; may be null
    unsigned give_up_ms = INSTALL_GIVE_UP_MS;
};

// The disks in their order, each device once (a card chosen twice is one
// card). False when more than INSTALL_BATCH_MAX remain; distinct then holds
// them all, for the count the refusal names.
bool batch_distinct_disks(const std::vector<DiskEntry> &disks, std::vector<DiskEntry> &distinct);
// The refusal of a batch of count cards, through the catalog.
std::string batch_too_many_text(size_t count);

// The steps of every card's install, told on that card's own thread: one
// card's calls come in order and never overlap, while calls for different
// cards may come at the same time. card indexes BatchRequest::disks.
class BatchObserver {
public:
    virtual ~BatchObserver() = default;
    virtual void attempt_started(size_t /*card*/, int /*attempt*/) {}
    virtual void bytes_written(size_t /*card*/, uint64_t /*done*/, uint64_t /*total*/) {}
    virtual void verifying(size_t /*card*/) {}
    virtual void pausing(size_t /*card*/, unsigned /*pause_ms*/) {}
    // The card's install ended, or it was given up (CARD_NOT_ANSWERING);
    // told once per card, the last call for it.
    virtual void finished(size_t /*card*/, const InstallResult & /*result*/) {}
};

// What a batch cost the host, for the benchmark and the tests.
struct BatchFigures {
    unsigned host_opens = 0;       // times the host file was opened: once, whatever the cards do
    uint64_t host_bytes_read = 0;  // bytes read from it, every reading together
    size_t window_peak_bytes = 0;  // the shared window's largest size
    size_t cut_loose = 0;          // times a card fell the window behind and read on its own
};

// Installs request.host_path onto every card of request.disks (distinct, at
// most INSTALL_BATCH_MAX: otherwise every card fails with INVALID_PARAM and
// none is touched). A host file that cannot be read fails every card the
// same way before any card is touched. Returns one result per disk, in
// their order, once every card has ended.
std::vector<InstallResult> install_batch(const BatchRequest &request, BatchObserver &observer,
                                         BatchFigures *figures = nullptr);
