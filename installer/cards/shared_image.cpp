#include "installer/cards/shared_image.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <system_error>

class SharedImage::Cursor : public ImageSource {
public:
    Cursor(SharedImage &image, size_t card) : image_(image), card_(card) {}
    ~Cursor() override { image_.release(card_); }
    SourceTake take(void *buffer, size_t want, size_t *got) override { return image_.take(*this, buffer, want, got); }

    // A card cut loose reads its pieces here, on its own.
    SourceTake take_own(uint64_t at, void *buffer, size_t want, size_t *got)
    {
        FirmwareIdentity &identity = *image_.identity_;
        const uint64_t n = at / identity.piece_size();
        if (n >= identity.pieces())
            return SourceTake::OK; // the end
        if (!own_ || own_piece_ != n) {
            if (!own_)
                own_.reset(new (std::nothrow) uint8_t[identity.piece_size()]);
            if (!own_)
                return SourceTake::FAILED;
            own_piece_ = UINT64_MAX;
            const FirmwareRead read = identity.read_piece(n, own_.get());
            if (read != FirmwareRead::OK)
                return read == FirmwareRead::CHANGED ? SourceTake::CHANGED : SourceTake::FAILED;
            own_piece_ = n;
        }
        const size_t offset = size_t(at - n * identity.piece_size());
        *got = std::min(want, identity.piece_length(n) - offset);
        memcpy(buffer, own_.get() + offset, *got);
        return SourceTake::OK;
    }

    size_t card() const { return card_; }

private:
    SharedImage &image_;
    size_t card_;
    std::unique_ptr<uint8_t[]> own_;
    uint64_t own_piece_ = UINT64_MAX;
};

SharedImage::SharedImage(std::shared_ptr<FirmwareIdentity> identity, size_t cards, size_t window_bytes)
    : identity_(std::move(identity)), piece_(identity_->piece_size()), pieces_(identity_->pieces()),
      attached_(cards, true), copying_(cards, false), position_(cards, 0)
{
    // Every card starts reading from the first byte: until its first
    // attempt takes its place, the window waits for it as for a reader at 0.
    const uint64_t window_pieces = std::max<uint64_t>(1, window_bytes / piece_);
    places_.resize(size_t(std::min(pieces_, window_pieces)));
    try {
        worker_ = std::thread([this] { run(); });
    } catch (const std::system_error &) {
        // Not ready: the batch fails before any card is touched.
    }
}

SharedImage::~SharedImage()
{
    {
        std::lock_guard<std::mutex> guard(lock_);
        stopping_ = true;
        changed_.notify_all();
    }
    if (worker_.joinable())
        worker_.join();
}

bool SharedImage::place_free(uint64_t n)
{
    if (n < places_.size())
        return true;
    // Piece n - size sits in the place: every card still reading from the
    // window must have taken all of it.
    const uint64_t needed_end = (n - places_.size() + 1) * piece_;
    bool free = true;
    for (size_t card = 0; card < attached_.size(); card++) {
        if (!attached_[card] || position_[card] >= needed_end)
            continue;
        // A card waits for piece n while this one is the window behind it.
        if (waiting_ > 0 && !copying_[card]) {
            attached_[card] = false;
            cut_loose_++;
            continue;
        }
        free = false;
    }
    return free;
}

void SharedImage::run()
{
    std::unique_lock<std::mutex> guard(lock_);
    for (uint64_t n = 0; n < pieces_; n++) {
        // Nobody reading from the window: nothing to read ahead for.
        changed_.wait(guard, [this, n] {
            return stopping_ ||
                   (std::find(attached_.begin(), attached_.end(), true) != attached_.end() && place_free(n));
        });
        if (stopping_)
            return;
        const size_t slot = size_t(n % places_.size());
        // The place is the worker's while it reads: no card takes from it
        // until read_pieces_ passes n.
        std::unique_ptr<uint8_t[]> &place = places_[slot];
        const bool fresh = !place;
        claimed_pieces_ = n + 1;
        guard.unlock();
        if (fresh)
            place.reset(new (std::nothrow) uint8_t[piece_]);
        const FirmwareRead read = place ? identity_->read_piece(n, place.get()) : FirmwareRead::FAILED;
        guard.lock();
        if (fresh && place) {
            held_bytes_ += piece_;
            peak_bytes_ = std::max(peak_bytes_, held_bytes_);
        }
        if (read != FirmwareRead::OK) {
            failed_ = read;
            break;
        }
        read_pieces_ = n + 1;
        changed_.notify_all();
    }
    ended_ = true;
    changed_.notify_all();
}

std::unique_ptr<ImageSource> SharedImage::attempt(size_t card)
{
    std::unique_ptr<Cursor> cursor(new (std::nothrow) Cursor(*this, card));
    if (!cursor)
        return nullptr;
    std::lock_guard<std::mutex> guard(lock_);
    // From the window while its first piece is still there (and no later
    // one is being read into its place); otherwise on its own.
    const bool first_there = claimed_pieces_ <= places_.size() && !(ended_ && failed_ != FirmwareRead::OK);
    attached_[card] = first_there;
    position_[card] = 0;
    changed_.notify_all();
    return cursor;
}

SourceTake SharedImage::take(Cursor &cursor, void *buffer, size_t want, size_t *got)
{
    *got = 0;
    const size_t card = cursor.card();
    std::unique_lock<std::mutex> guard(lock_);
    const uint64_t at = position_[card];
    if (at >= identity_->length())
        return SourceTake::OK; // the end
    const uint64_t n = at / piece_;
    // Only a card that must wait counts as waiting: it may get others cut
    // loose.
    if (attached_[card] && read_pieces_ <= n && !ended_) {
        waiting_++;
        changed_.notify_all(); // a card behind may now be cut loose
        changed_.wait(guard, [this, n, card] { return read_pieces_ > n || ended_ || !attached_[card]; });
        waiting_--;
    }
    if (!attached_[card]) {
        guard.unlock();
        const SourceTake taken = cursor.take_own(at, buffer, want, got);
        guard.lock();
        position_[card] = at + *got;
        return taken;
    }
    if (read_pieces_ <= n)
        return failed_ == FirmwareRead::CHANGED ? SourceTake::CHANGED : SourceTake::FAILED;
    const uint64_t piece_end = std::min(identity_->length(), (n + 1) * piece_);
    const size_t count = size_t(std::min<uint64_t>(want, piece_end - at));
    const uint8_t *from = places_[size_t(n % places_.size())].get() + (at - n * piece_);
    // The place keeps this piece while this card copies from it, so the
    // copy needs no lock.
    copying_[card] = true;
    guard.unlock();
    memcpy(buffer, from, count);
    guard.lock();
    copying_[card] = false;
    position_[card] = at + count;
    *got = count;
    changed_.notify_all();
    return SourceTake::OK;
}

void SharedImage::release(size_t card)
{
    std::lock_guard<std::mutex> guard(lock_);
    attached_[card] = false;
    changed_.notify_all();
}

size_t SharedImage::peak_bytes() const
{
    std::lock_guard<std::mutex> guard(lock_);
    return peak_bytes_;
}

size_t SharedImage::cut_loose() const
{
    std::lock_guard<std::mutex> guard(lock_);
    return cut_loose_;
}
