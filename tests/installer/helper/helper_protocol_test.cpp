// The helper protocol's codec: texts, numbers, requests and answers as
// lines, each a table of what a line is and what it decodes to, and of the
// lines that must be rejected, with the reading of lines from a stream.
#include "installer/helper/helper_protocol.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <ostream>

namespace {

// Turns arbitrary bytes into printable ASCII for failure messages, where a raw line end, NUL or
// broken UTF-8 would garble the report. The backslash is escaped as well, so a literal "\x0A" in a
// text prints as "\x5Cx0A" and cannot be taken for a line end.
std::string escaped(const std::string &bytes)
{
    std::string out;
    // Read as unsigned char because plain char may be signed: 0xC3 would then reach the format as
    // a negative int and print as FFFFFFC3 instead of C3.
    for (unsigned char c : bytes) {
        if (c >= 0x20 && c < 0x7F && c != '\\') {
            out += char(c);
        } else {
            // An escape takes four characters and the terminator, as in "\xC3", so five of the
            // eight bytes are used.
            char hex[8];
            snprintf(hex, sizeof hex, "\\x%02X", c);
            out += hex;
        }
    }
    // The cut counts escaped characters and may fall inside an escape, which does no harm in a
    // message. It keeps the table lines of HELPER_LINE_MAX bytes from flooding the output: what is
    // printed is at most 63 characters.
    return out.size() > 60 ? out.substr(0, 60) + "..." : out;
}

// ---------------------------------------------------------------------------
// Texts
// ---------------------------------------------------------------------------

struct TextCase {
    // The raw text, which may hold any byte, NUL included.
    std::string bytes;
    // The one field that stands for these bytes; encoding must give exactly this and decoding must
    // lead back.
    std::string field;
};
// GoogleTest finds this by argument-dependent lookup, so it has to stay in the same namespace as
// TextCase. Without it a failing parameter would be printed as a dump of the object's memory.
void PrintTo(const TextCase &c, std::ostream *os) { *os << "\"" << escaped(c.bytes) << "\""; }

// Empty on purpose: TEST_P needs a fixture class that carries the parameter type, and there is
// nothing to set up.
class HelperText : public ::testing::TestWithParam<TextCase> {};

// Each row is checked in both directions, so an encoder and a decoder that share the same mistake
// still fail against the literal field.
TEST_P(HelperText, EncodesToItsOneFieldAndBack)
{
    const TextCase &c = GetParam();
    EXPECT_EQ(helper_encode_text(c.bytes), c.field);
    // Starts with other content so that a decoder that appends, or that returns true without
    // writing, is caught. The row with the empty text depends on it: an empty start would pass
    // unnoticed.
    std::string decoded = "junk";
    ASSERT_TRUE(helper_decode_text(c.field, decoded));
    EXPECT_EQ(decoded, c.bytes);
}

// Printable ASCII other than the space and '%' stands for itself; other bytes become '%' and two
// upper-case digits. A text that looks like an escape survives because its '%' is escaped: "%41"
// goes out as "%2541" and comes back as "%41", not "A". The row starting with NUL gives its length
// of 4, as a plain literal would end at the NUL. Test names are built from the row's index, since
// the texts hold characters not allowed in names; a row inserted in the middle renumbers those
// after it.
INSTANTIATE_TEST_SUITE_P(
    Table, HelperText,
    ::testing::Values(TextCase{"", ""}, TextCase{"/dev/sdb", "/dev/sdb"},
                      TextCase{"/home/a b/card.img", "/home/a%20b/card.img"},
                      TextCase{"two\nlines\r\n", "two%0Alines%0D%0A"}, TextCase{"100%", "100%25"},
                      TextCase{"%41", "%2541"}, TextCase{"~!\"#$&'()*+,-./:;<=>?@[\\]^_`{|}", "~!\"#$&'()*+,-./:;<=>?@[\\]^_`{|}"},
                      TextCase{"Karte \xC3\xA4\xC3\xB6\xC3\xBC", "Karte%20%C3%A4%C3%B6%C3%BC"},
                      TextCase{std::string("\0\x01\x7F\xFF", 4), "%00%01%7F%FF"}, TextCase{"\t", "%09"},
                      TextCase{"  ", "%20%20"}),
    [](const ::testing::TestParamInfo<TextCase> &info) { return "Text" + std::to_string(info.index); });

// Every field that is not the one encoding of some bytes.
TEST(HelperTextDecode, RejectsEveryFieldThatIsNotAnExactEncoding)
{
    // The strict rules leave one field per text, so two different fields can't name the same
    // device. The row with the NUL needs its length of 3: without it the string would stop at "a",
    // which is a valid field. In "%%20" the first '%' is followed by "%2", which is not a pair of
    // digits.
    const std::string bad[] = {
        "%",       // escape without digits
        "a%4",     // one digit
        "%4G",     // not hexadecimal
        "%2a",     // lower case: one encoding per text
        "%41",     // 'A' needs no escape
        "%7E",     // '~' neither
        "a b",     // a raw space
        "a\nb",    // a raw line end
        "\x7F",    // DEL raw
        "\xC3\xA4", // raw bytes above 0x7E
        std::string("a\0b", 3),
        "%%20",
    };
    for (const std::string &field : bad) {
        // A failed decode must leave the caller's string as it was, even when the fault comes
        // late: in "a%4" the 'a' is good and must still not reach the output.
        std::string decoded = "untouched";
        EXPECT_FALSE(helper_decode_text(field, decoded)) << escaped(field);
        EXPECT_EQ(decoded, "untouched") << escaped(field);
    }
}

// One decoder serves all the numbers of the protocol, and the caller passes the largest value its
// field allows. Sign, blank, leading zero, hexadecimal prefix and exponent are refused, so that a
// number too has one spelling.
TEST(HelperNumber, DecimalDigitsWithinTheMessagesRangeOnly)
{
    // Most rows for bad spelling use a value that the limit would allow, such as "07" with a limit
    // of 10, so that the spelling must be what is refused. 18446744073709551616 is one above
    // UINT64_MAX and would wrap to 0 in plain 64-bit arithmetic, so the overflow has to be noticed
    // while the digits are being read.
    const struct Case {
        const char *field;
        // Inclusive: with a limit of 1, "1" is accepted and "2" is refused.
        uint64_t max;
        bool ok;
        // Read only for accepted fields; in the rejected rows it is filler.
        uint64_t value;
    } cases[] = {
        {"0", 1, true, 0},
        {"1", 1, true, 1},
        {"2", 1, false, 0},
        {"5", 3, false, 0},
        {"4294967295", 0xFFFFFFFFu, true, 0xFFFFFFFFu},
        {"4294967296", 0xFFFFFFFFu, false, 0},
        {"18446744073709551615", UINT64_MAX, true, UINT64_MAX},
        {"18446744073709551616", UINT64_MAX, false, 0},
        {"99999999999999999999999", UINT64_MAX, false, 0},
        {"", 10, false, 0},
        {"00", 10, false, 0},
        {"07", 10, false, 0},
        {"-1", 10, false, 0},
        {"+1", 10, false, 0},
        {" 1", 10, false, 0},
        {"1 ", 10, false, 0},
        {"0x1", 10, false, 0},
        {"1e3", 10000, false, 0},
    };
    for (const Case &c : cases) {
        // A value that no row expects, so a decoder that writes before it has finished checking
        // shows up in the comparison below.
        uint64_t value = 12345;
        EXPECT_EQ(helper_decode_number(c.field, c.max, value), c.ok) << "\"" << c.field << "\" max " << c.max;
        EXPECT_EQ(value, c.ok ? c.value : 12345u) << c.field;
    }
}

// ---------------------------------------------------------------------------
// Requests
// ---------------------------------------------------------------------------

bool operator==(const HelperRequest &a, const HelperRequest &b)
{
    // Field by field, so a field added to HelperRequest has to be added here too; otherwise the
    // round trip would not notice that the codec loses it.
    return a.command == b.command && a.device == b.device && a.second_image == b.second_image &&
           a.length == b.length && a.cards == b.cards && a.give_up_ms == b.give_up_ms && a.image_hash == b.image_hash;
}

// A request and its exact line, used in both directions.
struct RequestCase {
    HelperRequest request;
    std::string line;
};
void PrintTo(const RequestCase &c, std::ostream *os) { *os << "\"" << escaped(c.line) << "\""; }

// An image's hash as an install or a batch announces it.
const std::string IMAGE_HASH = "00ff00112233445566778899aabbccdd";
// Carries its leading space, so it can be appended as a line's last field and left out to get a
// line without one.
const std::string HASHED = " " + IMAGE_HASH;

// Builds a request with the remaining fields at their defaults. The give-up time is among them:
// the install rows expect that default to be INSTALL_GIVE_UP_MS.
HelperRequest request(HelperCommand command, const std::string &device = "", bool second = false,
                      uint64_t length = 0)
{
    HelperRequest r;
    r.command = command;
    r.device = device;
    r.second_image = second;
    r.length = length;
    // The other commands have no hash in their line. Setting one for them would break the round
    // trip, as the parsed request would come back without it.
    if (command == HelperCommand::INSTALL || command == HelperCommand::BATCH)
        r.image_hash = IMAGE_HASH;
    return r;
}
// The device stays empty because a batch's line names none; each of its cards follows in a "card"
// line of its own.
HelperRequest batch(bool second, uint64_t length, size_t cards)
{
    HelperRequest r = request(HelperCommand::BATCH, "", second, length);
    r.cards = cards;
    return r;
}
// Works on a copy, so it can wrap another builder directly inside a table.
HelperRequest giving_up(HelperRequest r, unsigned give_up_ms)
{
    r.give_up_ms = give_up_ms;
    return r;
}
// The give-up time the window sends unless told otherwise.
const std::string GIVE_UP = " " + std::to_string(INSTALL_GIVE_UP_MS);

class HelperRequestLine : public ::testing::TestWithParam<RequestCase> {};

// The whole request is compared, so fields that a command's line does not carry must come out of
// the parser at their defaults.
TEST_P(HelperRequestLine, EncodesToItsLineAndParsesBack)
{
    const RequestCase &c = GetParam();
    EXPECT_EQ(helper_encode_request(c.request), c.line);
    HelperRequest parsed;
    std::string reason;
    // Stops here on failure, with the parser's reason in the message, since comparing a request
    // that was not parsed would only add noise.
    ASSERT_EQ(helper_parse_request(c.line, parsed, reason), HelperRequestParse::OK) << reason;
    EXPECT_TRUE(parsed == c.request);
}

// The field order is device, image, length, give-up time and hash for an install, and image,
// length, number of cards, give-up time and hash for a batch. Some rows write the limits as plain
// numbers, 1000 and 3600000, so changing the constants breaks the test and makes a change of the
// protocol visible. A length of 0 and one of 4294967295 are both valid, as is a device whose field
// has exactly HELPER_DEVICE_FIELD_MAX characters.
INSTANTIATE_TEST_SUITE_P(
    Table, HelperRequestLine,
    ::testing::Values(
        RequestCase{request(HelperCommand::LIST), "list"}, RequestCase{request(HelperCommand::QUIT), "quit"},
        RequestCase{request(HelperCommand::STATUS, "/dev/sdb"), "status /dev/sdb"},
        RequestCase{request(HelperCommand::STATUS, "/home/u/My Cards/100%.img"),
                    "status /home/u/My%20Cards/100%25.img"},
        RequestCase{request(HelperCommand::UNINSTALL, "/tmp/\xE2\x82\xAC\n.img"), "uninstall /tmp/%E2%82%AC%0A.img"},
        RequestCase{request(HelperCommand::INSTALL, "/dev/mmcblk0", false, 1048576),
                    "install /dev/mmcblk0 main 1048576" + GIVE_UP + HASHED},
        RequestCase{request(HelperCommand::INSTALL, "/a b", true, 0), "install /a%20b second 0" + GIVE_UP + HASHED},
        RequestCase{request(HelperCommand::INSTALL, "/dev/sdc", true, 4294967295u),
                    "install /dev/sdc second 4294967295" + GIVE_UP + HASHED},
        RequestCase{giving_up(request(HelperCommand::INSTALL, "/dev/sdc", false, 9), HELPER_GIVE_UP_MIN_MS),
                    "install /dev/sdc main 9 1000" + HASHED},
        RequestCase{giving_up(request(HelperCommand::INSTALL, "/dev/sdc", false, 9), HELPER_GIVE_UP_MAX_MS),
                    "install /dev/sdc main 9 3600000" + HASHED},
        RequestCase{request(HelperCommand::STATUS, std::string(HELPER_DEVICE_FIELD_MAX, 'd')),
                    "status " + std::string(HELPER_DEVICE_FIELD_MAX, 'd')},
        RequestCase{batch(false, 1048576, 1), "batch main 1048576 1" + GIVE_UP + HASHED},
        RequestCase{batch(true, 0, 3), "batch second 0 3" + GIVE_UP + HASHED},
        RequestCase{batch(false, 4294967295u, INSTALL_BATCH_MAX),
                    "batch main 4294967295 " + std::to_string(INSTALL_BATCH_MAX) + GIVE_UP + HASHED},
        RequestCase{giving_up(batch(true, 5, 2), 123456), "batch second 5 2 123456" + HASHED},
        RequestCase{request(HelperCommand::STOP), "stop"}),
    [](const ::testing::TestParamInfo<RequestCase> &info) { return "Request" + std::to_string(info.index); });

struct MalformedRequest {
    std::string line;
    // Tells the reader how to go on after a bad line: MALFORMED where no data follows the command,
    // MALFORMED_SKIP_BYTES where the amount that follows is known, MALFORMED_STREAM_LOST where it
    // is not, so that the start of the next request cannot be found.
    HelperRequestParse outcome;
    uint64_t skip; // MALFORMED_SKIP_BYTES: the bytes to drop
};
void PrintTo(const MalformedRequest &c, std::ostream *os) { *os << "\"" << escaped(c.line) << "\""; }

class HelperMalformedRequest : public ::testing::TestWithParam<MalformedRequest> {};

// The outcome matters as much as the rejection: taking image data for request lines would be worse
// than giving up the stream.
TEST_P(HelperMalformedRequest, IsRejectedWithWhatBecomesOfTheStream)
{
    const MalformedRequest &c = GetParam();
    HelperRequest parsed;
    std::string reason;
    EXPECT_EQ(helper_parse_request(c.line, parsed, reason), c.outcome);
    // Must be filled for every kind of rejection, not only for those that let the stream continue.
    EXPECT_FALSE(reason.empty());
    // The parse has failed, yet the length is still an output here, because the caller needs it to
    // know how much to drop. With the other outcomes it is not looked at.
    if (c.outcome == HelperRequestParse::MALFORMED_SKIP_BYTES) {
        EXPECT_EQ(parsed.length, c.skip);
    }
}

// One character over the device field's limit but still short enough for the line. That separates
// two checks: an install with this device has its bytes skipped, while one with a device of
// HELPER_LINE_MAX characters makes the whole line too long and loses the stream.
const std::string LONG_DEVICE(HELPER_DEVICE_FIELD_MAX + 1, 'd');

// The rows fix which fault wins. A wrong number of fields or an unreadable length loses the
// stream, whatever else is wrong; after that, a bad image, device, give-up time or hash only costs
// the announced bytes. Two spaces in a row make an empty field: "install  main 5" with the time
// and hash still has six fields, so its 5 bytes can be dropped. In a batch the count decides as
// well: "batch main 12 0" has a readable length, but a count of 0 is out of range and the stream
// is lost.
INSTANTIATE_TEST_SUITE_P(
    Table, HelperMalformedRequest,
    ::testing::Values(
        MalformedRequest{"", HelperRequestParse::MALFORMED, 0},
        MalformedRequest{"lis", HelperRequestParse::MALFORMED, 0},
        MalformedRequest{"LIST", HelperRequestParse::MALFORMED, 0},
        MalformedRequest{"list ", HelperRequestParse::MALFORMED, 0},
        MalformedRequest{" list", HelperRequestParse::MALFORMED, 0},
        MalformedRequest{"list\r", HelperRequestParse::MALFORMED, 0},
        MalformedRequest{"list all", HelperRequestParse::MALFORMED, 0},
        MalformedRequest{"quit now", HelperRequestParse::MALFORMED, 0},
        MalformedRequest{"status", HelperRequestParse::MALFORMED, 0},
        MalformedRequest{"status ", HelperRequestParse::MALFORMED, 0},
        MalformedRequest{"status  /dev/sdb", HelperRequestParse::MALFORMED, 0},
        MalformedRequest{"status /dev/sdb /dev/sdc", HelperRequestParse::MALFORMED, 0},
        MalformedRequest{"status /dev/sd%", HelperRequestParse::MALFORMED, 0},
        MalformedRequest{"status /dev/%73db", HelperRequestParse::MALFORMED, 0},
        MalformedRequest{"status " + LONG_DEVICE, HelperRequestParse::MALFORMED, 0},
        MalformedRequest{"uninstall", HelperRequestParse::MALFORMED, 0},
        MalformedRequest{"uninstall a\tb", HelperRequestParse::MALFORMED, 0},
        MalformedRequest{"status " + std::string(HELPER_LINE_MAX, 'x'), HelperRequestParse::MALFORMED, 0},
        MalformedRequest{"stop now", HelperRequestParse::MALFORMED, 0},
        MalformedRequest{"stop ", HelperRequestParse::MALFORMED, 0},
        MalformedRequest{"STOP", HelperRequestParse::MALFORMED, 0},
        // An install whose length cannot be read loses the stream, and so
        // does one without exactly six fields (lines of before the give-up
        // time and of before the image's hash among them).
        MalformedRequest{"install", HelperRequestParse::MALFORMED_STREAM_LOST, 0},
        MalformedRequest{"install /dev/sdb main" + GIVE_UP + HASHED, HelperRequestParse::MALFORMED_STREAM_LOST, 0},
        MalformedRequest{"install /dev/sdb main 12", HelperRequestParse::MALFORMED_STREAM_LOST, 0},
        MalformedRequest{"install /dev/sdb main 12" + GIVE_UP, HelperRequestParse::MALFORMED_STREAM_LOST, 0},
        MalformedRequest{"install /dev/sdb main 12" + HASHED, HelperRequestParse::MALFORMED_STREAM_LOST, 0},
        MalformedRequest{"install /dev/sdb main 12" + GIVE_UP + HASHED + " extra",
                         HelperRequestParse::MALFORMED_STREAM_LOST, 0},
        MalformedRequest{"install /dev/sdb main 12" + GIVE_UP + HASHED + " ", HelperRequestParse::MALFORMED_STREAM_LOST,
                         0},
        MalformedRequest{"install /dev/sdb main -1" + GIVE_UP + HASHED, HelperRequestParse::MALFORMED_STREAM_LOST, 0},
        MalformedRequest{"install /dev/sdb main 012" + GIVE_UP + HASHED, HelperRequestParse::MALFORMED_STREAM_LOST, 0},
        MalformedRequest{"install /dev/sdb main 4294967296" + GIVE_UP + HASHED,
                         HelperRequestParse::MALFORMED_STREAM_LOST, 0},
        MalformedRequest{"install /dev/sdb main 18446744073709551615" + GIVE_UP + HASHED,
                         HelperRequestParse::MALFORMED_STREAM_LOST, 0},
        MalformedRequest{"install /dev/sdb main 18446744073709551616" + GIVE_UP + HASHED,
                         HelperRequestParse::MALFORMED_STREAM_LOST, 0},
        MalformedRequest{"install /dev/sdb main 12x" + GIVE_UP + HASHED, HelperRequestParse::MALFORMED_STREAM_LOST, 0},
        MalformedRequest{"install " + std::string(HELPER_LINE_MAX, 'x') + " main 1" + GIVE_UP + HASHED,
                         HelperRequestParse::MALFORMED_STREAM_LOST, 0},
        // One whose length can be read has its bytes dropped.
        MalformedRequest{"install /dev/sdb third 12" + GIVE_UP + HASHED, HelperRequestParse::MALFORMED_SKIP_BYTES, 12},
        MalformedRequest{"install /dev/sdb Main 7" + GIVE_UP + HASHED, HelperRequestParse::MALFORMED_SKIP_BYTES, 7},
        MalformedRequest{"install  main 5" + GIVE_UP + HASHED, HelperRequestParse::MALFORMED_SKIP_BYTES, 5},
        MalformedRequest{"install /dev/sd%zz second 4294967295" + GIVE_UP + HASHED,
                         HelperRequestParse::MALFORMED_SKIP_BYTES, 4294967295u},
        MalformedRequest{"install " + LONG_DEVICE + " main 3" + GIVE_UP + HASHED,
                         HelperRequestParse::MALFORMED_SKIP_BYTES, 3},
        // The give-up time: a number of milliseconds from 1000 to 3600000.
        MalformedRequest{"install /dev/sdb main 12 999" + HASHED, HelperRequestParse::MALFORMED_SKIP_BYTES, 12},
        MalformedRequest{"install /dev/sdb main 12 3600001" + HASHED, HelperRequestParse::MALFORMED_SKIP_BYTES, 12},
        MalformedRequest{"install /dev/sdb main 12 0" + HASHED, HelperRequestParse::MALFORMED_SKIP_BYTES, 12},
        MalformedRequest{"install /dev/sdb main 12 01000" + HASHED, HelperRequestParse::MALFORMED_SKIP_BYTES, 12},
        MalformedRequest{"install /dev/sdb main 12 -60000" + HASHED, HelperRequestParse::MALFORMED_SKIP_BYTES, 12},
        MalformedRequest{"install /dev/sdb main 12 60s" + HASHED, HelperRequestParse::MALFORMED_SKIP_BYTES, 12},
        MalformedRequest{"install /dev/sdb main 12 " + HASHED, HelperRequestParse::MALFORMED_SKIP_BYTES, 12},
        MalformedRequest{"install /dev/sdb main 12 18446744073709551616" + HASHED,
                         HelperRequestParse::MALFORMED_SKIP_BYTES, 12},
        // The image's hash: exactly 32 lower-case hexadecimal digits, never empty.
        MalformedRequest{"install /dev/sdb main 12" + GIVE_UP + " ", HelperRequestParse::MALFORMED_SKIP_BYTES, 12},
        MalformedRequest{"install /dev/sdb main 12" + GIVE_UP + " 00FF00112233445566778899AABBCCDD",
                         HelperRequestParse::MALFORMED_SKIP_BYTES, 12},
        MalformedRequest{"install /dev/sdb main 12" + GIVE_UP + " 00ff00112233445566778899aabbccd",
                         HelperRequestParse::MALFORMED_SKIP_BYTES, 12},
        MalformedRequest{"install /dev/sdb main 12" + GIVE_UP + " 00ff00112233445566778899aabbccdde",
                         HelperRequestParse::MALFORMED_SKIP_BYTES, 12},
        MalformedRequest{"install /dev/sdb main 12" + GIVE_UP + " 00ff00112233445566778899aabbccdg",
                         HelperRequestParse::MALFORMED_SKIP_BYTES, 12},
        MalformedRequest{"install /dev/sdb main 12" + GIVE_UP + " %30" + IMAGE_HASH.substr(1),
                         HelperRequestParse::MALFORMED_SKIP_BYTES, 12},
        MalformedRequest{"batch main 7 1" + GIVE_UP + " ", HelperRequestParse::MALFORMED_SKIP_BYTES, 7},
        MalformedRequest{"batch main 7 1" + GIVE_UP + " 0x" + IMAGE_HASH.substr(2),
                         HelperRequestParse::MALFORMED_SKIP_BYTES, 7},
        // A batch without a readable length and count loses the stream.
        MalformedRequest{"batch", HelperRequestParse::MALFORMED_STREAM_LOST, 0},
        MalformedRequest{"batch main 12" + GIVE_UP + HASHED, HelperRequestParse::MALFORMED_STREAM_LOST, 0},
        MalformedRequest{"batch main 12 2", HelperRequestParse::MALFORMED_STREAM_LOST, 0},
        MalformedRequest{"batch main 12 2" + GIVE_UP, HelperRequestParse::MALFORMED_STREAM_LOST, 0},
        MalformedRequest{"batch main 12 2" + GIVE_UP + HASHED + " extra", HelperRequestParse::MALFORMED_STREAM_LOST, 0},
        MalformedRequest{"batch main 12 2" + GIVE_UP + HASHED + " ", HelperRequestParse::MALFORMED_STREAM_LOST, 0},
        MalformedRequest{"batch main 4294967296 2" + GIVE_UP + HASHED, HelperRequestParse::MALFORMED_STREAM_LOST, 0},
        MalformedRequest{"batch main 012 2" + GIVE_UP + HASHED, HelperRequestParse::MALFORMED_STREAM_LOST, 0},
        MalformedRequest{"batch main 12 0" + GIVE_UP + HASHED, HelperRequestParse::MALFORMED_STREAM_LOST, 0},
        MalformedRequest{"batch main 12 " + std::to_string(INSTALL_BATCH_MAX + 1) + GIVE_UP + HASHED,
                         HelperRequestParse::MALFORMED_STREAM_LOST, 0},
        MalformedRequest{"batch main 12 02" + GIVE_UP + HASHED, HelperRequestParse::MALFORMED_STREAM_LOST, 0},
        MalformedRequest{"batch main 12 -1" + GIVE_UP + HASHED, HelperRequestParse::MALFORMED_STREAM_LOST, 0},
        MalformedRequest{"batch /dev/sdb main 12 2" + GIVE_UP + HASHED, HelperRequestParse::MALFORMED_STREAM_LOST, 0},
        MalformedRequest{"batch main " + std::string(HELPER_LINE_MAX, '1') + " 2" + GIVE_UP + HASHED,
                         HelperRequestParse::MALFORMED_STREAM_LOST, 0},
        // One whose length and count can be read has its card lines and bytes dropped.
        MalformedRequest{"batch third 12 2" + GIVE_UP + HASHED, HelperRequestParse::MALFORMED_SKIP_BYTES, 12},
        MalformedRequest{"batch  7 1" + GIVE_UP + HASHED, HelperRequestParse::MALFORMED_SKIP_BYTES, 7},
        MalformedRequest{"batch main 7 1 999" + HASHED, HelperRequestParse::MALFORMED_SKIP_BYTES, 7},
        MalformedRequest{"batch main 7 1 3600001" + HASHED, HelperRequestParse::MALFORMED_SKIP_BYTES, 7},
        MalformedRequest{"batch main 7 1 x" + HASHED, HelperRequestParse::MALFORMED_SKIP_BYTES, 7}),
    [](const ::testing::TestParamInfo<MalformedRequest> &info) { return "Line" + std::to_string(info.index); });

// The lines to drop before the refusal: a batch's card lines as well.
TEST(HelperMalformedBatch, TellsTheCardLinesToDrop)
{
    // Shared by the three parses below on purpose, so that values left over from one line would
    // show in the next.
    HelperRequest parsed;
    std::string reason;
    // The capital in "Second" is the only fault, so both the 9 bytes and the 5 card lines are
    // known and have to be reported.
    ASSERT_EQ(helper_parse_request("batch Second 9 5" + GIVE_UP + HASHED, parsed, reason),
              HelperRequestParse::MALFORMED_SKIP_BYTES);
    EXPECT_EQ(parsed.cards, 5u);
    EXPECT_EQ(parsed.length, 9u);
    // Here the give-up time of 100 is below the minimum of 1000; length and count come before it
    // in the line and are still read.
    ASSERT_EQ(helper_parse_request("batch main 9 4 100" + HASHED, parsed, reason),
              HelperRequestParse::MALFORMED_SKIP_BYTES);
    EXPECT_EQ(parsed.cards, 4u);
    EXPECT_EQ(parsed.length, 9u);
    // An install has no card lines. The parse before this one left 4 in the count, so 0 also
    // proves that the parser resets its output instead of keeping old values.
    ASSERT_EQ(helper_parse_request("install /dev/sdb third 9" + GIVE_UP + HASHED, parsed, reason),
              HelperRequestParse::MALFORMED_SKIP_BYTES);
    EXPECT_EQ(parsed.cards, 0u);
}

// Covers the lines that follow a batch's request, one for each card. Their device field obeys the
// same encoding and limit as the one in an install or a status.
TEST(HelperBatchCard, EncodesToItsLineAndParsesBackOrIsRejected)
{
    const struct Case {
        std::string device;
        std::string line;
    } cases[] = {
        {"/dev/sdb", "card /dev/sdb"},
        {"/home/u/My Cards/100%.img", "card /home/u/My%20Cards/100%25.img"},
        {std::string(HELPER_DEVICE_FIELD_MAX, 'd'), "card " + std::string(HELPER_DEVICE_FIELD_MAX, 'd')},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(helper_encode_batch_card(c.device), c.line);
        std::string device, reason;
        ASSERT_TRUE(helper_parse_batch_card(c.line, device, reason)) << reason;
        EXPECT_EQ(device, c.device);
    }
    // A space at the end or a doubled one counts as a separator with an empty field beside it, so
    // "card /dev/sdb " has three fields and "card  /dev/sdb" an empty device. The last two rows go
    // over the limit of the device field and over that of the line.
    const std::string bad[] = {
        "", "card", "card ", "card  /dev/sdb", "card /dev/sdb ", "card /dev/sdb /dev/sdc", "Card /dev/sdb",
        "status /dev/sdb", "card /dev/sd%zz", "card a\tb", "card " + LONG_DEVICE,
        "card /dev/" + std::string(HELPER_LINE_MAX, 'x'),
    };
    for (const std::string &line : bad) {
        // The reason is a new string for each line, so any text in it comes from this call and not
        // from the line before.
        std::string device = "untouched", reason;
        EXPECT_FALSE(helper_parse_batch_card(line, device, reason)) << escaped(line);
        EXPECT_FALSE(reason.empty()) << escaped(line);
    }
}

TEST(HelperOverlongRequest, LosesTheStreamOnlyForAnInstallOrABatch)
{
    // The line is refused for its size, so its length field can't be relied on and the amount of
    // data behind it is unknown, even though the command itself is clear.
    EXPECT_EQ(helper_parse_overlong_request("batch main " + std::string(HELPER_LINE_MAX, '1')),
              HelperRequestParse::MALFORMED_STREAM_LOST);
    EXPECT_EQ(helper_parse_overlong_request("install /dev/" + std::string(HELPER_LINE_MAX, 'x')),
              HelperRequestParse::MALFORMED_STREAM_LOST);
    // A status has no data behind it, so the next line is a request again and the stream can go
    // on.
    EXPECT_EQ(helper_parse_overlong_request("status /dev/" + std::string(HELPER_LINE_MAX, 'x')),
              HelperRequestParse::MALFORMED);
    // The command is compared as a whole word up to the space. A test for the prefix "install"
    // alone would take this line for an install and give up the stream for nothing.
    EXPECT_EQ(helper_parse_overlong_request("installer" + std::string(HELPER_LINE_MAX, 'x')),
              HelperRequestParse::MALFORMED);
}

// ---------------------------------------------------------------------------
// Answers
// ---------------------------------------------------------------------------

bool operator==(const HelperMessage &a, const HelperMessage &b)
{
    // The card's number counts only when the answer is for a card; otherwise it holds nothing of
    // meaning and must not make two messages differ.
    if (a.kind != b.kind || a.for_card != b.for_card || (a.for_card && a.card != b.card))
        return false;
    // Compares just the fields that the kind's line carries. The builders below may fill others:
    // numbers() sets the attempt, the pause and the progress together, and the parsed message has
    // only one of them, so comparing all would fail for correct lines. A new kind needs its case
    // here, or its messages compare as unequal.
    switch (a.kind) {
    case HelperAnswer::DISK:
        return a.disk.device_id == b.disk.device_id && a.disk.caption == b.disk.caption &&
               a.disk.size_mib == b.disk.size_mib;
    case HelperAnswer::STATUS:
        return a.status.valid == b.status.valid && a.status.device == b.status.device &&
               a.status.volumes == b.status.volumes && a.status.label == b.status.label &&
               a.status.size_mib == b.status.size_mib && a.status.fw_count == b.status.fw_count &&
               a.status.fw_empty == b.status.fw_empty && a.status.first_sector == b.status.first_sector &&
               a.status.fw_space == b.status.fw_space;
    case HelperAnswer::ATTEMPT:
        return a.attempt == b.attempt;
    case HelperAnswer::PROGRESS:
        return a.done == b.done && a.total == b.total;
    case HelperAnswer::PAUSE:
        return a.pause_ms == b.pause_ms;
    case HelperAnswer::INSTALL_RESULT:
        // Text and problem belong to an install's result only; the plain result below compares its
        // code alone.
        return a.result == b.result && a.in_place == b.in_place && a.hash == b.hash && a.text == b.text &&
               a.problem == b.problem;
    case HelperAnswer::RESULT:
        return a.result == b.result;
    case HelperAnswer::REFUSED:
        return a.text == b.text;
    // These lines consist of the keyword, so the same kind already means the same message.
    case HelperAnswer::END:
    case HelperAnswer::VERIFYING:
        return true;
    }
    // Reached for a value that none of the cases names.
    return false;
}

// Base of the builders below: sets the kind and leaves the rest at its defaults.
HelperMessage answer(HelperAnswer kind)
{
    HelperMessage m;
    m.kind = kind;
    return m;
}
HelperMessage disk(const std::string &device, uint32_t size_mib, const std::string &caption)
{
    HelperMessage m = answer(HelperAnswer::DISK);
    m.disk.device_id = device;
    m.disk.size_mib = size_mib;
    m.disk.caption = caption;
    return m;
}
// The parameters are in the order of the line's fields, so a row can be read against its text from
// left to right. The last one defaults to 0, which the line still spells out.
HelperMessage status(bool valid, const std::string &device, const std::string &volumes, const std::string &label,
                     uint32_t size_mib, int fw_count, int fw_empty, fs_first_sector first, uint64_t fw_space = 0)
{
    HelperMessage m = answer(HelperAnswer::STATUS);
    m.status.valid = valid;
    m.status.device = device;
    m.status.volumes = volumes;
    m.status.label = label;
    m.status.size_mib = size_mib;
    m.status.fw_count = fw_count;
    m.status.fw_empty = fw_empty;
    m.status.first_sector = first;
    m.status.fw_space = fw_space;
    return m;
}
// Serves the three kinds that carry bare numbers, filling the fields of all of them from the same
// arguments. For a progress of 4294967295 the cast to int gives no useful attempt, but the
// comparison does not read it for that kind.
HelperMessage numbers(HelperAnswer kind, uint64_t a, uint64_t b = 0)
{
    HelperMessage m = answer(kind);
    m.attempt = int(a);
    m.pause_ms = unsigned(a);
    m.done = a;
    m.total = b;
    return m;
}
// The order differs from the line's here: the text is given before the problem, so that the
// problem can be left out, while on the line the text comes last, after the problem's name and its
// two numbers.
HelperMessage result(fs_result r, bool in_place, const std::string &hash, const std::string &text,
                     const CardProblem &problem = CardProblem())
{
    HelperMessage m = answer(HelperAnswer::INSTALL_RESULT);
    m.result = r;
    m.in_place = in_place;
    m.hash = hash;
    m.text = text;
    m.problem = problem;
    return m;
}
// The overload with one argument builds the other kind of result. Both lines start with "result",
// and the number of fields tells them apart: "result 0" is this one, "result 0 0" is neither.
HelperMessage result(fs_result r)
{
    HelperMessage m = answer(HelperAnswer::RESULT);
    m.result = r;
    return m;
}
HelperMessage refused(const std::string &text)
{
    HelperMessage m = answer(HelperAnswer::REFUSED);
    m.text = text;
    return m;
}
// A batch's answer for one card.
HelperMessage for_card(size_t card, HelperMessage m)
{
    // Changes its own copy, so any builder's message can be wrapped in place. On the line this
    // puts "card" and the number in front of the usual answer.
    m.for_card = true;
    m.card = card;
    return m;
}

struct AnswerCase {
    HelperMessage message;
    std::string line;
};
void PrintTo(const AnswerCase &c, std::ostream *os) { *os << "\"" << escaped(c.line) << "\""; }

class HelperAnswerLine : public ::testing::TestWithParam<AnswerCase> {};

// Works like the request lines: the literal line is checked against the encoder first and then
// given to the parser.
TEST_P(HelperAnswerLine, EncodesToItsLineAndParsesBack)
{
    const AnswerCase &c = GetParam();
    EXPECT_EQ(helper_encode_answer(c.message), c.line);
    HelperMessage parsed;
    ASSERT_TRUE(helper_parse_answer(c.line, parsed));
    EXPECT_TRUE(parsed == c.message);
}

// Exactly 32 lower-case hexadecimal digits. The table of bad lines shortens, lengthens or alters
// it to get hashes that are refused.
const std::string HASH = "9f55c01e615a910a90f701c994f16ee0";

// Empty fields are kept as nothing between two separators, so "status 0 /x.img   0" has three
// spaces for the empty volumes and label, and "refused " ends in one. Codes are written as plain
// numbers, such as 4 for FS_NOSPACE, 5 for FS_DEVICE and 3 for FS_FIRST_SECTOR_LOST; renumbering
// an enumeration therefore fails here instead of silently changing what travels between the two
// sides. Cards are numbered from 0, which makes INSTALL_BATCH_MAX - 1 the highest.
INSTANTIATE_TEST_SUITE_P(
    Table, HelperAnswerLine,
    ::testing::Values(
        AnswerCase{disk("/dev/sdb", 15193, "Generic STORAGE DEVICE"), "disk /dev/sdb 15193 Generic%20STORAGE%20DEVICE"},
        AnswerCase{disk("/home/u/Karten/\xC3\xA4 1.img", 0, ""), "disk /home/u/Karten/%C3%A4%201.img 0 "},
        AnswerCase{disk("/dev/mmcblk0", 4294967295u, "SD\nCard%"), "disk /dev/mmcblk0 4294967295 SD%0ACard%25"},
        AnswerCase{answer(HelperAnswer::END), "end"},
        AnswerCase{status(true, "/dev/sdb", "/media/u/HOLVIK CARD, /mnt", "HOLVIK CARD", 7580, 2, 0,
                          FS_FIRST_SECTOR_PRESENT),
                   "status 1 /dev/sdb /media/u/HOLVIK%20CARD,%20/mnt HOLVIK%20CARD 7580 2 0 0 0"},
        AnswerCase{status(false, "/x.img", "", "", 0, 0, 0, FS_FIRST_SECTOR_PRESENT), "status 0 /x.img   0 0 0 0 0"},
        AnswerCase{status(true, "/c.img", "", "NO NAME    ", 4294967295u, 0, 2, FS_FIRST_SECTOR_LOST, 8192),
                   "status 1 /c.img  NO%20NAME%20%20%20%20 4294967295 0 2 3 8192"},
        AnswerCase{status(true, "/c.img", "", "L", 8, 1, 1, FS_FIRST_SECTOR_SAVED, 18446744073709551615u),
                   "status 1 /c.img  L 8 1 1 1 18446744073709551615"},
        AnswerCase{numbers(HelperAnswer::ATTEMPT, 1), "attempt 1"},
        AnswerCase{numbers(HelperAnswer::ATTEMPT, INSTALL_ATTEMPTS),
                   "attempt " + std::to_string(INSTALL_ATTEMPTS)},
        AnswerCase{numbers(HelperAnswer::PROGRESS, 0, 0), "progress 0 0"},
        AnswerCase{numbers(HelperAnswer::PROGRESS, 1048576, 2102152), "progress 1048576 2102152"},
        AnswerCase{numbers(HelperAnswer::PROGRESS, 4294967295u, 4294967295u), "progress 4294967295 4294967295"},
        AnswerCase{answer(HelperAnswer::VERIFYING), "verifying"},
        AnswerCase{numbers(HelperAnswer::PAUSE, 3000), "pause 3000"},
        AnswerCase{numbers(HelperAnswer::PAUSE, 0), "pause 0"},
        AnswerCase{result(FS_SUCCESS, false, HASH, ""), "result 0 0 " + HASH + " none 0 0 "},
        AnswerCase{result(FS_NOSPACE, true, "", "no room\nat all", {CardProblemKind::NO_PLACEHOLDER, 0, 0}),
                   "result 4 1  no-placeholder 0 0 no%20room%0Aat%20all"},
        AnswerCase{result(FS_NOSPACE, false, "", "", {CardProblemKind::IMAGE_TOO_LARGE, 12582912, 8175616}),
                   "result 4 0  too-large 12582912 8175616 "},
        AnswerCase{result(FS_DEVICE, false, "", "Read-only file system", {CardProblemKind::WRITE_PROTECTED, 0, 0}),
                   "result 5 0  write-protected 0 0 Read-only%20file%20system"},
        AnswerCase{result(FS_EOF, false, "", ""), "result 22 0  none 0 0 "},
        AnswerCase{result(FS_SUCCESS), "result 0"}, AnswerCase{result(FS_DEVICE), "result 5"},
        AnswerCase{refused("not a card disk"), "refused not%20a%20card%20disk"},
        AnswerCase{refused(""), "refused "},
        AnswerCase{for_card(0, numbers(HelperAnswer::ATTEMPT, 2)), "card 0 attempt 2"},
        AnswerCase{for_card(INSTALL_BATCH_MAX - 1, numbers(HelperAnswer::PROGRESS, 4096, 8192)),
                   "card " + std::to_string(INSTALL_BATCH_MAX - 1) + " progress 4096 8192"},
        AnswerCase{for_card(3, answer(HelperAnswer::VERIFYING)), "card 3 verifying"},
        AnswerCase{for_card(1, numbers(HelperAnswer::PAUSE, 3000)), "card 1 pause 3000"},
        AnswerCase{for_card(2, result(FS_SUCCESS, false, HASH, "")), "card 2 result 0 0 " + HASH + " none 0 0 "},
        AnswerCase{for_card(5, result(FS_NOSPACE, false, "", "", {CardProblemKind::IMAGE_TOO_LARGE, 9, 8})),
                   "card 5 result 4 0  too-large 9 8 "},
        AnswerCase{for_card(4, refused("not a card disk")), "card 4 refused not%20a%20card%20disk"},
        AnswerCase{for_card(0, refused("")), "card 0 refused "}),
    [](const ::testing::TestParamInfo<AnswerCase> &info) { return "Answer" + std::to_string(info.index); });

TEST(HelperAnswerParse, RejectsEveryLineThatIsNotExactlyAnAnswer)
{
    // Many rows sit one step past a limit: 3 for a status's firmware counts, 4 for its first
    // sector, 23 for a result, 4294967296 for a size. "progress 5 4" has two good numbers but more
    // done than the total. In the last row "card 0 refused " takes 15 characters, and
    // HELPER_LINE_MAX - 14 more make HELPER_LINE_MAX + 1: the prefix counts towards the limit.
    const std::string bad[] = {
        "",
        "hello",
        "END",
        "end ",
        "end x",
        "disk /dev/sdb 8",
        "disk /dev/sdb 8 a b",
        "disk  8 cap",
        "disk /dev/sdb 4294967296 cap",
        "disk /dev/sdb -1 cap",
        "disk /dev/sd%62 8 cap",
        "disk " + std::string(HELPER_DEVICE_FIELD_MAX + 1, 'd') + " 8 cap",
        "status 1 /dev/sdb v l 8 2 0 0",
        "status 1 /dev/sdb v l 8 2 0 0 0 0",
        "status 2 /dev/sdb v l 8 2 0 0 0",
        "status 1  v l 8 2 0 0 0",
        "status 1 /dev/sdb v l 8 3 0 0 0",
        "status 1 /dev/sdb v l 8 2 3 0 0",
        "status 1 /dev/sdb v l 8 2 0 4 0",
        "status 1 /dev/sdb v l 4294967296 2 0 0 0",
        "status 1 /dev/sdb v%2 l 8 2 0 0 0",
        "status 1 /dev/sdb v l 8 2 0 0 -1",
        "status 1 /dev/sdb v l 8 2 0 0 01",
        "status 1 /dev/sdb v l 8 2 0 0 18446744073709551616",
        "attempt",
        "attempt 0",
        "attempt " + std::to_string(INSTALL_ATTEMPTS + 1),
        "attempt 01",
        "progress 5",
        "progress 5 4",
        "progress 0 4294967296",
        "progress 1 2 3",
        "verifying now",
        "pause",
        "pause -1",
        "pause 4294967296",
        "result",
        "result 23",
        "result -1",
        "result 0 0",
        "result 0 0 " + HASH,
        "result 0 0 " + HASH + " ",
        "result 0 0 " + HASH + " none 0 ",
        "result 0 2 " + HASH + " none 0 0 ",
        "result 23 0  none 0 0 ",
        "result 0 0 " + HASH.substr(1) + " none 0 0 ",
        "result 0 0 " + HASH + "0 none 0 0 ",
        "result 0 0 9F55C01E615A910A90F701C994F16EE0 none 0 0 ",
        "result 0 0 g" + HASH.substr(1) + " none 0 0 ",
        "result 0 0 " + HASH + " none 0 0 a b",
        "result 4 0  huge 0 0 ",
        "result 4 0  TOO-LARGE 1 0 ",
        "result 4 0  too-large x 0 ",
        "result 4 0  too-large 1 -1 ",
        "refused",
        "refused a b",
        "refused a%",
        "refused " + std::string(HELPER_LINE_MAX, 'x'),
        // A batch's card answers: only an install's answers, under a job in range.
        "card",
        "card 0",
        "card 0 ",
        "card x attempt 1",
        "card -1 attempt 1",
        "card 01 attempt 1",
        "card " + std::to_string(INSTALL_BATCH_MAX) + " attempt 1",
        "card  attempt 1",
        "card 0  attempt 1",
        "card 0 attempt 0",
        "card 0 end",
        "card 0 result 0",
        "card 0 disk /dev/sdb 8 cap",
        "card 0 status 1 /dev/sdb v l 8 2 0 0 0",
        "card 0 card 1 attempt 1",
        "card 0 refused a b",
        "card 0 result 0 0 " + HASH + " none 0 0",
        "card 0 refused " + std::string(HELPER_LINE_MAX - 14, 'x'), // one byte over the line
    };
    for (const std::string &line : bad) {
        // A complete message serves as the marker, so the check covers kind and card as well as
        // text. "card 0 refused a b" shows why: its card number is good and must not be stored
        // before the rest has been accepted.
        HelperMessage parsed = refused("untouched");
        EXPECT_FALSE(helper_parse_answer(line, parsed)) << escaped(line);
        EXPECT_TRUE(parsed == refused("untouched")) << escaped(line);
    }
}

// The largest lines the helper sends still fit: a device at the field's
// limit with a status's widest volumes and label, or with a caption cut to
// its limit from one made of characters that each need escapes.
TEST(HelperAnswerSize, TheLargestAnswersFitInALine)
{
    // Each line end becomes "%0A", three characters, so a third of the limit in raw bytes fills
    // the field as far as whole escapes allow.
    const std::string device(HELPER_DEVICE_FIELD_MAX / 3, '\n');
    // Makes sure the device is one the limit admits; with a longer one the sizes below would say
    // nothing about real answers.
    ASSERT_TRUE(helper_device_fits(helper_encode_text(device)));
    // Spaces are harmless to look at but grow threefold, to "%20" each, as does the 0xFF of the
    // label.
    const std::string volumes(STATUS_VOLUMES_CAP, ' ');
    // sizeof does not evaluate its operand, so the temporary object only serves to name the
    // member, and the size follows the structure if that changes.
    const std::string label(sizeof(fs_volume_info{}.label), '\xFF');
    const HelperMessage widest_status =
        status(true, device, volumes, label, 4294967295u, 2, 2, FS_FIRST_SECTOR_LOST);
    const std::string status_line = helper_encode_answer(widest_status);
    // The limit itself is allowed, as in the test of line reading below, where a line of exactly
    // HELPER_LINE_MAX bytes is read whole.
    EXPECT_LE(status_line.size(), HELPER_LINE_MAX);
    HelperMessage parsed;
    ASSERT_TRUE(helper_parse_answer(status_line, parsed));
    EXPECT_TRUE(parsed == widest_status);

    // Built to three times the limit, so that the cut is sure to act. The limit counts raw bytes
    // and every one of these triples, so the caption can take up to 3 * HELPER_CAPTION_MAX
    // characters of the line.
    std::string caption;
    while (caption.size() < 3 * HELPER_CAPTION_MAX)
        caption += "\xE2\x82\xAC "; // every byte needs its escape
    const HelperMessage widest_disk = disk(device, 4294967295u, helper_caption_cut(caption));
    const std::string disk_line = helper_encode_answer(widest_disk);
    EXPECT_LE(disk_line.size(), HELPER_LINE_MAX);
    // The message still holds the status parsed above; the parser has to replace its kind, and the
    // comparison then reads the disk's fields alone.
    ASSERT_TRUE(helper_parse_answer(disk_line, parsed));
    // Also shows that the cut caption comes back byte for byte, the partial characters having been
    // left out before encoding.
    EXPECT_TRUE(parsed == widest_disk);
}

TEST(HelperCaptionCut, KeepsWholeCharactersWithinTheLimit)
{
    // Ten over the limit, to give both captions that are too long and, through substr, prefixes
    // that end close to the limit.
    const std::string ascii(HELPER_CAPTION_MAX + 10, 'a');
    // The limit is in bytes, but a cut inside a UTF-8 character would leave a broken sequence.
    // With a limit of N, N - 1 letters and a two-byte character end at N + 1, so the result is N -
    // 1 bytes, shorter than the limit would allow. N - 3 letters and a three-byte character end at
    // N, so only the 'z' is lost.
    const struct Case {
        std::string caption;
        std::string cut;
    } cases[] = {
        {"Generic STORAGE DEVICE", "Generic STORAGE DEVICE"},
        {ascii.substr(0, HELPER_CAPTION_MAX), ascii.substr(0, HELPER_CAPTION_MAX)},
        {ascii, ascii.substr(0, HELPER_CAPTION_MAX)},
        // A two-byte character straddling the limit goes whole.
        {ascii.substr(0, HELPER_CAPTION_MAX - 1) + "\xC3\xA4z", ascii.substr(0, HELPER_CAPTION_MAX - 1)},
        // A three-byte one ending exactly at the limit stays.
        {ascii.substr(0, HELPER_CAPTION_MAX - 3) + "\xE2\x82\xACz", ascii.substr(0, HELPER_CAPTION_MAX - 3) + "\xE2\x82\xAC"},
        // A four-byte one cut after its second byte goes whole.
        {ascii.substr(0, HELPER_CAPTION_MAX - 2) + "\xF0\x9F\x92\xBE", ascii.substr(0, HELPER_CAPTION_MAX - 2)},
    };
    for (const Case &c : cases)
        EXPECT_EQ(helper_caption_cut(c.caption), c.cut) << escaped(c.caption);
}

// ---------------------------------------------------------------------------
// Lines
// ---------------------------------------------------------------------------

TEST(HelperReadLine, CutsAtLineEndsBoundsTheLengthAndIgnoresAnUnfinishedLine)
{
    // Exactly at the limit; the line end is not counted, so this line must still be read as valid.
    const std::string longest(HELPER_LINE_MAX, 'x');
    const std::string too_long(HELPER_LINE_MAX + 1, 'y');
    // All the cases in one stream, because what matters is where each read leaves the position for
    // the next. The last piece has no line end.
    const std::string stream = "list\nstatus a\r\n\n" + longest + "\n" + too_long + "\nquit\nunfinished";
    // tmpfile opens the file for binary update, so "\r\n" is stored and read back unchanged, and
    // removes it once it is closed.
    FILE *in = tmpfile();
    ASSERT_NE(in, nullptr);
    ASSERT_EQ(fwrite(stream.data(), 1, stream.size(), in), stream.size());
    // Needed for more than going back to the start: C requires a repositioning or a flush between
    // writing to a stream and reading from it.
    rewind(in);
    // The '\r' stays part of the line, as only '\n' ends one; the request parser then refuses it.
    // Of the line that is too long, the first HELPER_LINE_MAX bytes are kept and the rest is
    // dropped up to its end, so the next read gives "quit" and not the leftover 'y'. "unfinished"
    // is reported as END rather than as a line, because a request cut off by a closing stream must
    // not be carried out. A second read at the end gives END again.
    const struct Step {
        HelperLineRead read;
        std::string line;
    } steps[] = {
        {HelperLineRead::LINE, "list"},     {HelperLineRead::LINE, "status a\r"},
        {HelperLineRead::LINE, ""},         {HelperLineRead::LINE, longest},
        {HelperLineRead::TOO_LONG, std::string(HELPER_LINE_MAX, 'y')},
        {HelperLineRead::LINE, "quit"},     {HelperLineRead::END, ""},
        {HelperLineRead::END, ""},
    };
    for (size_t i = 0; i < sizeof steps / sizeof steps[0]; i++) {
        // Old content that has to be replaced, which the empty line in the stream puts to the
        // test.
        std::string line = "junk";
        EXPECT_EQ(helper_read_line(in, line), steps[i].read) << "step " << i;
        // At the end of the stream there is no line, so nothing is required of the string.
        if (steps[i].read != HelperLineRead::END) {
            EXPECT_EQ(line, steps[i].line) << "step " << i;
        }
    }
    fclose(in);
}

} // namespace
