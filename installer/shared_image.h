// The host file of a batch, read once and hashed once by a thread of its
// own into a window of pieces that every card's attempt takes from. An
// image that fits the window is held whole, so every attempt of every card
// reads it from memory. A larger one streams: a piece's place is reused
// only once every card still reading has taken it, so the cards keep
// within the window of each other; an attempt that starts after the first
// piece has left the window reads the host file again on its own.
// Internal to the installer.
#pragma once
#include "installer/install_internal.h"

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

class SharedImage {
public:
    // Reads total bytes of in (left open) for cards readers, in pieces of
    // piece_size, within window_bytes (at least one piece).
    SharedImage(FILE *in, uint64_t total, size_t cards, size_t piece_size, size_t window_bytes);
    ~SharedImage();
    SharedImage(const SharedImage &) = delete;
    SharedImage &operator=(const SharedImage &) = delete;

    uint64_t total() const { return total_; }
    // The image for one attempt of card from its first byte, or null when
    // the first piece has left the window. Taking from it holds the
    // window back until it is released.
    std::unique_ptr<ImageSource> attempt(size_t card);

    // Bytes read from the host file, and the window's largest size.
    uint64_t bytes_read() const;
    size_t peak_bytes() const;

private:
    class Cursor;
    void run();
    // Under lock_: whether piece n may go into its place now.
    bool place_free(uint64_t n) const;
    bool take(size_t card, void *buffer, size_t want, size_t *got);
    void release(size_t card);
    XXH128_hash_t digest();

    FILE *in_;
    uint64_t total_;
    size_t piece_;
    uint64_t pieces_;
    std::vector<std::unique_ptr<uint8_t[]>> places_; // piece n lives in places_[n % size]
    XXH3_state_t *hash_;

    mutable std::mutex lock_;
    std::condition_variable changed_;
    // Under lock_.
    std::vector<bool> reading_;      // card has an attempt taking from the window, or has yet to start one
    std::vector<uint64_t> position_; // the next byte that attempt takes
    uint64_t claimed_pieces_ = 0;    // pieces the worker has begun to read
    uint64_t read_pieces_ = 0;       // pieces in the window so far, in order
    uint64_t read_bytes_ = 0;
    size_t held_bytes_ = 0;
    size_t peak_bytes_ = 0;
    bool ended_ = false;  // every piece read, or the file ended early
    bool failed_ = false; // the host file could not be read
    bool stopping_ = false;
    std::thread worker_;
};
