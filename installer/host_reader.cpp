#include "installer/host_reader.h"

#include <cstring>
#include <new>

HostReader::HostReader(FILE *in, size_t piece_size)
    : in_(in), piece_size_(piece_size), ahead_(new (std::nothrow) uint8_t[piece_size]),
      hash_(XXH3_createState())
{
    if (hash_)
        XXH3_128bits_reset(hash_);
}

HostReader::~HostReader()
{
    // A failed install stops taking; the worker's read ends on its own.
    wait_ahead();
    XXH3_freeState(hash_);
}

void HostReader::start_ahead()
{
    ahead_len_ = ahead_used_ = 0;
    // The worker alone touches the file, the buffer and the hash until it
    // is joined; the hash then covers exactly the bytes handed over, since
    // the library takes pieces until the end of the file.
    worker_ = std::thread([this] {
        ahead_len_ = fread(ahead_.get(), 1, piece_size_, in_);
        ahead_failed_ = ahead_len_ == 0 && ferror(in_);
        at_end_ = ahead_len_ == 0;
        if (ahead_len_)
            XXH3_128bits_update(hash_, ahead_.get(), ahead_len_);
    });
}

void HostReader::wait_ahead()
{
    if (worker_.joinable())
        worker_.join();
}

bool HostReader::take(void *buffer, size_t want, size_t *got)
{
    *got = 0;
    if (!ready())
        return false;
    if (!worker_.joinable() && ahead_used_ == ahead_len_ && !at_end_)
        start_ahead();
    wait_ahead();
    if (ahead_failed_)
        return false;
    const size_t n = want < ahead_len_ - ahead_used_ ? want : ahead_len_ - ahead_used_;
    memcpy(buffer, ahead_.get() + ahead_used_, n);
    ahead_used_ += n;
    *got = n;
    // The next piece is read while the caller writes this one.
    if (ahead_used_ == ahead_len_ && !at_end_)
        start_ahead();
    return true;
}
