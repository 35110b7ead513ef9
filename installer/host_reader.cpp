#include "installer/host_reader.h"

#include <cstring>
#include <new>

HostReader::HostReader(FILE *in, size_t piece_size)
    : in_(in), piece_size_(piece_size), ahead_(new (std::nothrow) uint8_t[piece_size]),
      hash_(XXH3_createState())
{
    if (!ready())
        return;
    XXH3_128bits_reset(hash_);
    // The first piece is read at once. One thread for the whole copy: a
    // thread per piece costs more than the read it hides on some hosts.
    reading_ = true;
    worker_ = std::thread([this] { run(); });
}

HostReader::~HostReader()
{
    stop();
    XXH3_freeState(hash_);
}

void HostReader::run()
{
    std::unique_lock<std::mutex> guard(lock_);
    for (;;) {
        changed_.wait(guard, [this] { return reading_ || stopping_; });
        if (stopping_)
            return;
        // The buffer, the file and the hash are the worker's while reading;
        // the hash then covers exactly the bytes handed over, since the
        // library takes pieces until the end of the file.
        guard.unlock();
        const size_t n = fread(ahead_.get(), 1, piece_size_, in_);
        const bool failed = n == 0 && ferror(in_);
        if (n)
            XXH3_128bits_update(hash_, ahead_.get(), n);
        guard.lock();
        ahead_len_ = n;
        ahead_used_ = 0;
        ahead_failed_ = failed;
        at_end_ = n == 0;
        reading_ = false;
        changed_.notify_all();
    }
}

void HostReader::stop()
{
    if (!worker_.joinable())
        return;
    {
        std::unique_lock<std::mutex> guard(lock_);
        changed_.wait(guard, [this] { return !reading_; }); // a piece under way ends first
        stopping_ = true;
        changed_.notify_all();
    }
    worker_.join();
}

bool HostReader::take(void *buffer, size_t want, size_t *got)
{
    *got = 0;
    if (!ready())
        return false;
    std::unique_lock<std::mutex> guard(lock_);
    changed_.wait(guard, [this] { return !reading_; });
    if (ahead_failed_)
        return false;
    const size_t n = want < ahead_len_ - ahead_used_ ? want : ahead_len_ - ahead_used_;
    memcpy(buffer, ahead_.get() + ahead_used_, n);
    ahead_used_ += n;
    *got = n;
    // The next piece is read while the caller writes this one.
    if (ahead_used_ == ahead_len_ && !at_end_ && !stopping_ && worker_.joinable()) {
        reading_ = true;
        changed_.notify_all();
    }
    return true;
}
