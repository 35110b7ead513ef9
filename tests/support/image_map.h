// The test's image file, mapped for the whole run: read whole, and made to
// hold a given image by writing only the blocks that differ. The mapping
// shares the page cache with the library's transfers (a direct transfer
// writes back or drops the cached pages it covers), so no copy of the whole
// image passes through a system call per image. One implementation per
// platform (image_map_posix.cpp, image_map_win32.cpp).
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

class ImageFile {
public:
    explicit ImageFile(const std::string &path);
    ~ImageFile();
    ImageFile(const ImageFile &) = delete;
    ImageFile &operator=(const ImageFile &) = delete;

    bool ok() const;
    bool get(std::vector<uint8_t> *out);
    bool put(const std::vector<uint8_t> &image);

private:
    // Maps the file as it is now; a check may have changed its size.
    bool remap();
    void unmap();
    bool resize(uint64_t size);
    // Copies the blocks of image that differ from the mapping.
    void copy_changed(const std::vector<uint8_t> &image);

    intptr_t file_ = -1; // the platform's handle
    intptr_t mapping_ = 0;
    uint8_t *map_ = nullptr;
    size_t size_ = 0;
};
