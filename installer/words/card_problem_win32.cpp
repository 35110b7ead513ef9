// The device layer's codes on Windows: the system's error codes, or the C
// library's errno for the few failures the device layer finds itself.
#include "installer/words/card_problem.h"

#include <cerrno>
#include <windows.h>

DeviceCondition device_condition(uint32_t code, bool system)
{
    if (code == 0)
        return DeviceCondition::NONE;
    // The two sources number their errors differently, so the flag must be right: 5 is
    // ERROR_ACCESS_DENIED from the system but EIO from errno, which gives OTHER here.
    if (!system) {
        if (code == EROFS)
            return DeviceCondition::WRITE_PROTECTED;
        if (code == EACCES || code == EPERM)
            return DeviceCondition::NO_RIGHTS;
        if (code == ENOENT || code == ENODEV)
            return DeviceCondition::GONE;
        if (code == EBUSY)
            return DeviceCondition::BUSY;
        return DeviceCondition::OTHER;
    }
    switch (code) {
    case ERROR_WRITE_PROTECT:
        return DeviceCondition::WRITE_PROTECTED;
    case ERROR_ACCESS_DENIED:
        return DeviceCondition::NO_RIGHTS;
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_DEV_NOT_EXIST:
    case ERROR_DEVICE_NOT_CONNECTED:
        return DeviceCondition::GONE;
    case ERROR_NOT_READY:
    case ERROR_NO_MEDIA_IN_DRIVE:
    // A swapped medium counts as not ready, which card_problem_waiting_helps allows another
    // attempt for.
    case ERROR_MEDIA_CHANGED:
        return DeviceCondition::NOT_READY;
    // Another program holds the disk or a part of it.
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
    case ERROR_BUSY:
        return DeviceCondition::BUSY;
    // Becomes DEVICE_FAILED for an FS_DEVICE result, so an unlisted code still counts as a
    // failure.
    default:
        return DeviceCondition::OTHER;
    }
}

const char *platform_name() { return "Windows"; }
