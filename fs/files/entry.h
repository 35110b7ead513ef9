// Constants of the directory-slot format, named once for the file layer.
// Internal.
#pragma once

#include <cstddef>
#include <cstdint>

#include "fs/fs.h"

// Attribute byte (offset 11 of every slot).
constexpr uint8_t ATTR_READONLY = 0x01;
constexpr uint8_t ATTR_HIDDEN = 0x02;
constexpr uint8_t ATTR_SYSTEM = 0x04;
constexpr uint8_t ATTR_VOLUME_LABEL = 0x08;
constexpr uint8_t ATTR_DIRECTORY = 0x10;
constexpr uint8_t ATTR_ARCHIVE = 0x20;
// The four low bits together mark a long-name slot; no real entry has them all.
constexpr uint8_t ATTR_LONG_NAME = 0x0F;
// An entry that owns groups but carries no file (pre-formatted cards).
constexpr uint8_t ATTR_PLACEHOLDER = 0x3F;

// Slots.
constexpr size_t SLOT_SIZE = 32;
constexpr size_t SLOT_ATTR_OFFSET = 11;
constexpr uint8_t SLOT_FREE = 0xE5; // byte 0 of a deleted slot
constexpr uint8_t SLOT_END = 0x00;  // byte 0 of the slot that ends a directory

// Short-name field: 8 bytes of base and 3 of extension, space filled.
constexpr size_t SHORT_NAME_BASE_LEN = 8;
constexpr size_t SHORT_NAME_EXT_LEN = 3;
constexpr size_t SHORT_NAME_FIELD_LEN = SHORT_NAME_BASE_LEN + SHORT_NAME_EXT_LEN;
// Short-name text "BASE.EXT": at most 12 characters and a NUL.
constexpr size_t SHORT_NAME_TEXT_SIZE = 13;

// Long names.
constexpr size_t NAME_MAX_CHARS = FS_NAME_MAX_UNITS;
constexpr size_t NAME_UTF16_SIZE = NAME_MAX_CHARS + 1; // units, with the terminating 0
// Bytes of a long name as UTF-8, with its NUL: what fs_dirent holds.
constexpr size_t NAME_UTF8_SIZE = FS_LONG_NAME_SIZE;
static_assert(NAME_UTF8_SIZE >= NAME_MAX_CHARS * 3 + 1, "90 units of up to three bytes each");
constexpr size_t LFN_CHARS_PER_SLOT = 13;
constexpr uint8_t LFN_ORDINAL_LAST = 0x40; // ordinal bit of the slot holding the name's end
// Largest entry set a caller accepts; 90 characters need exactly this many.
constexpr uint32_t ENTRY_SET_MAX_SLOTS = 8;
