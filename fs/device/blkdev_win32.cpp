// Raw device access on Windows, the system's half: an image file or a whole
// disk ("\\.\PhysicalDriveN"), opened without the system cache and written
// through where the target allows it. A disk opened for writing is opened
// only once every volume on it is locked and dismounted; they stay locked,
// in the device's platform record, until it is closed.
#include "fs/device/blkdev_platform.h"
#include "fs/device/disk_release_win32.h"
#include "fs/device/sector0_keep.h"
#include "fs/device/volume_lock.h"
#include "fs/device/win32_text.h"

#include <cerrno>
#include <cstring>
#include <windows.h>
#include <winioctl.h>

// What the handle does not say about an open device.
struct blkdev_platform {
    bool disk = false;        // a device path, not a file
    uint32_t disk_number = 0; // the system's number of that disk
    volume_hold volumes;      // locked and dismounted while we write
};

namespace {

// One system transfer moves at most this much; larger ones are looped.
constexpr size_t TRANSFER_CHUNK = size_t(1) << 30;

HANDLE handle_of(intptr_t handle) { return reinterpret_cast<HANDLE>(handle); }

blkdev_error system_error(DWORD code) { return {uint32_t(code), BLKDEV_CODE_SYSTEM}; }

OVERLAPPED at_position(uint64_t pos)
{
    OVERLAPPED at{};
    at.Offset = DWORD(pos);
    at.OffsetHigh = DWORD(pos >> 32);
    return at;
}

// Some file systems take FILE_FLAG_NO_BUFFERING at open and refuse the
// transfers; probe with one aligned sector and fall back to buffered access.
bool direct_io_works(HANDLE h)
{
    void *probe = fs_buffer_alloc(BLKDEV_BUFFER_ALIGN);
    if (!probe)
        return false;
    OVERLAPPED at = at_position(0);
    DWORD got = 0;
    const bool works = ReadFile(h, probe, BLKDEV_SECTOR_SIZE, &got, &at) || GetLastError() != ERROR_INVALID_PARAMETER;
    fs_buffer_free(probe);
    return works;
}

HANDLE open_handle(const std::wstring &path, bool read_only, bool disk, DWORD *code)
{
    const DWORD access = read_only ? GENERIC_READ : GENERIC_READ | GENERIC_WRITE;
    // Others may read and write beside us as on POSIX (the volumes of a
    // disk are kept out by their locks); an image may be deleted while open.
    const DWORD share = FILE_SHARE_READ | FILE_SHARE_WRITE | (disk ? 0 : FILE_SHARE_DELETE);
    HANDLE h = CreateFileW(path.c_str(), access, share, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL | FILE_FLAG_NO_BUFFERING | FILE_FLAG_WRITE_THROUGH, nullptr);
    if (h != INVALID_HANDLE_VALUE && !direct_io_works(h)) {
        CloseHandle(h);
        h = INVALID_HANDLE_VALUE;
        SetLastError(ERROR_INVALID_PARAMETER);
    }
    if (h == INVALID_HANDLE_VALUE && GetLastError() == ERROR_INVALID_PARAMETER)
        h = CreateFileW(path.c_str(), access, share, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        *code = GetLastError();
    return h;
}

bool disk_number_of(HANDLE h, uint32_t *number, DWORD *code)
{
    STORAGE_DEVICE_NUMBER device{};
    DWORD got = 0;
    if (!DeviceIoControl(h, IOCTL_STORAGE_GET_DEVICE_NUMBER, nullptr, 0, &device, sizeof device, &got, nullptr)) {
        *code = GetLastError();
        return false;
    }
    *number = device.DeviceNumber;
    return true;
}

// The number of the disk at path, asked through a handle that may neither
// read nor write (so that it is had without locks or rights).
bool disk_number_at(const std::wstring &path, uint32_t *number, DWORD *code)
{
    HANDLE h = CreateFileW(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        *code = GetLastError();
        return false;
    }
    const bool ok = disk_number_of(h, number, code);
    CloseHandle(h);
    return ok;
}

// Opens wide into *handle; false with the reason recorded. A disk opened
// for writing is opened only once every volume on it is locked and
// dismounted (held in state).
bool open_at(blkdev *dev, const std::wstring &wide, bool read_only, blkdev_platform *state, HANDLE *handle)
{
    DWORD code = 0;
    auto open_disk_step = [&](unsigned long *step_code) {
        *handle = open_handle(wide, read_only, state->disk, &code);
        *step_code = code;
        return *handle != INVALID_HANDLE_VALUE;
    };
    if (state->disk && !read_only) {
        if (!disk_number_at(wide, &state->disk_number, &code)) {
            blkdev_record_failure(dev, "open device", system_error(code));
            return false;
        }
        volume_lock_failure failure;
        if (!disk_release_volumes(state->disk_number, open_disk_step, &state->volumes, &failure)) {
            blkdev_record_reason(dev, volume_lock_reason(failure, win32_error_message(failure.code)),
                                 system_error(failure.code));
            return false;
        }
        return true;
    }
    unsigned long ignored = 0;
    if (!open_disk_step(&ignored)) {
        blkdev_record_failure(dev, "open device", system_error(code));
        return false;
    }
    // A disk read without being written keeps its volumes mounted; its
    // number still names it for the first sectors kept in memory.
    if (state->disk && !disk_number_of(*handle, &state->disk_number, &code)) {
        CloseHandle(*handle);
        blkdev_record_failure(dev, "open device", system_error(code));
        return false;
    }
    return true;
}

blkdev_io transfer_result(BOOL ok, DWORD moved)
{
    if (ok)
        return {size_t(moved), {}};
    const DWORD code = GetLastError();
    if (code == ERROR_HANDLE_EOF)
        return {0, {}};
    return {0, system_error(code)};
}

} // namespace

bool blkdev_platform_open(blkdev *dev, const char *path, bool read_only)
{
    const std::wstring wide = win32_wide(path);
    if (wide.empty()) {
        // Not UTF-8: opening some other name would be worse than nothing.
        blkdev_record_failure(dev, "open device", system_error(ERROR_INVALID_NAME));
        return false;
    }
    auto *state = new blkdev_platform;
    state->disk = volume_lock_is_device_path(path);
    HANDLE handle = INVALID_HANDLE_VALUE;
    if (!open_at(dev, wide, read_only, state, &handle)) {
        delete state;
        return false;
    }
    dev->handle = reinterpret_cast<intptr_t>(handle);
    dev->platform = state;
    return true;
}

// Closes the disk first, then lets its volumes go: the system may mount
// them only once nothing of ours writes to the disk any more.
void blkdev_platform_close(blkdev *dev)
{
    CloseHandle(handle_of(dev->handle));
    if (dev->platform)
        disk_release_give_back(&dev->platform->volumes);
    delete dev->platform;
}

uint64_t blkdev_platform_size(const blkdev *dev, blkdev_error *error)
{
    HANDLE h = handle_of(dev->handle);
    if (dev->platform && dev->platform->disk) {
        GET_LENGTH_INFORMATION length{};
        DWORD got = 0;
        if (DeviceIoControl(h, IOCTL_DISK_GET_LENGTH_INFO, nullptr, 0, &length, sizeof length, &got, nullptr))
            return uint64_t(length.Length.QuadPart);
    } else {
        LARGE_INTEGER size{};
        if (GetFileSizeEx(h, &size))
            return uint64_t(size.QuadPart);
    }
    *error = system_error(GetLastError());
    return 0;
}

blkdev_io blkdev_platform_read_at(intptr_t handle, void *buf, size_t len, uint64_t pos)
{
    OVERLAPPED at = at_position(pos);
    DWORD moved = 0;
    const BOOL ok = ReadFile(handle_of(handle), buf, DWORD(len < TRANSFER_CHUNK ? len : TRANSFER_CHUNK), &moved, &at);
    return transfer_result(ok, moved);
}

blkdev_io blkdev_platform_write_at(intptr_t handle, const void *buf, size_t len, uint64_t pos)
{
    OVERLAPPED at = at_position(pos);
    DWORD moved = 0;
    const BOOL ok = WriteFile(handle_of(handle), buf, DWORD(len < TRANSFER_CHUNK ? len : TRANSFER_CHUNK), &moved, &at);
    return transfer_result(ok, moved);
}

blkdev_error blkdev_platform_flush(intptr_t handle)
{
    return FlushFileBuffers(handle_of(handle)) ? blkdev_error{} : system_error(GetLastError());
}

// A device without a cache refuses the flush as a function it does not have.
bool blkdev_platform_cannot_flush(const blkdev_error &error)
{
    if (error.kind == BLKDEV_CODE_ERRNO)
        return error.code == EINVAL;
    return error.code == ERROR_INVALID_FUNCTION || error.code == ERROR_INVALID_PARAMETER;
}

// The system's own text for its codes; the C runtime's for an errno (it
// names codes it does not know "Unknown error").
std::string blkdev_platform_message(const blkdev_error &error)
{
    if (error.kind == BLKDEV_CODE_SYSTEM)
        return win32_error_message(error.code);
    const char *message = strerror(int(error.code));
    const bool known = message && strncmp(message, "Unknown error", 13) != 0;
    return known ? message : "";
}

void blkdev_platform_pause_ms(unsigned ms) { Sleep(ms); }

uint32_t blkdev_tick_ms() { return uint32_t(GetTickCount64()); }

sector0_key blkdev_drive_key(const blkdev *dev)
{
    if (dev->platform && dev->platform->disk)
        return {uint64_t(dev->platform->disk_number), 0};
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(handle_of(dev->handle), &info))
        return {};
    return {uint64_t(info.dwVolumeSerialNumber), uint64_t(info.nFileIndexHigh) << 32 | info.nFileIndexLow};
}
