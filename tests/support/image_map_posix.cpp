/*
 * Maps the whole image file shared and writable, so that stores through the mapping change the
 * file itself. remap() compares the file's current length with the mapped one and builds a new
 * mapping only when they differ.
 */
#include "support/image_map.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

ImageFile::ImageFile(const std::string &path) : file_(open(path.c_str(), O_RDWR | O_CLOEXEC)) { remap(); }

ImageFile::~ImageFile()
{
    unmap();
    if (file_ >= 0)
        close(int(file_));
}

bool ImageFile::ok() const { return file_ >= 0 && (map_ || size_ == 0); }

bool ImageFile::resize(uint64_t size) { return ftruncate(int(file_), off_t(size)) == 0; }

bool ImageFile::remap()
{
    struct stat st;
    if (file_ < 0 || fstat(int(file_), &st) != 0)
        return false;
    if (map_ && size_t(st.st_size) == size_)
        return true;
    unmap();
    size_ = size_t(st.st_size);
    // mmap refuses a length of zero, so an empty file succeeds with no mapping.
    if (size_ == 0)
        return true;
    void *m = mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_SHARED, int(file_), 0);
    map_ = m == MAP_FAILED ? nullptr : static_cast<uint8_t *>(m);
    return map_ != nullptr;
}

void ImageFile::unmap()
{
    if (map_)
        munmap(map_, size_);
    map_ = nullptr;
}
