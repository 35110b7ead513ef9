// The pieces of an install that a batch of cards shares with the install of
// one card: where an attempt's image bytes come from, one attempt onto a
// card from such a source, and the attempts with their settle pauses.
// Internal to the installer.
#pragma once
#include "installer/card.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>

#define XXH_INLINE_ALL
#include <xxhash.h>

// The host file's bytes as one attempt takes them, in order.
class ImageSource {
public:
    virtual ~ImageSource() = default;
    // Up to want bytes into buffer; 0 at the end of the file. False when the
    // host file could not be read.
    virtual bool take(void *buffer, size_t want, size_t *got) = 0;
    // No more is taken: a source reading ahead stops.
    virtual void stop() {}
    // The hash of the whole host file, once every byte has been taken.
    virtual XXH128_hash_t digest() = 0;
};

// The host file looked at and opened before anything touches the card, as
// install_firmware does: on success the open file and its length (*total).
// Otherwise null, with the attempt's failure reported (error text, the
// diagnostic lines, check) and its result in *failed.
FILE *open_host_image(const char *source_path, uint64_t *total, char *error_text, size_t error_capacity,
                      InstallCheck *check, fs_result *failed);

// One attempt of install_firmware, the host file opened afresh for it;
// its length goes to *opened_bytes (when given) once it is open.
fs_result install_from_host_file(const char *device_path, bool second_image, const char *source_path,
                                 char *error_text, size_t error_capacity, const InstallProgress &progress,
                                 bool *in_place, InstallCheck *check, uint64_t *opened_bytes);

// One attempt of install_firmware after the host file is open: total bytes
// from source onto the card as the main or the second image. source_path
// only names the host file in the diagnostics.
fs_result install_image(const char *device_path, bool second_image, const char *source_path, uint64_t total,
                        ImageSource &source, char *error_text, size_t error_capacity, const InstallProgress &progress,
                        bool *in_place, InstallCheck *check);

// Up to INSTALL_ATTEMPTS calls of once, each told to told.attempt and
// followed by the settle pause, as install_firmware_retrying makes them.
// once writes its reason text (INSTALL_ERROR_TEXT_CAP) and fills told.
using InstallAttemptOnce = std::function<fs_result(int attempt, char *reason, size_t capacity)>;
fs_result install_attempts(const InstallAttemptOnce &once, unsigned pause_ms, InstallCheck &told,
                           std::string &error_text);
