// The firmware image that follows an install request on the disk helper's
// stream (installer/helper/helper_protocol.h), as both ends handle it: the window
// copies the firmware file into the helper's input, the helper copies its
// input into a temporary file (or drops it), each with the same loop and the
// same limit. Platform-free.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>

// True when an image of length bytes can follow an install request: no
// longer than HELPER_IMAGE_MAX, the largest file the card holds.
bool helper_image_length_fits(uint64_t length);

// Takes the next piece of the image; false stops the copy.
using HelperImageSink = std::function<bool(const char *bytes, size_t length)>;

enum class HelperImageCopy {
    WHOLE,        // length bytes read, every piece taken
    SOURCE_ENDED, // from ended or failed first: the pieces read were taken
    SINK_REFUSED, // to refused a piece: nothing more was read
};
// Reads length bytes from from in pieces of at most FIRMWARE_COPY_CHUNK and
// hands each to to; an empty to drops them.
HelperImageCopy helper_copy_image(FILE *from, uint64_t length, const HelperImageSink &to);
