// The host file as an install hands it to the library: read one piece
// ahead on a thread of its own and hashed there, so that reading the host
// file and hashing it overlap the card's writes instead of adding to them.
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

class HostReader : public ImageSource {
public:
    // Reads from in (left open) in pieces of piece_size bytes.
    HostReader(FILE *in, size_t piece_size);
    ~HostReader() override;
    HostReader(const HostReader &) = delete;
    HostReader &operator=(const HostReader &) = delete;

    // False when the heap refused the buffer or the hash state.
    bool ready() const { return ahead_ && hash_; }
    // Up to want bytes into buffer; 0 at the end of the file. False when the
    // host file could not be read.
    bool take(void *buffer, size_t want, size_t *got) override;
    // Ends the thread once its piece is read: the file may be closed after.
    void stop() override;
    // The hash of every byte read, which is every byte taken once the
    // caller has taken the whole file.
    XXH128_hash_t digest() override { return XXH3_128bits_digest(hash_); }

private:
    void run();

    FILE *in_;
    size_t piece_size_;
    std::unique_ptr<uint8_t[]> ahead_;
    XXH3_state_t *hash_;
    std::thread worker_;
    std::mutex lock_;
    std::condition_variable changed_;
    // Under lock_: the worker reads a piece while `reading`; the caller
    // takes from it otherwise.
    bool reading_ = false;
    bool stopping_ = false;
    size_t ahead_len_ = 0;  // bytes the worker read into ahead_
    size_t ahead_used_ = 0; // of those, bytes already taken
    bool ahead_failed_ = false;
    bool at_end_ = false;   // the worker found the end or a failure
};
