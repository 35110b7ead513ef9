// The device as the checker reads it: read-only, through the device layer's
// raw open (unbuffered, whole disks on every platform), in byte ranges that
// need no alignment. The bytes are interpreted by the checker alone.
#pragma once
#include "fs/fs.h"

#include <cstddef>
#include <cstdint>
#include <string>

class CheckDevice {
public:
    CheckDevice(const std::string &path, uint64_t base);
    ~CheckDevice();
    CheckDevice(const CheckDevice &) = delete;
    CheckDevice &operator=(const CheckDevice &) = delete;

    bool ok() const { return opened_; }
    // Bytes from base on.
    uint64_t size() const;
    // Volume-relative; false on a short read.
    bool read(uint64_t pos, void *buf, size_t len) const { return read_drive(base_ + pos, buf, len); }
    // Drive-relative, for what lies before the volume.
    bool read_drive(uint64_t pos, void *buf, size_t len) const;
    bool volume_after_first_sector() const { return base_ != 0; }

private:
    // Unbuffered access reads whole aligned blocks; a range goes through a
    // chunk of up to 4 MiB and a block per transfer, so that a window of the
    // FAT (fat_table.h) is one read wherever the FAT begins, and a sector
    // costs a block.
    static constexpr uint32_t BLOCK = 4096;
    static constexpr uint32_t CHUNK = (4u << 20) + BLOCK;
    bool grow_chunk(size_t span) const;

    mutable blkdev dev_;
    bool opened_ = false;
    mutable uint8_t *chunk_ = nullptr;
    mutable size_t chunk_bytes_ = 0;
    uint64_t base_;
};
