// The firmware file chosen for an install, fixed once for every attempt
// and every card of it: the open file, the length and stamp it had when it
// was opened, a hash of each piece and the XXH3-128 of the whole. The
// first reading of a piece adds it to the identity; every later reading of
// it is compared with it. So every byte an install writes, from memory or
// read again from the file, is the chosen file's, and a file that changes
// meanwhile (a copy or download still writing it, a build replacing it) is
// noticed before any card names an image made of it.
//
// Readers go through the pieces in order from the first, and the first
// reading of piece n follows that of piece n - 1 (every reader has read
// the pieces before the one it asks for). Several threads may read at
// once. Memory: one 16-byte hash per piece (4096 pieces of 1 MiB for the
// largest file a card holds).
// Internal to the installer.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "fs/device/host_io.h"

#define XXH_INLINE_ALL
#include <xxhash.h>

// How reading a piece of the chosen file went.
enum class FirmwareRead : uint8_t {
    OK,
    CHANGED, // other length, stamp or bytes than the identity's: the file changed
    FAILED,  // the system could not read the file
};

class FirmwareIdentity {
public:
    // Opens path; null when it cannot be opened or its length and stamp
    // cannot be read. piece_size is the unit of the pieces' hashes.
    static std::shared_ptr<FirmwareIdentity> open(const char *path, size_t piece_size);
    ~FirmwareIdentity();
    FirmwareIdentity(const FirmwareIdentity &) = delete;
    FirmwareIdentity &operator=(const FirmwareIdentity &) = delete;

    uint64_t length() const { return stamp_.size; }
    size_t piece_size() const { return piece_size_; }
    uint64_t pieces() const { return pieces_; }
    size_t piece_length(uint64_t n) const;

    // Reads piece n whole (piece_length(n) bytes) into buffer and checks it
    // as said above; the file's stamp must still be the one it was opened
    // with. A first reading that finds the file changed breaks the
    // identity: it can never be completed, and every later first reading
    // says CHANGED too.
    FirmwareRead read_piece(uint64_t n, uint8_t *buffer);
    // Every piece was read once with the file unchanged: the whole hash is
    // known.
    bool complete() const;
    XXH128_hash_t digest() const; // of the whole file; only when complete()
    std::string digest_hex() const;
    // Bytes read from the file, every reading together (for the figures).
    uint64_t bytes_read() const;

private:
    FirmwareIdentity(FILE *file, const host_file_stamp &stamp, size_t piece_size);

    FILE *file_;
    const host_file_stamp stamp_;
    const size_t piece_size_;
    const uint64_t pieces_;
    mutable std::mutex lock_;
    // Under lock_.
    std::vector<XXH128_hash_t> piece_hashes_; // of pieces 0 .. known-1
    XXH3_state_t *whole_;
    XXH128_hash_t digest_{};
    bool broken_ = false;
    uint64_t bytes_read_ = 0;
};

// 32 lower-case hexadecimal digits of a hash, in its canonical byte order.
std::string hash_hex(const XXH128_hash_t &hash);
