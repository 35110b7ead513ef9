#include "installer/cards/host_reader.h"

#include <cstring>
#include <new>
#include <system_error>

HostReader::HostReader(std::shared_ptr<FirmwareIdentity> identity)
    : identity_(std::move(identity)), ahead_(new (std::nothrow) uint8_t[identity_->piece_size()])
{
    if (!ahead_)
        return;
    // The first piece is read at once. One thread for the whole copy: a
    // thread per piece costs more than the read it hides on some hosts.
    reading_ = identity_->pieces() > 0;
    try {
        worker_ = std::thread([this] { run(); });
    } catch (const std::system_error &) {
        // Not ready: the attempt fails before the card is touched.
    }
}

HostReader::~HostReader()
{
    if (!worker_.joinable())
        return;
    {
        std::lock_guard<std::mutex> guard(lock_);
        stopping_ = true;
        changed_.notify_all();
    }
    // A piece under way is read to its end first: a read of the host file
    // is short and bounded.
    worker_.join();
}

void HostReader::run()
{
    std::unique_lock<std::mutex> guard(lock_);
    for (;;) {
        changed_.wait(guard, [this] { return reading_ || stopping_; });
        if (stopping_)
            return;
        // The buffer is the worker's while reading.
        const uint64_t n = next_;
        guard.unlock();
        const FirmwareRead read = identity_->read_piece(n, ahead_.get());
        guard.lock();
        ahead_len_ = read == FirmwareRead::OK ? identity_->piece_length(n) : 0;
        ahead_used_ = 0;
        ahead_read_ = read;
        next_ = n + 1;
        reading_ = false;
        changed_.notify_all();
    }
}

SourceTake HostReader::take(void *buffer, size_t want, size_t *got)
{
    *got = 0;
    if (!ready())
        return SourceTake::FAILED;
    std::unique_lock<std::mutex> guard(lock_);
    changed_.wait(guard, [this] { return !reading_; });
    if (ahead_read_ != FirmwareRead::OK)
        return ahead_read_ == FirmwareRead::CHANGED ? SourceTake::CHANGED : SourceTake::FAILED;
    const size_t n = want < ahead_len_ - ahead_used_ ? want : ahead_len_ - ahead_used_;
    memcpy(buffer, ahead_.get() + ahead_used_, n);
    ahead_used_ += n;
    *got = n;
    // The next piece is read while the caller writes this one.
    if (ahead_used_ == ahead_len_ && next_ < identity_->pieces()) {
        reading_ = true;
        changed_.notify_all();
    }
    return SourceTake::OK;
}
