// The pieces of an install that a batch of cards shares with the install of
// one card: where an attempt's image bytes come from, one attempt onto a
// card from such a source, and the attempts with their settle pauses.
// Internal to the installer.
#pragma once
#include "installer/cards/card.h"
#include "installer/cards/firmware_identity.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

// How taking the next bytes of the image went.
enum class SourceTake : uint8_t {
    OK,
    CHANGED, // the chosen file changed: these would not be its bytes
    FAILED,  // the host file could not be read, or no memory for it
};

// The chosen file's bytes as one attempt takes them, in order, each of
// them the identity's.
class ImageSource {
public:
    virtual ~ImageSource() = default;
    // Up to want bytes into buffer; *got 0 at the end of the image.
    virtual SourceTake take(void *buffer, size_t want, size_t *got) = 0;
};

// The host file looked at and its identity opened before anything touches
// the card, as every install does. Otherwise null, with the failure
// reported (error text, the diagnostic lines, check) and its result in
// *failed.
std::shared_ptr<FirmwareIdentity> open_host_image(const char *source_path, char *error_text, size_t error_capacity,
                                                  InstallCheck *check, fs_result *failed);

// One attempt onto the card from the chosen file's identity, read on its
// own (one piece ahead, on a thread of its own).
fs_result install_from_identity(const char *device_path, bool second_image, const char *source_path,
                                const std::shared_ptr<FirmwareIdentity> &identity, char *error_text,
                                size_t error_capacity, const InstallProgress &progress, bool *in_place,
                                InstallCheck *check);

// One attempt of install_firmware from source: the identity's bytes onto
// the card as the main or the second image. source_path only names the
// host file in the diagnostics.
fs_result install_image(const char *device_path, bool second_image, const char *source_path,
                        FirmwareIdentity &identity, ImageSource &source, char *error_text,
                        size_t error_capacity, const InstallProgress &progress, bool *in_place, InstallCheck *check);

// Up to INSTALL_ATTEMPTS calls of once, each told to told.attempt and
// followed by the settle pause, as install_firmware_retrying makes them.
// once writes its reason text (INSTALL_ERROR_TEXT_CAP) and fills told.
// told.stop ends the attempts and cuts a pause short.
using InstallAttemptOnce = std::function<fs_result(int attempt, char *reason, size_t capacity)>;
fs_result install_attempts(const InstallAttemptOnce &once, unsigned pause_ms, InstallCheck &told,
                           std::string &error_text);
