#include "installer/helper/helper_image.h"

#include "installer/cards/card.h"
#include "installer/helper/helper_protocol.h"

#include <memory>

bool helper_image_length_fits(uint64_t length)
{
    return length <= HELPER_IMAGE_MAX;
}

HelperImageCopy helper_copy_image(FILE *from, uint64_t length, const HelperImageSink &to)
{
    // No larger than the image: most are far shorter than a piece, and an
    // empty one needs none.
    const size_t piece_size = length < FIRMWARE_COPY_CHUNK ? size_t(length) : FIRMWARE_COPY_CHUNK;
    std::unique_ptr<char[]> piece(new char[piece_size]);
    uint64_t copied = 0;
    while (copied < length) {
        const size_t want = length - copied < piece_size ? size_t(length - copied) : piece_size;
        const size_t got = fread(piece.get(), 1, want, from);
        if (got > 0 && to && !to(piece.get(), got))
            return HelperImageCopy::SINK_REFUSED;
        copied += got;
        // A short read is the end of the stream or a read error: either way
        // the rest will not come.
        if (got < want)
            return HelperImageCopy::SOURCE_ENDED;
    }
    return HelperImageCopy::WHOLE;
}
