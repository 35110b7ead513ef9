// The start of an install, shared by the install of one card
// (install_firmware_retrying) and the batch (install_batch): the look at
// the device path. Internal to the installer.
#pragma once
#include "installer/cards/card.h"

#include <cstddef>
#include <string>

// Made in an install's first attempt (attempt 1) and no later: when nothing
// is at the device path (device_path_problem), the attempt fails at once
// with DEVICE, told to check as NO_SUCH_DEVICE (which no pause can change,
// so no other attempt follows), with the line naming the path as its reason
// text and its diagnostics; nothing else is touched. FS_SUCCESS when the
// attempt goes on. A card there at the start and gone in a later attempt
// stays the device layer's CARD_GONE.
fs_result install_device_missing(int attempt, const std::string &device_path, char *error_text,
                                 size_t error_capacity, InstallCheck *check);
