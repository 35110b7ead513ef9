// The chosen file of a batch, read once by a thread of its own through its
// identity into a window of pieces that every card's attempt takes from.
//
// The rules, in terms of the cards:
// - An image that fits the window is held whole: every attempt of every
//   card reads it from memory.
// - A larger one streams. Piece n goes into the place of piece n - size
//   only once every card still reading from the window has taken that
//   piece, so the cards keep within the window of each other.
// - A card that falls behind holds up no one: when a card waits for a
//   piece that cannot come because another card has not taken the piece
//   whose place it needs, that card (one the window's length behind) is
//   cut loose. From then on it reads on its own from the identity, piece by
//   piece, checked against the hashes of the first reading; the others go
//   on at their own pace. An attempt that starts after the first piece has
//   left the window reads on its own from the start.
// - A card copying from a place keeps it for the copy (a memcpy, never a
//   device call); no other wait is unbounded by anything but the cards'
//   own progress.
// Internal to the installer.
#pragma once
#include "installer/cards/install_internal.h"

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

class SharedImage {
public:
    // For cards readers, the window window_bytes (at least one piece).
    SharedImage(std::shared_ptr<FirmwareIdentity> identity, size_t cards, size_t window_bytes);
    ~SharedImage();
    SharedImage(const SharedImage &) = delete;
    SharedImage &operator=(const SharedImage &) = delete;

    // False when the reading thread could not be started.
    bool ready() const { return worker_.joinable(); }
    uint64_t total() const { return identity_->length(); }
    // The image for one attempt of card from its first byte; null only when
    // the heap refused it. While it lives it takes part in the window.
    std::unique_ptr<ImageSource> attempt(size_t card);

    // The window's largest size, and cards that were cut loose.
    size_t peak_bytes() const;
    size_t cut_loose() const;

private:
    class Cursor;
    void run();
    // Under lock_: whether piece n may go into its place now; cuts loose the
    // cards that stop it when another card waits for it.
    bool place_free(uint64_t n);
    SourceTake take(Cursor &cursor, void *buffer, size_t want, size_t *got);
    void release(size_t card);

    std::shared_ptr<FirmwareIdentity> identity_;
    size_t piece_;
    uint64_t pieces_;
    std::vector<std::unique_ptr<uint8_t[]>> places_; // piece n lives in places_[n % size]

    mutable std::mutex lock_;
    std::condition_variable changed_;
    // Under lock_.
    std::vector<bool> attached_;     // card takes from the window (or has yet to start)
    std::vector<bool> copying_;      // card is copying out of a place
    std::vector<uint64_t> position_; // the next byte that card takes
    size_t waiting_ = 0;             // cards waiting for a piece not read yet
    uint64_t claimed_pieces_ = 0;    // pieces the worker has begun to read
    uint64_t read_pieces_ = 0;       // pieces in the window so far, in order
    size_t held_bytes_ = 0;
    size_t peak_bytes_ = 0;
    size_t cut_loose_ = 0;
    bool ended_ = false; // every piece read, or the reading failed
    FirmwareRead failed_ = FirmwareRead::OK;
    bool stopping_ = false;
    std::thread worker_;
};
