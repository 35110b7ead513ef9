// The one seam through which every raw transfer of the device layer passes.
// Tests install a seam to count, fail or cut off reads, writes and flushes
// without touching the library's code paths. Without a seam, the calls go
// straight to the system. The shape is the same on every platform: a
// transfer gives the bytes it moved or the reason it failed, as a value.
#pragma once
#include <cstddef>
#include <cstdint>

// Who gave a failure's code: the C library's errno (the device layer's own
// checks, and seams that make failures up), or the system itself (errno on
// POSIX, GetLastError() on Windows). The reason text asks the matching
// source for the code's message.
enum blkdev_code_kind : uint8_t {
    BLKDEV_CODE_ERRNO,
    BLKDEV_CODE_SYSTEM,
};

struct blkdev_error {
    uint32_t code = 0; // 0: no failure
    blkdev_code_kind kind = BLKDEV_CODE_ERRNO;
};

// A transfer's outcome: the bytes moved (fewer than asked at the end of the
// device), or a failure with its code.
struct blkdev_io {
    size_t done = 0;
    blkdev_error error;
    bool failed() const { return error.code != 0; }
};

// A failure with a C library errno, as seams report one.
inline blkdev_io blkdev_io_errno(int code) { return {0, {uint32_t(code), BLKDEV_CODE_ERRNO}}; }
inline blkdev_error blkdev_errno(int code) { return {uint32_t(code), BLKDEV_CODE_ERRNO}; }

struct blkdev_seam {
    blkdev_io (*read)(blkdev_seam *seam, intptr_t handle, void *buf, size_t len, uint64_t pos);
    blkdev_io (*write)(blkdev_seam *seam, intptr_t handle, const void *buf, size_t len, uint64_t pos);
    // Code 0 when the flush succeeded.
    blkdev_error (*flush)(blkdev_seam *seam, intptr_t handle);
};

// Installs a seam for the whole process; null restores direct calls.
void blkdev_set_seam(blkdev_seam *seam);

// The system's own transfers, for a seam that passes calls on: each moves
// everything asked unless a failure or the end of the device stops it.
blkdev_io blkdev_sys_read(intptr_t handle, void *buf, size_t len, uint64_t pos);
blkdev_io blkdev_sys_write(intptr_t handle, const void *buf, size_t len, uint64_t pos);
blkdev_error blkdev_sys_flush(intptr_t handle);
