#include "installer/shared_image.h"

#include <algorithm>
#include <cstring>
#include <new>

class SharedImage::Cursor : public ImageSource {
public:
    Cursor(SharedImage &image, size_t card) : image_(image), card_(card) {}
    ~Cursor() override { image_.release(card_); }
    bool take(void *buffer, size_t want, size_t *got) override { return image_.take(card_, buffer, want, got); }
    XXH128_hash_t digest() override { return image_.digest(); }

private:
    SharedImage &image_;
    size_t card_;
};

SharedImage::SharedImage(FILE *in, uint64_t total, size_t cards, size_t piece_size, size_t window_bytes)
    : in_(in), total_(total), piece_(piece_size), pieces_((total + piece_size - 1) / piece_size),
      hash_(XXH3_createState()), reading_(cards, true), position_(cards, 0)
{
    // Every card starts reading from the first byte: until its first
    // attempt takes its place, the window waits for it as for a reader at 0.
    const uint64_t window_pieces = std::max<uint64_t>(1, window_bytes / piece_size);
    places_.resize(size_t(std::min(pieces_, window_pieces)));
    if (hash_)
        XXH3_128bits_reset(hash_);
    worker_ = std::thread([this] { run(); });
}

SharedImage::~SharedImage()
{
    {
        std::lock_guard<std::mutex> guard(lock_);
        stopping_ = true;
        changed_.notify_all();
    }
    worker_.join();
    XXH3_freeState(hash_);
}

bool SharedImage::place_free(uint64_t n) const
{
    if (n < places_.size())
        return true;
    // Piece n - size sits in the place: every attempt still reading must
    // have taken all of it.
    const uint64_t needed_end = (n - places_.size() + 1) * piece_;
    for (size_t card = 0; card < reading_.size(); card++)
        if (reading_[card] && position_[card] < needed_end)
            return false;
    return true;
}

void SharedImage::run()
{
    std::unique_lock<std::mutex> guard(lock_);
    for (uint64_t n = 0; n < pieces_ && hash_; n++) {
        changed_.wait(guard, [this, n] { return stopping_ || place_free(n); });
        if (stopping_)
            return;
        const size_t slot = size_t(n % places_.size());
        const size_t want = size_t(std::min<uint64_t>(piece_, total_ - n * piece_));
        // The place and the file are the worker's while it reads: no
        // attempt may take from this place until read_pieces_ passes n.
        std::unique_ptr<uint8_t[]> &place = places_[slot];
        const bool fresh = !place;
        claimed_pieces_ = n + 1;
        guard.unlock();
        if (fresh)
            place.reset(new (std::nothrow) uint8_t[piece_]);
        const size_t got = place ? fread(place.get(), 1, want, in_) : 0;
        const bool failed = !place || (got < want && ferror(in_));
        if (got)
            XXH3_128bits_update(hash_, place.get(), got);
        guard.lock();
        if (fresh && place) {
            held_bytes_ += piece_;
            peak_bytes_ = std::max(peak_bytes_, held_bytes_);
        }
        read_bytes_ += got;
        if (got)
            read_pieces_ = n + 1;
        changed_.notify_all();
        if (failed || got < want) {
            failed_ = failed;
            break;
        }
    }
    ended_ = true;
    changed_.notify_all();
}

std::unique_ptr<ImageSource> SharedImage::attempt(size_t card)
{
    std::lock_guard<std::mutex> guard(lock_);
    // The first piece still in its place, and no later one being read into it.
    if (!hash_ || claimed_pieces_ > places_.size())
        return nullptr;
    reading_[card] = true;
    position_[card] = 0;
    return std::make_unique<Cursor>(*this, card);
}

bool SharedImage::take(size_t card, void *buffer, size_t want, size_t *got)
{
    *got = 0;
    std::unique_lock<std::mutex> guard(lock_);
    const uint64_t at = position_[card];
    const uint64_t n = at / piece_;
    changed_.wait(guard, [this, n] { return read_pieces_ > n || ended_; });
    if (read_pieces_ <= n)
        return !failed_; // the end of what the file gave
    const uint64_t piece_end = std::min(total_, (n + 1) * piece_);
    const uint64_t available = std::min<uint64_t>(piece_end, read_bytes_) - at;
    const size_t count = size_t(std::min<uint64_t>(want, available));
    if (count == 0)
        return !failed_;
    const uint8_t *from = places_[size_t(n % places_.size())].get() + (at - n * piece_);
    // The place keeps this piece while this attempt has not passed it, so
    // the copy needs no lock.
    guard.unlock();
    memcpy(buffer, from, count);
    guard.lock();
    position_[card] = at + count;
    *got = count;
    changed_.notify_all();
    return true;
}

void SharedImage::release(size_t card)
{
    std::lock_guard<std::mutex> guard(lock_);
    reading_[card] = false;
    changed_.notify_all();
}

XXH128_hash_t SharedImage::digest()
{
    std::unique_lock<std::mutex> guard(lock_);
    changed_.wait(guard, [this] { return ended_; });
    return XXH3_128bits_digest(hash_);
}

uint64_t SharedImage::bytes_read() const
{
    std::lock_guard<std::mutex> guard(lock_);
    return read_bytes_;
}

size_t SharedImage::peak_bytes() const
{
    std::lock_guard<std::mutex> guard(lock_);
    return peak_bytes_;
}
