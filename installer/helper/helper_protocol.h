// The protocol between the window and its disk helper. The window runs as
// the user; every operation that opens a raw disk runs in holvik-helper,
// which pkexec starts once per run of the window with the window's pipes as
// its standard input (requests) and standard output (answers). The helper
// trusts nothing it reads: every request is checked on its own.
//
// Stream. Bytes, cut into lines by '\n' (0x0A; a '\r' is an ordinary byte).
// A line holds at most HELPER_LINE_MAX bytes before its '\n'; a longer line
// is malformed. Bytes after the last '\n' at the end of the stream are not a
// line and are ignored. The one exception to lines is an install's image,
// which follows its request line as raw bytes.
//
// Fields. A line is fields separated by single spaces (0x20): "a  b" is
// three fields, the middle one empty, and a space at either end adds an
// empty field. Every message has an exact number of fields. Kinds:
//   word    a fixed keyword, compared byte for byte.
//   number  decimal digits only: no sign, no blank, no leading zero except
//           "0" itself, within the range the message gives.
//   text    any bytes, percent-encoded: every byte outside 0x21..0x7E, and
//           '%' itself, is written as '%' and two upper-case hexadecimal
//           digits; every other byte as itself. Decoding is strict: a '%'
//           must be followed by two upper-case hexadecimal digits naming a
//           byte that needs the escape, and no byte outside 0x21..0x7E may
//           appear unescaped. So a text has exactly one encoding, which never
//           holds a space or a line end; the empty text is the empty field.
//   device  a text, not empty, whose encoding is at most
//           HELPER_DEVICE_FIELD_MAX bytes: a disk as the listing names it
//           ("/dev/sdb") or an image file's path.
//   hash    empty, or 32 lower-case hexadecimal digits (XXH3-128).
//
// Requests (window -> helper), one per line:
//   list
//   status <device>
//   install <device> <slot> <length> <give_up_ms> <image_hash>
//       slot: the word "main" or "second"; length: number, 0..4294967295;
//       give_up_ms: number, HELPER_GIVE_UP_MIN_MS..HELPER_GIVE_UP_MAX_MS,
//       how long a card may make no progress before it is given up;
//       image_hash: a hash, not empty: the XXH3-128 of the image's bytes
//       (see The image's hash, below).
//       The line is followed by exactly <length> raw bytes: the firmware
//       image. The helper never opens a host path the window names (it runs
//       as root); the image comes over the stream and goes to a private
//       temporary file. The helper writes nothing in answer to an install
//       before it has read all <length> bytes, so the window may send the
//       line and the bytes without reading in between.
//   batch <slot> <length> <count> <give_up_ms> <image_hash>
//       One image onto several cards side by side. slot, length, give_up_ms
//       and image_hash as for install; count: number, 1..INSTALL_BATCH_MAX.
//       The line is followed by
//       exactly <count> card lines, in the order that gives each card its
//       job, 0..count-1:
//           card <device>
//       and then by exactly <length> raw bytes: the image, once for every
//       card. As for install, the helper writes nothing in answer before it
//       has read every card line and every byte.
//   uninstall <device>
//   quit
//
// The image's hash. The window fixes the firmware file's length and hash
// in one reading before it sends the request line, then sends the bytes
// from the same open file; a file that a download or a copy still writes
// may meanwhile have become shorter, longer or other. The helper hashes
// the <length> bytes it received and installs them only when their hash
// is <image_hash>. Otherwise no card is touched, and every card of the
// request (of a batch: every card not refused) gets the result of a file
// that changed: code FS_INTERNAL, problem "file-changed", no hash.
// A window that finds the file changed while it sends it (a piece whose
// bytes or stamp are not those of the first reading, or that ends early)
// sends zero bytes for the rest of <length> instead: the stream stays
// framed, the request is answered as any other, and the hash tells the
// helper. (Were the zeros exactly what the file first held, the hash would
// match and the image installed would be the file as first read.)
//
// Stop. Once all of an install's or a batch's bytes are sent, and until its
// final line, the window may send the line
//   stop
// and the helper stops that install: no new attempt starts, and a card not
// yet past the point where the new image takes the name keeps its old one
// (its result's problem "stopped"); the others finish. Meanwhile the helper
// reads whole lines only, and no further than the first that is not stop:
// that one is the next request, served after the final line. A stop read
// where a request is expected (it crossed the final line) gets no answer.
// The end of the stream while an install runs stops it the same way; the
// helper ends once the install has.
//
// Answers (helper -> window). Every request but quit and stop gets lines
// up to and including one final line; the next request is read after it.
//   list      any number of    disk <device> <size_mib> <caption>
//             (the card disks, then the card images the helper was started
//             with; size_mib 0..4294967295), then the final line    end
//   status    status <valid> <device> <volumes> <label> <size_mib> <fw_count> <fw_empty> <first_sector> <fw_space>
//             every field of a DiskStatus: valid 0|1; volumes and label are
//             texts; size_mib 0..4294967295; fw_count and fw_empty 0..2;
//             first_sector 0..3 (fs_first_sector); fw_space (bytes) a number.
//   install   while it runs, in the order things happen:
//                 attempt <n>              n 1..INSTALL_ATTEMPTS
//                 progress <done> <total>  0 <= done <= total <= 4294967295
//                 verifying                the read-back starts
//                 pause <ms>               ms 0..4294967295
//             then the final line
//                 result <code> <in_place> <hash> <problem> <image_bytes> <space_bytes> <error_text>
//             code: fs_result 0..22; in_place 0|1; problem: the word of the
//             failure's CardProblem (card_problem_word: "none" on success,
//             "too-large", "write-protected", ...), so that the window says
//             what the helper found; image_bytes and space_bytes: numbers,
//             the sizes a "too-large" names (0 otherwise); error_text a text
//             (empty on success). The window and the helper ship together,
//             so both know the same words.
//   batch     for each card, its answers as install's, each line led by
//             the word "card" and the card's job:
//                 card <job> attempt <n>
//                 card <job> progress <done> <total>
//                 card <job> verifying
//                 card <job> pause <ms>
//                 card <job> result <code> <in_place> <hash> <problem> <image_bytes> <space_bytes> <error_text>
//             (job 0..count-1, the other fields as install's), or instead
//             of all of them the card's refusal
//                 card <job> refused <reason>
//             A card's lines come in order and end with its result or its
//             refusal; the lines of different cards interleave. Every card
//             is checked on its own as an install's device is, and a refused
//             card is refused alone: the others go on. A card line that is
//             not exactly "card <device>" (one too long too, read to its
//             end) is such a refusal, and so is a card
//             naming a disk or image file that an earlier card line of the
//             batch names (under any name): the earlier one is installed.
//             Once every card has its result or refusal, the final line
//                 end
//             A batch refused as a whole (malformed, or its image could not
//             be received) gets the final line refused alone, no card line.
//   quit      nothing: the helper ends.
// Any request may instead get the final line
//   refused <reason>
// (reason a text): the request was malformed, or it named a device the
// helper does not serve (anything but a whole card disk of its own fresh
// listing that is not the system disk, or an image file it was started with),
// or the image of an install or a batch could not be received. Nothing was
// done; the helper reads the next line. An image file is checked (a regular
// file, of the user pkexec acts for) on the file it opened for the request,
// and read and written through that same open file: a path swapped in the
// meantime changes nothing.
//
// Malformed lines. The helper answers refused and goes on with the next
// line, with one exception: a line whose first field is "install" or
// "batch" and whose framing cannot be read ends the session, since where its
// image ends and the next request begins is then unknown: for install not
// exactly six fields, or a fourth field that is not a valid length; for
// batch not exactly six fields, a third field that is not a valid length,
// or a fourth that is not a count 1..INSTALL_BATCH_MAX; for either, a line
// too long to read. An install whose length can be read but that is
// otherwise malformed or refused has its <length> bytes read and dropped
// first; a batch whose length and count can be read but whose slot,
// give_up_ms or image_hash is malformed has its card lines and its bytes
// read and dropped first. A
// stream that ends inside a batch's card lines or inside an image ends the
// session too, after refused, without touching any card.
//
// The helper ends at the end of its input, after quit, after a session
// ending as above, or once its answers can no longer be written (after the
// operation under way has finished: an install is never cut short).
//
// This file is the codec only: platform-free, no I/O but reading one line.
#pragma once
#include "installer/cards/card.h"
#include "installer/cards/install_batch.h"

#include <cstdint>
#include <cstdio>
#include <string>

constexpr size_t HELPER_LINE_MAX = 4096;         // bytes before a line's '\n'
constexpr size_t HELPER_DEVICE_FIELD_MAX = 3072; // bytes of a device field as encoded
// Captions are cut to this many bytes (at a UTF-8 character boundary) before
// they are sent, so that a disk line always fits.
constexpr size_t HELPER_CAPTION_MAX = 256;
constexpr uint64_t HELPER_IMAGE_MAX = 0xFFFFFFFFu; // a FAT32 file's largest length
constexpr int HELPER_RESULT_MAX = FS_EOF;           // the last fs_result code
// An install's give-up time: not so short that a slow card is given up
// while it works, not longer than an hour.
constexpr unsigned HELPER_GIVE_UP_MIN_MS = 1000;
constexpr unsigned HELPER_GIVE_UP_MAX_MS = 3600 * 1000;

// ---------------------------------------------------------------------------
// Fields
// ---------------------------------------------------------------------------

std::string helper_encode_text(const std::string &bytes);
// False for a field that is not the exact encoding of some bytes.
bool helper_decode_text(const std::string &field, std::string &bytes);
// A number field in 0..max; false for anything else.
bool helper_decode_number(const std::string &field, uint64_t max, uint64_t &value);
// True when the device field (as encoded) is one the protocol carries.
bool helper_device_fits(const std::string &device);

// ---------------------------------------------------------------------------
// Requests
// ---------------------------------------------------------------------------

enum class HelperCommand { LIST, STATUS, INSTALL, BATCH, UNINSTALL, QUIT, STOP };

struct HelperRequest {
    HelperCommand command = HelperCommand::LIST;
    std::string device;        // status, install, uninstall
    bool second_image = false; // install, batch: the second image rather than the main one
    uint64_t length = 0;       // install, batch: the image bytes that follow the line (and a batch's card lines)
    size_t cards = 0;          // batch: the card lines that follow the line
    unsigned give_up_ms = INSTALL_GIVE_UP_MS; // install, batch
    std::string image_hash;                   // install, batch: the image's XXH3-128, 32 lower-case hex digits
};

// The request's line, without its '\n'. The caller keeps the device within
// helper_device_fits; a longer one gives a line the helper refuses.
std::string helper_encode_request(const HelperRequest &request);

enum class HelperRequestParse {
    OK,
    MALFORMED,             // refuse and read the next line
    MALFORMED_SKIP_BYTES,  // an install or batch with readable framing: drop request.cards lines and
                           // request.length bytes, refuse, go on
    MALFORMED_STREAM_LOST, // an install or batch without it: refuse and end the session
};
// Parses one line (without its '\n'). On anything but OK, reason says what is
// wrong with it.
HelperRequestParse helper_parse_request(const std::string &line, HelperRequest &request, std::string &reason);
// What to make of a line cut at HELPER_LINE_MAX bytes (line holds its start):
// always malformed, and the stream is lost when it is an install's or a
// batch's line.
HelperRequestParse helper_parse_overlong_request(const std::string &line_start);

// A batch's card line, without its '\n', under the same terms as the
// request line.
std::string helper_encode_batch_card(const std::string &device);
// False, with the reason, for a line that is not exactly "card <device>".
bool helper_parse_batch_card(const std::string &line, std::string &device, std::string &reason);

// ---------------------------------------------------------------------------
// Answers
// ---------------------------------------------------------------------------

enum class HelperAnswer { DISK, END, STATUS, ATTEMPT, PROGRESS, VERIFYING, PAUSE, INSTALL_RESULT, RESULT, REFUSED };

// One answer line; only the fields of its kind are written and read.
struct HelperMessage {
    HelperAnswer kind = HelperAnswer::END;
    // A batch's answer for one card ("card <job> ..."): ATTEMPT, PROGRESS,
    // VERIFYING, PAUSE, INSTALL_RESULT or REFUSED.
    bool for_card = false;
    size_t card = 0;           // the card's job, 0..INSTALL_BATCH_MAX-1
    DiskEntry disk;            // DISK
    DiskStatus status;         // STATUS
    int attempt = 0;           // ATTEMPT
    uint64_t done = 0;         // PROGRESS
    uint64_t total = 0;        // PROGRESS
    unsigned pause_ms = 0;     // PAUSE
    fs_result result = FS_SUCCESS; // INSTALL_RESULT, RESULT
    bool in_place = false;     // INSTALL_RESULT
    std::string hash;          // INSTALL_RESULT
    CardProblem problem;       // INSTALL_RESULT
    std::string text;          // INSTALL_RESULT: the error text; REFUSED: the reason
};

// The answer's line, without its '\n'; may exceed HELPER_LINE_MAX only when
// a device or text is longer than the helper ever sends (the sender checks).
std::string helper_encode_answer(const HelperMessage &message);
// Parses one line (without its '\n'); false when it is not exactly one of
// the answers above.
bool helper_parse_answer(const std::string &line, HelperMessage &message);

// The caption as a disk line carries it: at most HELPER_CAPTION_MAX bytes,
// cut before a UTF-8 character that would not fit whole.
std::string helper_caption_cut(const std::string &caption);

// ---------------------------------------------------------------------------
// Lines
// ---------------------------------------------------------------------------

enum class HelperLineRead {
    LINE,     // line holds it, without its '\n'
    TOO_LONG, // line holds its first HELPER_LINE_MAX bytes; the rest was read and dropped
    END,      // end of stream (or a read error) before a whole line
};
HelperLineRead helper_read_line(FILE *in, std::string &line);
