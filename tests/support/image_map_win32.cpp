/*
 * Gives tests a writable view of an image file, held through a file handle, a mapping object and
 * the view itself. remap() builds the last two for the file's current length and unmap() takes
 * both down.
 */
#include "support/image_map.h"

#include "fs/device/win32_text.h"

#include <windows.h>

namespace {
HANDLE as_handle(intptr_t h) { return reinterpret_cast<HANDLE>(h); }
} // namespace

ImageFile::ImageFile(const std::string &path)
{
    // Shared with the library's own handle on the same file.
    HANDLE h = CreateFileW(win32_wide(path.c_str()).c_str(), GENERIC_READ | GENERIC_WRITE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    file_ = h == INVALID_HANDLE_VALUE ? -1 : reinterpret_cast<intptr_t>(h);
    remap();
}

ImageFile::~ImageFile()
{
    unmap();
    if (file_ != -1)
        CloseHandle(as_handle(file_));
}

bool ImageFile::ok() const { return file_ != -1 && (map_ || size_ == 0); }

bool ImageFile::resize(uint64_t size)
{
    // Windows refuses to shorten a file while a view of it exists. size_ keeps the old length, but
    // with map_ null remap() cannot take its early return.
    unmap();
    LARGE_INTEGER to;
    to.QuadPart = LONGLONG(size);
    return SetFilePointerEx(as_handle(file_), to, nullptr, FILE_BEGIN) && SetEndOfFile(as_handle(file_));
}

bool ImageFile::remap()
{
    LARGE_INTEGER size;
    if (file_ == -1 || !GetFileSizeEx(as_handle(file_), &size))
        return false;
    if (map_ && size_t(size.QuadPart) == size_)
        return true;
    unmap();
    size_ = size_t(size.QuadPart);
    if (size_ == 0)
        return true;
    HANDLE m = CreateFileMappingW(as_handle(file_), nullptr, PAGE_READWRITE, 0, 0, nullptr);
    if (!m)
        return false;
    // Stored before the view is made, so that unmap() closes the mapping object even when
    // MapViewOfFile fails.
    mapping_ = reinterpret_cast<intptr_t>(m);
    map_ = static_cast<uint8_t *>(MapViewOfFile(m, FILE_MAP_ALL_ACCESS, 0, 0, size_));
    return map_ != nullptr;
}

void ImageFile::unmap()
{
    if (map_)
        UnmapViewOfFile(map_);
    if (mapping_)
        CloseHandle(as_handle(mapping_));
    map_ = nullptr;
    mapping_ = 0;
}
