/*
 * Reads a file in fixed-size pieces and pins down its content on the way: a piece read for the
 * first time has its hash appended to a list and its bytes fed to a running hash of the whole, and
 * a piece already listed is compared instead. The list's length thus tells which piece may come
 * next and when the digest is known. Reading and piece hashing run outside the lock, the
 * bookkeeping under it.
 */
#include "installer/cards/firmware_identity.h"

#include <new>

std::shared_ptr<FirmwareIdentity> FirmwareIdentity::open(const char *path, size_t piece_size)
{
    if (piece_size == 0)
        return nullptr;
    FILE *file = host_fopen(path, "rb");
    host_file_stamp stamp;
    if (!file || !host_file_stamp_of(file, &stamp)) {
        if (file)
            fclose(file);
        return nullptr;
    }
    std::shared_ptr<FirmwareIdentity> identity(new (std::nothrow) FirmwareIdentity(file, stamp, piece_size));
    if (!identity || !identity->whole_)
        return nullptr;
    return identity;
}

// The piece count is rounded up: 2,500,000 bytes in pieces of 1,048,576 give 3, the last of
// 402,848. An empty file has no pieces and counts as complete at once. A null whole_ is left for
// open to reject.
FirmwareIdentity::FirmwareIdentity(FILE *file, const host_file_stamp &stamp, size_t piece_size)
    : file_(file), stamp_(stamp), piece_size_(piece_size),
      pieces_((stamp.size + piece_size - 1) / piece_size), whole_(XXH3_createState())
{
    if (whole_)
        XXH3_128bits_reset(whole_);
}

FirmwareIdentity::~FirmwareIdentity()
{
    fclose(file_);
    XXH3_freeState(whole_);
}

size_t FirmwareIdentity::piece_length(uint64_t n) const
{
    // Checked first, as the unsigned subtraction below could wrap around for a piece past the end.
    if (n >= pieces_)
        return 0;
    const uint64_t left = stamp_.size - n * piece_size_;
    return left < piece_size_ ? size_t(left) : piece_size_;
}

FirmwareRead FirmwareIdentity::read_piece(uint64_t n, uint8_t *buffer)
{
    const size_t want = piece_length(n);
    if (want == 0)
        return FirmwareRead::CHANGED; // past the end the identity has
    size_t got = 0;
    const bool read = host_file_read_at(file_, buffer, want, n * piece_size_, &got);
    // The stamp is read after the bytes: a write that the bytes may show
    // has moved it by then.
    host_file_stamp now;
    const bool stamped = host_file_stamp_of(file_, &now);
    const XXH128_hash_t hash = XXH3_128bits(buffer, got);

    std::lock_guard<std::mutex> guard(lock_);
    bytes_read_ += got;
    if (!read || !stamped)
        return FirmwareRead::FAILED;
    const bool same = got == want && now == stamp_;
    // Two threads may read the same new piece at once: the first to get the lock adds it, the
    // second finds it known here and is compared. A mismatch here leaves broken_ alone.
    if (n < piece_hashes_.size())
        return same && XXH128_isEqual(hash, piece_hashes_[n]) ? FirmwareRead::OK : FirmwareRead::CHANGED;
    // The running hash takes bytes in file order only, so a piece ahead of its turn is refused.
    if (broken_ || n != piece_hashes_.size())
        return FirmwareRead::CHANGED;
    if (!same) {
        broken_ = true;
        return FirmwareRead::CHANGED;
    }
    piece_hashes_.push_back(hash);
    XXH3_128bits_update(whole_, buffer, got);
    if (piece_hashes_.size() == pieces_)
        digest_ = XXH3_128bits_digest(whole_);
    return FirmwareRead::OK;
}

bool FirmwareIdentity::complete() const
{
    std::lock_guard<std::mutex> guard(lock_);
    return piece_hashes_.size() == pieces_;
}

XXH128_hash_t FirmwareIdentity::digest() const
{
    std::lock_guard<std::mutex> guard(lock_);
    return digest_;
}

std::string FirmwareIdentity::digest_hex() const { return hash_hex(digest()); }

uint64_t FirmwareIdentity::bytes_read() const
{
    std::lock_guard<std::mutex> guard(lock_);
    return bytes_read_;
}

std::string hash_hex(const XXH128_hash_t &h)
{
    // The canonical form puts the most significant byte first on every host, so the text is the
    // same everywhere; a byte 0xa7 becomes "a7".
    XXH128_canonical_t canonical;
    XXH128_canonicalFromHash(&canonical, h);
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (unsigned char byte : canonical.digest) {
        text += digits[byte >> 4];
        text += digits[byte & 15];
    }
    return text;
}
