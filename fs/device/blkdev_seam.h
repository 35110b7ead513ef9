// The one seam through which every raw transfer of the device layer passes.
// Tests install a seam to count, fail or cut off reads, writes and flushes
// without touching the library's code paths. Without a seam, the calls go
// straight to the system. Errors are reported as the system does: -1 with
// errno set.
#pragma once
#include <cstddef>
#include <cstdint>
#include <sys/types.h>

struct blkdev_seam {
    ssize_t (*read)(blkdev_seam *seam, int fd, void *buf, size_t len, uint64_t pos);
    ssize_t (*write)(blkdev_seam *seam, int fd, const void *buf, size_t len, uint64_t pos);
    int (*flush)(blkdev_seam *seam, int fd);
};

// Installs a seam for the whole process; null restores direct calls.
void blkdev_set_seam(blkdev_seam *seam);

// The system's own transfers, for a seam that passes calls on.
ssize_t blkdev_sys_read(int fd, void *buf, size_t len, uint64_t pos);
ssize_t blkdev_sys_write(int fd, const void *buf, size_t len, uint64_t pos);
int blkdev_sys_flush(int fd);
