// First sectors that could not be put back when a drive was closed. The
// drive then holds zeros there, and the next read-write open would save
// those zeros as its copy and "restore" them. A copy kept here for the rest
// of the process lets that next open take the true sector instead, so the
// card gets its first sector back as soon as the device takes writes again.
// Internal to the device layer.
#pragma once
#include <cstdint>

// Which drive: a block device's number, or an image file's device and inode.
// A reader keeps its number when the card is swapped and a deleted image's
// inode is reused, so the copy also carries the first sector of the volume
// it was taken with, and is only good for a drive that still holds it.
struct sector0_key {
    uint64_t device = 0;
    uint64_t inode = 0;
};

// Keeps first (512) as the true first sector of the drive whose volume
// begins with volume_first (512).
void sector0_keep(const sector0_key &key, const uint8_t *first, const uint8_t *volume_first);
// Copies the kept first sector of the drive to out (512) and returns true
// when one is kept for a drive whose volume begins with volume_first;
// otherwise returns false.
bool sector0_kept(const sector0_key &key, const uint8_t *volume_first, uint8_t *out);
// The drive's first sector is in place again: the copy is dropped.
void sector0_forget(const sector0_key &key);
// Every copy dropped, as when the process ends: what a power cut leaves.
void sector0_forget_all();
