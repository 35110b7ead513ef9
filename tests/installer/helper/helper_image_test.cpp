// The install's image on the helper's stream, as both ends copy it: the
// length limit, and the copy loop's pieces, its stop at the source's end and
// at a refusing sink, and where it leaves the stream for the next request.
#include "installer/cards/card.h"
#include "installer/helper/helper_image.h"
#include "installer/helper/helper_protocol.h"
#include "support/image.h"

#include <gtest/gtest.h>

#include <memory>
#include <ostream>
#include <string>
#include <vector>

namespace {

TEST(HelperImageLength, UpToTheLargestFileOnTheCard)
{
    EXPECT_TRUE(helper_image_length_fits(0));
    EXPECT_TRUE(helper_image_length_fits(HELPER_IMAGE_MAX));
    EXPECT_EQ(HELPER_IMAGE_MAX, 0xFFFFFFFFu);
    EXPECT_FALSE(helper_image_length_fits(HELPER_IMAGE_MAX + 1));
    EXPECT_FALSE(helper_image_length_fits(UINT64_MAX));
}

constexpr size_t CHUNK = FIRMWARE_COPY_CHUNK;

struct CopyCase {
    const char *what;
    size_t stream;       // bytes in the source stream
    uint64_t length;     // bytes asked for
    int refused_piece;   // the piece (0-based) the sink refuses; -1 none
    HelperImageCopy result;
    std::vector<size_t> pieces; // the pieces the sink was handed
};
void PrintTo(const CopyCase &c, std::ostream *os) { *os << c.what; }

class HelperImageCopying : public ::testing::TestWithParam<CopyCase> {};

// The sink gets the stream's bytes in order, in pieces of at most the copy
// chunk; the stream is left right after the last byte read, so that what
// follows the image is read as the next request.
TEST_P(HelperImageCopying, HandsOnThePiecesAndStopsWhereItSays)
{
    const CopyCase &c = GetParam();
    const std::vector<uint8_t> bytes = pattern_bytes(c.stream, 7);
    std::unique_ptr<FILE, int (*)(FILE *)> from(tmpfile(), fclose);
    ASSERT_TRUE(from);
    if (!bytes.empty()) {
        ASSERT_EQ(fwrite(bytes.data(), 1, bytes.size(), from.get()), bytes.size());
    }
    rewind(from.get());

    std::vector<size_t> pieces;
    std::vector<uint8_t> taken;
    const HelperImageCopy result =
        helper_copy_image(from.get(), c.length, [&](const char *piece, size_t length) {
            pieces.push_back(length);
            if (int(pieces.size()) - 1 == c.refused_piece)
                return false;
            taken.insert(taken.end(), piece, piece + length);
            return true;
        });
    EXPECT_EQ(result, c.result);
    EXPECT_EQ(pieces, c.pieces);
    EXPECT_TRUE(std::equal(taken.begin(), taken.end(), bytes.begin())) << "bytes out of order";
    size_t read = 0;
    for (size_t piece : pieces)
        read += piece;
    EXPECT_EQ(size_t(ftell(from.get())), read) << "the copy read past what it handed on";
}

INSTANTIATE_TEST_SUITE_P(
    Table, HelperImageCopying,
    ::testing::Values(
        CopyCase{"Empty", 10, 0, -1, HelperImageCopy::WHOLE, {}},
        CopyCase{"OnePiece", 100, 100, -1, HelperImageCopy::WHOLE, {100}},
        CopyCase{"ExactlyOneChunk", CHUNK, CHUNK, -1, HelperImageCopy::WHOLE, {CHUNK}},
        CopyCase{"ChunksAndARest", 2 * CHUNK + 5, 2 * CHUNK + 5, -1, HelperImageCopy::WHOLE, {CHUNK, CHUNK, 5}},
        CopyCase{"MoreFollowsTheImage", 2 * CHUNK, CHUNK + 3, -1, HelperImageCopy::WHOLE, {CHUNK, 3}},
        CopyCase{"SourceEndsInAPiece", CHUNK + 9, 2 * CHUNK, -1, HelperImageCopy::SOURCE_ENDED, {CHUNK, 9}},
        CopyCase{"SourceEndsAtAChunk", CHUNK, CHUNK + 1, -1, HelperImageCopy::SOURCE_ENDED, {CHUNK}},
        CopyCase{"SourceEmpty", 0, 1, -1, HelperImageCopy::SOURCE_ENDED, {}},
        CopyCase{"SinkRefusesTheFirst", 3 * CHUNK, 3 * CHUNK, 0, HelperImageCopy::SINK_REFUSED, {CHUNK}},
        CopyCase{"SinkRefusesTheLast", 3 * CHUNK, 2 * CHUNK + 1, 2, HelperImageCopy::SINK_REFUSED,
                 {CHUNK, CHUNK, 1}}),
    [](const ::testing::TestParamInfo<CopyCase> &info) { return std::string(info.param.what); });

// Without a sink the bytes are dropped: the stream is read to the image's
// end and no further.
TEST(HelperImageCopy, WithoutASinkDropsTheBytes)
{
    std::unique_ptr<FILE, int (*)(FILE *)> from(tmpfile(), fclose);
    ASSERT_TRUE(from);
    const std::string stream = std::string(CHUNK + 4, 'x') + "list\n";
    ASSERT_EQ(fwrite(stream.data(), 1, stream.size(), from.get()), stream.size());
    rewind(from.get());
    EXPECT_EQ(helper_copy_image(from.get(), CHUNK + 4, nullptr), HelperImageCopy::WHOLE);
    std::string line;
    EXPECT_EQ(helper_read_line(from.get(), line), HelperLineRead::LINE);
    EXPECT_EQ(line, "list");
    EXPECT_EQ(helper_copy_image(from.get(), 1, nullptr), HelperImageCopy::SOURCE_ENDED);
}

} // namespace
