// Raw device access on Windows: an image file or a whole disk
// ("\\.\PhysicalDriveN"), opened without the system cache and written
// through where the target allows it. The handle lives in a C runtime
// descriptor, so that the device layer and its seam keep their int
// handles; what the descriptor cannot carry (whether it is a disk, the
// volumes held locked) sits in a table beside it.
#include "fs/device/blkdev.h"
#include "fs/device/blkdev_seam.h"
#include "fs/device/disk_release.h"
#include "fs/device/first_sector.h"
#include "fs/device/sector0_keep.h"
#include "fs/device/volume_lock.h"
#include "fs/device/win32_text.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <io.h>
#include <map>
#include <mutex>
#include <windows.h>
#include <winioctl.h>

namespace {

constexpr DWORD RETRY_PAUSE_MS = 100;
// One system transfer moves at most this much; larger ones are looped.
constexpr size_t TRANSFER_CHUNK = size_t(1) << 30;

blkdev_seam *active_seam = nullptr;

// The Windows code of this thread's last failed system transfer; 0 when
// the last failure came from a seam, which only sets errno. The reason text
// of a real failure then carries the system's own message and code.
thread_local unsigned long system_code = 0;

// What the descriptor does not say about an open device.
struct open_device {
    bool disk = false;        // a device path, not a file
    uint32_t disk_number = 0; // the system's number of that disk
    volume_hold volumes;      // locked and dismounted while we write
};
std::mutex open_devices_lock;
std::map<int, open_device> open_devices;

HANDLE handle_of(int fd) { return reinterpret_cast<HANDLE>(_get_osfhandle(fd)); }

// The C runtime's nearest errno, for callers that only know errno.
int errno_of(DWORD code)
{
    switch (code) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
        return ENOENT;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
        return EACCES;
    case ERROR_WRITE_PROTECT:
        return EROFS;
    case ERROR_INVALID_HANDLE:
        return EBADF;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
        return ENOMEM;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
        return ENOSPC;
    case ERROR_INVALID_FUNCTION: // the device cannot do it (a flush of a device without a cache)
    case ERROR_INVALID_PARAMETER:
        return EINVAL;
    default:
        return EIO;
    }
}

// A failed system call: -1 with errno set, as the seam's contract says,
// and the Windows code kept for the reason text.
int fail_system(DWORD code)
{
    system_code = code;
    errno = errno_of(code);
    return -1;
}

void pause_ms(DWORD ms) { Sleep(ms); }

ssize_t raw_read(int fd, void *buf, size_t len, uint64_t pos)
{
    system_code = 0;
    return active_seam ? active_seam->read(active_seam, fd, buf, len, pos) : blkdev_sys_read(fd, buf, len, pos);
}

ssize_t raw_write(int fd, const void *buf, size_t len, uint64_t pos)
{
    system_code = 0;
    return active_seam ? active_seam->write(active_seam, fd, buf, len, pos) : blkdev_sys_write(fd, buf, len, pos);
}

int raw_flush(int fd)
{
    system_code = 0;
    return active_seam ? active_seam->flush(active_seam, fd) : blkdev_sys_flush(fd);
}

// The text "Error occurred when <op>, reason: <message> (ERR=<hex code>)";
// "--" stands for a code that has no message.
void record_text(blkdev *dev, const char *operation, const std::string &message, uint32_t code)
{
    dev->last_error = code;
    snprintf(dev->reason, sizeof dev->reason, "Error occurred when %s, reason: %s (ERR=%X)", operation,
             message.empty() ? "--" : message.c_str(), unsigned(code));
}

// A failure the system reported, with its Windows code.
void record_system_failure(blkdev *dev, const char *operation, DWORD code)
{
    dev->reason[0] = '\0';
    dev->last_error = 0;
    if (code != 0)
        record_text(dev, operation, win32_error_message(code), uint32_t(code));
}

// A failure known only by its errno (the device layer's own, or a seam's).
void record_errno_failure(blkdev *dev, const char *operation, int code)
{
    dev->reason[0] = '\0';
    dev->last_error = uint32_t(code);
    if (code == 0)
        return;
    // The C runtime names codes it does not know "Unknown error".
    const char *message = strerror(code);
    const bool known = message && strncmp(message, "Unknown error", 13) != 0;
    record_text(dev, operation, known ? message : "", uint32_t(code));
}

// Right after a raw transfer failed: the system's code when the system
// refused, else the errno a seam set.
void record_failure(blkdev *dev, const char *operation)
{
    if (system_code != 0)
        record_system_failure(dev, operation, system_code);
    else
        record_errno_failure(dev, operation, errno);
}

void record_lock_failure(blkdev *dev, const volume_lock_failure &failure)
{
    const std::string text = volume_lock_reason(failure, win32_error_message(failure.code));
    dev->last_error = uint32_t(failure.code);
    snprintf(dev->reason, sizeof dev->reason, "%s", text.c_str());
}

// One sector of the drive, through a buffer aligned for unbuffered
// transfers (the callers' sectors are not).
struct sector_buffer {
    uint8_t *data = static_cast<uint8_t *>(fs_buffer_alloc(BLKDEV_BUFFER_ALIGN));
    ~sector_buffer() { fs_buffer_free(data); }
};

// Positions are 64-bit byte offsets; one beyond what the system can seek to
// fails as a positioning error.
bool position_valid(blkdev *dev, uint64_t pos)
{
    if (pos <= uint64_t(INT64_MAX))
        return true;
    record_errno_failure(dev, "seek file", EINVAL);
    return false;
}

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
    sector_buffer probe;
    if (!probe.data)
        return false;
    OVERLAPPED at = at_position(0);
    DWORD got = 0;
    return ReadFile(h, probe.data, BLKDEV_SECTOR_SIZE, &got, &at) || GetLastError() != ERROR_INVALID_PARAMETER;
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

// The descriptor that carries h; h is closed when none can be had. The
// runtime takes only handles of a known type (Wine's raw disks are not).
int descriptor_of(HANDLE h, bool read_only, DWORD *code)
{
    errno = 0;
    const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(h), read_only ? _O_RDONLY : 0);
    if (fd < 0) {
        *code = errno == EMFILE ? ERROR_TOO_MANY_OPEN_FILES : ERROR_NOT_SUPPORTED;
        CloseHandle(h);
    }
    return fd;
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

// Opens path into dev->handle and the table; false with the reason set.
// A disk opened for writing is opened only once every volume on it is
// locked and dismounted.
bool open_device_at(blkdev *dev, const char *path, bool read_only)
{
    const std::wstring wide = win32_wide(path);
    if (wide.empty()) {
        // Not UTF-8: opening some other name would be worse than nothing.
        record_system_failure(dev, "open device", ERROR_INVALID_NAME);
        return false;
    }
    open_device device;
    device.disk = volume_lock_is_device_path(path);
    DWORD code = 0;
    int fd = -1;
    auto open_disk_step = [&](unsigned long *step_code) {
        HANDLE h = open_handle(wide, read_only, device.disk, &code);
        if (h != INVALID_HANDLE_VALUE)
            fd = descriptor_of(h, read_only, &code);
        *step_code = code;
        return fd >= 0;
    };
    if (device.disk && !read_only) {
        if (!disk_number_at(wide, &device.disk_number, &code)) {
            record_system_failure(dev, "open device", code);
            return false;
        }
        volume_lock_failure failure;
        if (!disk_release_volumes(device.disk_number, open_disk_step, &device.volumes, &failure)) {
            record_lock_failure(dev, failure);
            return false;
        }
    } else {
        unsigned long ignored = 0;
        if (!open_disk_step(&ignored)) {
            record_system_failure(dev, "open device", code);
            return false;
        }
        // A disk read without being written keeps its volumes mounted; its
        // number still names it for the first sectors kept in memory.
        if (device.disk && !disk_number_of(handle_of(fd), &device.disk_number, &code)) {
            _close(fd);
            record_system_failure(dev, "open device", code);
            return false;
        }
    }
    dev->handle = fd;
    std::lock_guard<std::mutex> guard(open_devices_lock);
    open_devices[fd] = std::move(device);
    return true;
}

// Marks a write made since the last flush, before and after each write, so
// that a flush running meanwhile on another thread cannot hide it.
void note_write(blkdev *dev) { __atomic_store_n(&dev->unflushed, true, __ATOMIC_SEQ_CST); }

// Closes the disk first, then lets its volumes go: the system may mount
// them only once nothing of ours writes to the disk any more.
void close_handle(blkdev *dev)
{
    open_device device;
    {
        std::lock_guard<std::mutex> guard(open_devices_lock);
        auto it = open_devices.find(dev->handle);
        if (it != open_devices.end()) {
            device = std::move(it->second);
            open_devices.erase(it);
        }
    }
    _close(dev->handle);
    disk_release_give_back(&device.volumes);
    dev->handle = -1;
    dev->read_only = false;
    dev->unflushed = false;
    dev->start_sector = 0;
    dev->sector_count = 0;
}

bool device_is_disk(const blkdev *dev, uint32_t *number)
{
    std::lock_guard<std::mutex> guard(open_devices_lock);
    auto it = open_devices.find(dev->handle);
    if (it == open_devices.end() || !it->second.disk)
        return false;
    if (number)
        *number = it->second.disk_number;
    return true;
}

} // namespace

void blkdev_set_seam(blkdev_seam *seam) { active_seam = seam; }

bool blkdev_drive_read(blkdev *dev, uint64_t drive_pos, uint8_t *sector)
{
    sector_buffer buf;
    if (!buf.data || !position_valid(dev, drive_pos))
        return false;
    const ssize_t n = raw_read(dev->handle, buf.data, BLKDEV_SECTOR_SIZE, drive_pos);
    if (n != ssize_t(BLKDEV_SECTOR_SIZE)) {
        if (n < 0)
            record_failure(dev, "read device");
        return false;
    }
    memcpy(sector, buf.data, BLKDEV_SECTOR_SIZE);
    return true;
}

bool blkdev_drive_write(blkdev *dev, uint64_t drive_pos, const uint8_t *sector, int attempts)
{
    sector_buffer buf;
    if (!buf.data || !position_valid(dev, drive_pos))
        return false;
    memcpy(buf.data, sector, BLKDEV_SECTOR_SIZE);
    for (int attempt = 0; attempt < attempts; attempt++) {
        if (attempt > 0)
            pause_ms(RETRY_PAUSE_MS);
        note_write(dev);
        const ssize_t n = raw_write(dev->handle, buf.data, BLKDEV_SECTOR_SIZE, drive_pos);
        note_write(dev);
        if (n == ssize_t(BLKDEV_SECTOR_SIZE))
            return true;
        if (n < 0)
            record_failure(dev, "write device");
    }
    return false;
}

sector0_key blkdev_drive_key(const blkdev *dev)
{
    uint32_t number = 0;
    if (device_is_disk(dev, &number))
        return {uint64_t(number), 0};
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(handle_of(dev->handle), &info))
        return {};
    return {uint64_t(info.dwVolumeSerialNumber), uint64_t(info.nFileIndexHigh) << 32 | info.nFileIndexLow};
}

// Repeats a positioned transfer until it is complete, interrupted only by
// an error or the end of the file; a partial count is still reported.
template <typename Buffer, typename Transfer>
ssize_t transfer_all(int fd, Buffer *buf, size_t len, uint64_t pos, Transfer transfer)
{
    system_code = 0;
    HANDLE h = handle_of(fd);
    if (h == INVALID_HANDLE_VALUE)
        return fail_system(ERROR_INVALID_HANDLE);
    size_t done = 0;
    while (done < len) {
        const DWORD want = DWORD(len - done < TRANSFER_CHUNK ? len - done : TRANSFER_CHUNK);
        OVERLAPPED at = at_position(pos + done);
        DWORD moved = 0;
        if (!transfer(h, buf + done, want, &moved, &at)) {
            const DWORD code = GetLastError();
            if (code == ERROR_HANDLE_EOF)
                break;
            if (done)
                return ssize_t(done);
            return fail_system(code);
        }
        if (moved == 0)
            break;
        done += moved;
    }
    return ssize_t(done);
}

ssize_t blkdev_sys_read(int fd, void *buf, size_t len, uint64_t pos)
{
    return transfer_all(fd, static_cast<uint8_t *>(buf), len, pos,
                        [](HANDLE h, uint8_t *p, DWORD n, DWORD *moved, OVERLAPPED *at) {
                            return ReadFile(h, p, n, moved, at);
                        });
}

ssize_t blkdev_sys_write(int fd, const void *buf, size_t len, uint64_t pos)
{
    return transfer_all(fd, static_cast<const uint8_t *>(buf), len, pos,
                        [](HANDLE h, const uint8_t *p, DWORD n, DWORD *moved, OVERLAPPED *at) {
                            return WriteFile(h, p, n, moved, at);
                        });
}

int blkdev_sys_flush(int fd)
{
    system_code = 0;
    HANDLE h = handle_of(fd);
    if (h == INVALID_HANDLE_VALUE)
        return fail_system(ERROR_INVALID_HANDLE);
    return FlushFileBuffers(h) ? 0 : fail_system(GetLastError());
}

void blkdev_init(blkdev *dev)
{
    dev->handle = -1;
    dev->start_sector = 0;
    dev->sector_count = 0;
    memset(dev->saved_sector0, 0, sizeof dev->saved_sector0);
    dev->sector0_blanked = false;
    dev->read_only = false;
    dev->unflushed = false;
    dev->last_error = 0;
    memset(dev->reason, 0, sizeof dev->reason);
}

bool blkdev_is_open(const blkdev *dev) { return dev->handle >= 0; }

uint32_t blkdev_io_unit() { return 4096; }

const char *blkdev_reason(const blkdev *dev) { return dev->reason; }

uint32_t blkdev_tick_ms() { return uint32_t(GetTickCount64()); }

// A size the system does not give is a failure with its reason, not a
// guess: the open then refuses the device.
uint64_t blkdev_size(blkdev *dev)
{
    if (!blkdev_is_open(dev))
        return 0;
    HANDLE h = handle_of(dev->handle);
    if (device_is_disk(dev, nullptr)) {
        GET_LENGTH_INFORMATION length{};
        DWORD got = 0;
        if (DeviceIoControl(h, IOCTL_DISK_GET_LENGTH_INFO, nullptr, 0, &length, sizeof length, &got, nullptr))
            return uint64_t(length.Length.QuadPart);
    } else {
        LARGE_INTEGER size{};
        if (GetFileSizeEx(h, &size))
            return uint64_t(size.QuadPart);
    }
    record_system_failure(dev, "size device", GetLastError());
    return 0;
}

bool blkdev_open(blkdev *dev, const char *path, uint32_t start_sector, uint32_t sector_count, bool read_only)
{
    if (blkdev_is_open(dev))
        blkdev_close(dev);
    dev->reason[0] = '\0';
    dev->last_error = 0;
    if (!path) {
        record_errno_failure(dev, "open device", EINVAL);
        return false;
    }
    if (!open_device_at(dev, path, read_only))
        return false;
    dev->read_only = read_only;
    uint64_t size = blkdev_size(dev);
    uint32_t total = uint32_t(size / BLKDEV_SECTOR_SIZE);
    if (size == 0 || total <= start_sector) {
        close_handle(dev);
        return false;
    }
    dev->start_sector = start_sector;
    dev->sector_count = sector_count < total - start_sector ? sector_count : total - start_sector;
    if (read_only || start_sector == 0)
        return true;

    // A card volume after sector 0: the drive's first sector holds zeros
    // while we hold the drive for writing.
    if (!first_sector_take(dev)) {
        close_handle(dev);
        return false;
    }
    return true;
}

bool blkdev_close(blkdev *dev)
{
    if (!blkdev_is_open(dev))
        return true;
    bool ok = first_sector_give_back(dev);
    if (!blkdev_flush(dev))
        ok = false;
    close_handle(dev);
    return ok;
}

uint32_t blkdev_read(blkdev *dev, uint64_t offset, void *buffer, uint32_t length)
{
    uint64_t pos = uint64_t(dev->start_sector) * BLKDEV_SECTOR_SIZE + offset;
    if (!position_valid(dev, pos))
        return 0;
    ssize_t n = raw_read(dev->handle, buffer, length, pos);
    if (n < 0) {
        record_failure(dev, "read device");
        return 0;
    }
    return uint32_t(n);
}

uint32_t blkdev_write(blkdev *dev, uint64_t offset, const void *buffer, uint32_t length)
{
    uint64_t pos = uint64_t(dev->start_sector) * BLKDEV_SECTOR_SIZE + offset;
    for (int attempt = 0; attempt < BLKDEV_WRITE_ATTEMPTS; attempt++) {
        if (position_valid(dev, pos)) {
            note_write(dev); // a failed write may have moved some bytes too
            ssize_t n = raw_write(dev->handle, buffer, length, pos);
            note_write(dev);
            if (n > 0) {
                dev->reason[0] = '\0';
                dev->last_error = 0;
                return uint32_t(n);
            }
            if (n < 0)
                record_failure(dev, "write device");
        }
        pause_ms(RETRY_PAUSE_MS);
    }
    return 0;
}

bool blkdev_flush(blkdev *dev)
{
    // Nothing written since the last flush, or a handle that cannot write:
    // there is nothing to make durable. FlushFileBuffers refuses a handle
    // opened for reading, and costs a card a cache flush otherwise.
    if (dev->read_only || !__atomic_load_n(&dev->unflushed, __ATOMIC_SEQ_CST))
        return true;
    // Cleared before the flush: a write of another thread that ends after
    // this point sets it again, one that ended before is covered.
    __atomic_store_n(&dev->unflushed, false, __ATOMIC_SEQ_CST);
    // A device that cannot flush refuses with EINVAL: nothing is pending.
    if (raw_flush(dev->handle) == 0 || errno == EINVAL)
        return true;
    note_write(dev); // still not durable
    record_failure(dev, "flush device");
    return false;
}
