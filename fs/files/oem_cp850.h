// The OEM code page of short names. A short entry's name field holds bytes,
// and for bytes 0x80..0xFF their meaning is the code page the writer used;
// code page 850 is what mtools and Western European systems write by
// default, so that is how such bytes are shown. Internal.
#pragma once

#include <cstdint>

// The character a short-name byte stands for, as a UTF-16 unit (every
// character of the code page lies in the Basic Multilingual Plane): bytes
// below 0x80 are ASCII and stay as they are.
uint16_t name_oem_unit(uint8_t byte);
