// The platform's half of the raw device: the few system calls that the
// platform-free half (blkdev.cpp) is built on. Each platform file
// (blkdev_linux.cpp, blkdev_win32.cpp) supplies exactly these. Internal.
#pragma once
#include "fs/device/blkdev.h"
#include "fs/device/blkdev_seam.h"

#include <string>

// Opens path into dev->handle (and dev->platform, when the platform keeps
// something beside the handle). A write open of a whole disk first takes
// the disk from the host's file systems, as the platform must. False with
// the reason recorded (blkdev_record_failure) when it cannot be opened.
bool blkdev_platform_open(blkdev *dev, const char *path, bool read_only);
// Closes the handle, then gives back what the open took from the host.
void blkdev_platform_close(blkdev *dev);
// The whole drive's size in bytes; 0, with the error when the system gave
// one, when it cannot be had.
uint64_t blkdev_platform_size(const blkdev *dev, blkdev_error *error);
// One positioned transfer: as much as the system moves at once (0 at the
// end of the device); an interruption that moved nothing is retried here.
blkdev_io blkdev_platform_read_at(intptr_t handle, void *buf, size_t len, uint64_t pos);
blkdev_io blkdev_platform_write_at(intptr_t handle, const void *buf, size_t len, uint64_t pos);
blkdev_error blkdev_platform_flush(intptr_t handle);
// True for a flush refusal that means the device keeps nothing to flush.
bool blkdev_platform_cannot_flush(const blkdev_error &error);
// The message for a code, one line; empty when there is none.
std::string blkdev_platform_message(const blkdev_error &error);
void blkdev_platform_pause_ms(unsigned ms);

// The platform-free half, for the platform files: records a failure as
// "Error occurred when <operation>, reason: <message> (ERR=<hex code>)",
// or clears the reason for code 0.
void blkdev_record_failure(blkdev *dev, const char *operation, const blkdev_error &error);
// Records a reason text made elsewhere in the same form, with its code
// and who gave it.
void blkdev_record_reason(blkdev *dev, const std::string &reason, const blkdev_error &error);
// The one form of every reason text; "--" stands for an empty message.
std::string blkdev_reason_text(const std::string &operation, const std::string &message, uint32_t code);
