#include "support/image_map.h"

#include <algorithm>
#include <cstring>

namespace {
// Images are compared and rewritten in blocks of this size: a check changes
// a few blocks of a many-megabyte image, and only those are written back.
constexpr size_t BLOCK = 4096;
} // namespace

bool ImageFile::get(std::vector<uint8_t> *out)
{
    if (!remap())
        return false;
    out->assign(map_, map_ + size_);
    return true;
}

bool ImageFile::put(const std::vector<uint8_t> &image)
{
    if (!remap())
        return false;
    if (image.size() != size_ && (!resize(image.size()) || !remap()))
        return false;
    copy_changed(image);
    return true;
}

void ImageFile::copy_changed(const std::vector<uint8_t> &image)
{
    for (size_t at = 0; at < size_; at += BLOCK) {
        const size_t n = std::min(BLOCK, size_ - at);
        if (memcmp(map_ + at, image.data() + at, n) != 0)
            memcpy(map_ + at, image.data() + at, n);
    }
}
