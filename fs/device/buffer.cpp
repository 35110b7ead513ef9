// Transfer buffers aligned for unbuffered device access. The language's
// aligned allocation works on every platform we build for, where
// aligned_alloc does not.
#include "fs/device/blkdev.h"

#include <new>

void *fs_buffer_alloc(size_t bytes)
{
    if (bytes == 0)
        bytes = BLKDEV_BUFFER_ALIGN;
    // Whole multiples of the alignment, as transfers read and write them.
    const size_t rounded = (bytes + BLKDEV_BUFFER_ALIGN - 1) / BLKDEV_BUFFER_ALIGN * BLKDEV_BUFFER_ALIGN;
    if (rounded < bytes)
        return nullptr;
    return ::operator new(rounded, std::align_val_t(BLKDEV_BUFFER_ALIGN), std::nothrow);
}

void fs_buffer_free(void *buffer)
{
    if (buffer)
        ::operator delete(buffer, std::align_val_t(BLKDEV_BUFFER_ALIGN));
}
