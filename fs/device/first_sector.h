// The drive's first sector (its partition table) while a card volume after
// it is open for writing. Platform-free: the raw transfers come from the
// platform's device file (blkdev_drive_read, blkdev_drive_write). Internal.
#pragma once
#include "fs/fs.h"

// At a write open with start_sector > 0: takes the drive's true first
// sector into dev->saved_sector0, makes it durable on the card, then writes
// zeros over it. False (the reason text set, nothing blanked) when the
// drive could not be read or the copy not made durable.
bool first_sector_take(blkdev *dev);
// At close: puts a taken first sector back and then erases the card's copy.
// False when either did not reach the medium.
bool first_sector_give_back(blkdev *dev);
// True when the 512 bytes hold only zeros: what a blanked first sector
// reads as after a cut.
bool sector_all_zero(const uint8_t *bytes);
