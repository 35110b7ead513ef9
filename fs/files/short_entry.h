// The 32-byte short entry: its 8.3 name field, the hashed short names this
// system gives every entry it names, the long-name checksum over that field,
// and the fields other code reads and updates. Internal.
//
// Layout (little-endian): 0..10 name field, 11 attributes, 12 case flags,
// 13 zero, 14..17 creation time and date, 18..19 last access date, 20..21
// first cluster high half, 22..25 write time and date, 26..27 first cluster
// low half, 28..31 size in bytes. A timestamp is the FAT date in its high 16
// bits and the FAT time in its low 16, so it lands on the card as time then
// date.
#pragma once

#include <cstddef>
#include <cstdint>

#include "fs/files/entry.h"

// Case flags in byte 12, as Windows, Linux and mtools write them for an 8.3
// name that is all lower case in its base or its extension and so needs no
// long-name slots: the field holds capitals, and the entry shows that part
// in lower case. Entries made here carry 0.
constexpr uint8_t SHORT_CASE_LOWER_BASE = 0x08;
constexpr uint8_t SHORT_CASE_LOWER_EXT = 0x10;

// The checksum every long-name slot of a set carries of its short-name
// field: rotate right by one bit, add the next byte, over the 11 bytes.
uint8_t lfn_checksum(const uint8_t *name_field);

// The short name of a long name: the murmur3_32 hash (seed 0) of its UTF-8
// bytes as eight upper-case hex digits, a dot, and their jenkins_oaat hash
// modulo 1000 as three decimal digits, e.g. "abc" -> "B3DD93FA.403". Writes
// 12 characters and a NUL into out. Hashing instead of the usual "~1" tails
// keeps names stable without scanning the directory; collisions are not
// detected.
void short_name_hash(char *out, const char *name8);

// Packs 8.3 text into the 11-byte field: base before the last dot cut to 8
// bytes, extension after it cut to 3, both space filled. No case change and
// no character replacement. A null text gives 11 spaces.
void short_name_pack(uint8_t *name_field, const char *text);

// The field as text into out (13 bytes): base without its trailing spaces,
// then a dot and the extension only when the extension is not blank. No case
// change; a first byte 0x05 is not translated. Returns out.
char *short_name_text(char *out, const uint8_t *name_field);

// The name a short entry without long-name slots shows, as UTF-16 units into
// out (SHORT_NAME_TEXT_SIZE units, 0-terminated): short_name_text of its
// field with the bytes 0x80..0xFF read in the OEM code page (850), and the
// base and the extension in lower case as its case flags say. Returns out.
uint16_t *short_entry_shown_name(uint16_t *out, const uint8_t *slot);

// Fills the name field of slot n-1 of a slot buffer with spaces and clears
// its case flags, so that entry_set_build gives that entry a fresh hashed
// name, which flags left from an old 8.3 name would show in lower case.
// Does nothing for n 0.
void short_name_blank(uint8_t *slots, uint32_t n);

// Makes a complete short entry in slot: the name field blank for a null
// name, the name's bytes as they are (at most 11) for a volume label, else
// short_name_pack(name); the given attributes; creation, write and last
// access from the timestamp; first cluster 0 and size 0.
void short_entry_init(uint8_t *slot, const char *name, uint8_t attributes, uint32_t timestamp);

uint8_t short_entry_attr(const uint8_t *slot);
// (high << 16) | low; 0 means the entry owns no clusters.
uint32_t short_entry_first_cluster(const uint8_t *slot);
void short_entry_set_first_cluster(uint8_t *slot, uint32_t cluster);
void short_entry_set_created(uint8_t *slot, uint32_t timestamp);
void short_entry_set_written(uint8_t *slot, uint32_t timestamp);
// Only the date half of the timestamp is stored.
void short_entry_set_accessed(uint8_t *slot, uint32_t timestamp);
uint32_t short_entry_size(const uint8_t *slot);
void short_entry_set_size(uint8_t *slot, uint32_t size);
