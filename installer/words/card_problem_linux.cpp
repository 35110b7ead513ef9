// The device layer's codes on Linux: errno, whoever gave it.
#include "installer/words/card_problem.h"

#include <cerrno>

DeviceCondition device_condition(uint32_t code, bool)
{
    switch (int(code)) {
    case 0:
        return DeviceCondition::NONE;
    case EROFS: // a locked card: the reader's block device is read-only
        return DeviceCondition::WRITE_PROTECTED;
    case EACCES:
    case EPERM:
        return DeviceCondition::NO_RIGHTS;
    case ENOENT:
    case ENXIO:
    case ENODEV:
        return DeviceCondition::GONE;
    case ENOMEDIUM: // the reader stays, the card is out
        return DeviceCondition::NOT_READY;
    case EBUSY:
    case ETXTBSY:
        return DeviceCondition::BUSY;
    default:
        return DeviceCondition::OTHER;
    }
}

const char *platform_name() { return "Linux"; }
