/*
 * Turns the protocol's requests and answers into single lines and back, and reads such lines from
 * a stream. Encoders build each field and join them with one space; parsers split the line at
 * every space, pick the message by its first word (for answers by the number of fields too) and
 * hand each field to a strict decoder for its kind. A parser fills a local message and copies it
 * out once all fields have passed, so the caller's object stays as it was on failure. The
 * exception is an install or batch with readable framing, whose length and card count are handed
 * over even when the rest is bad. Nothing is kept between calls.
 */
#include "installer/helper/helper_protocol.h"

#include "installer/helper/helper_image.h"
#include "installer/words/text_cut.h"

#include <cerrno>
#include <vector>

namespace {

constexpr char HEX_DIGITS[] = "0123456789ABCDEF";
constexpr size_t HASH_DIGITS = 32;
constexpr uint64_t U32_MAX = 0xFFFFFFFFu;

// Encoder and decoder both ask this one question, which is what keeps them exact opposites. Space
// and '\n' lie below 0x21, so an encoded text can break neither a field nor a line.
bool needs_escape(unsigned char byte)
{
    return byte < 0x21 || byte > 0x7E || byte == '%';
}

int hex_value(char digit)
{
    if (digit >= '0' && digit <= '9')
        return digit - '0';
    if (digit >= 'A' && digit <= 'F')
        return digit - 'A' + 10;
    return -1; // lower case too: one encoding per text
}

// Every single space separates two fields.
std::vector<std::string> split_fields(const std::string &line)
{
    // Starts with one empty field, so even an empty line gives a fields[0] and the callers may
    // read it unchecked.
    std::vector<std::string> fields(1);
    for (char c : line) {
        if (c == ' ')
            fields.emplace_back();
        else
            fields.back() += c;
    }
    return fields;
}

// Undoes split_fields as long as no field holds a space of its own. An empty last field leaves a
// trailing space, which must stay: without it the line would come back one field short.
std::string join_fields(const std::vector<std::string> &fields)
{
    std::string line;
    for (size_t i = 0; i < fields.size(); i++) {
        if (i > 0)
            line += ' ';
        line += fields[i];
    }
    return line;
}

// The limit applies to the field as encoded, before decoding. An empty field has to be refused
// here because helper_decode_text takes it as a valid empty text.
bool decode_device(const std::string &field, std::string &device)
{
    return helper_device_fits(field) && !field.empty() && helper_decode_text(field, device);
}

bool decode_flag(const std::string &field, bool &flag)
{
    uint64_t value = 0;
    if (!helper_decode_number(field, 1, value))
        return false;
    flag = value == 1;
    return true;
}

// Lets the empty hash through, since a result line may carry none; a caller that needs a hash
// tests for that itself, as parse_image_request does.
bool decode_hash(const std::string &field, std::string &hash)
{
    if (!field.empty() && field.size() != HASH_DIGITS)
        return false;
    for (char c : field)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
            return false;
    hash = field;
    return true;
}

const char *slot_word(bool second_image) { return second_image ? "second" : "main"; }

bool decode_slot(const std::string &field, bool &second_image)
{
    if (field != "main" && field != "second")
        return false;
    second_image = field == "second";
    return true;
}

const char *const CARD_WORD = "card";

// The answers a batch tags with a card's job.
bool answers_for_a_card(HelperAnswer kind)
{
    // The plain RESULT is not among them: a card's install ends with the eight-field
    // INSTALL_RESULT. helper_parse_answer uses this to refuse lines such as "card 0 end".
    switch (kind) {
    case HelperAnswer::ATTEMPT:
    case HelperAnswer::PROGRESS:
    case HelperAnswer::VERIFYING:
    case HelperAnswer::PAUSE:
    case HelperAnswer::INSTALL_RESULT:
    case HelperAnswer::REFUSED:
        return true;
    default:
        return false;
    }
}

// An install's or a batch's line: how its image and card lines are framed
// decides whether the stream can go on, so that is read first.
HelperRequestParse parse_image_request(const std::vector<std::string> &fields, HelperRequest &request,
                                       std::string &reason)
{
    HelperRequest parsed;
    const bool batch = fields[0] == "batch";
    uint64_t cards = 0;
    // The field count is tested first because the other conditions index into fields. An install
    // has its length in field 3; a batch names no device in its line, so its length is in field 2
    // and its count in field 3. A count of 0 passes the number check and is refused separately.
    if (fields.size() != 6 ||
        !helper_decode_number(fields[batch ? 2 : 3], UINT64_MAX, parsed.length) ||
        !helper_image_length_fits(parsed.length) ||
        (batch && (!helper_decode_number(fields[3], INSTALL_BATCH_MAX, cards) || cards == 0))) {
        reason = batch ? "batch needs a slot, a length (0 to 4294967295), a count of cards (1 to " +
                             std::to_string(INSTALL_BATCH_MAX) +
                             "), a give-up time and the image's hash, one space apart"
                       : "install needs a device, a slot, a length (0 to 4294967295), a give-up time and the "
                         "image's hash, one space apart";
        return HelperRequestParse::MALFORMED_STREAM_LOST;
    }
    parsed.cards = size_t(cards);
    // Handed over before the remaining checks, because a caller told MALFORMED_SKIP_BYTES needs
    // length and cards to know how much to drop. For an install, cards is 0. The command is still
    // the default LIST at this point and is set only on success, so it says nothing on those
    // failures.
    request = parsed;
    if (!batch && !decode_device(fields[1], request.device)) {
        reason = "install names no well-formed device";
        return HelperRequestParse::MALFORMED_SKIP_BYTES;
    }
    if (!decode_slot(fields[batch ? 1 : 2], request.second_image)) {
        reason = fields[0] + "'s slot is neither \"main\" nor \"second\"";
        return HelperRequestParse::MALFORMED_SKIP_BYTES;
    }
    uint64_t give_up_ms = 0;
    // helper_decode_number has only an upper limit, so the lower one is tested here: "999" is
    // refused, "1000" and "3600000" pass.
    if (!helper_decode_number(fields[4], HELPER_GIVE_UP_MAX_MS, give_up_ms) || give_up_ms < HELPER_GIVE_UP_MIN_MS) {
        reason = fields[0] + "'s give-up time is not a number of milliseconds from " +
                 std::to_string(HELPER_GIVE_UP_MIN_MS) + " to " + std::to_string(HELPER_GIVE_UP_MAX_MS);
        return HelperRequestParse::MALFORMED_SKIP_BYTES;
    }
    request.give_up_ms = unsigned(give_up_ms);
    // Always given: the helper installs nothing it cannot compare.
    if (fields[5].empty() || !decode_hash(fields[5], request.image_hash)) {
        reason = fields[0] + "'s image hash is not 32 lower-case hexadecimal digits";
        return HelperRequestParse::MALFORMED_SKIP_BYTES;
    }
    request.command = batch ? HelperCommand::BATCH : HelperCommand::INSTALL;
    return HelperRequestParse::OK;
}

} // namespace

std::string helper_encode_text(const std::string &bytes)
{
    std::string field;
    field.reserve(bytes.size());
    for (char c : bytes) {
        // Where char is signed, a byte such as 0xC3 is negative, and shifting it would index
        // outside HEX_DIGITS. As unsigned it gives 12 and 3, written "%C3".
        const unsigned char byte = static_cast<unsigned char>(c);
        if (needs_escape(byte)) {
            field += '%';
            field += HEX_DIGITS[byte >> 4];
            field += HEX_DIGITS[byte & 15];
        } else {
            field += c;
        }
    }
    return field;
}

bool helper_decode_text(const std::string &field, std::string &bytes)
{
    std::string out;
    out.reserve(field.size());
    for (size_t i = 0; i < field.size(); i++) {
        const unsigned char byte = static_cast<unsigned char>(field[i]);
        if (byte == '%') {
            // Both digits must lie inside the field: "%2" has size 2 and fails at i = 0 (2 >= 2),
            // "%20" has size 3 and goes on.
            if (i + 2 >= field.size())
                return false;
            const int high = hex_value(field[i + 1]), low = hex_value(field[i + 2]);
            if (high < 0 || low < 0)
                return false;
            const unsigned char escaped = static_cast<unsigned char>(high * 16 + low);
            // An escape that was not needed is refused: "%41" would be a second spelling of "A".
            if (!needs_escape(escaped))
                return false;
            out += static_cast<char>(escaped);
            // Steps over the two digits; the loop's own i++ steps over the '%'.
            i += 2;
        } else if (needs_escape(byte)) {
            return false;
        } else {
            out += static_cast<char>(byte);
        }
    }
    bytes = std::move(out);
    return true;
}

bool helper_decode_number(const std::string &field, uint64_t max, uint64_t &value)
{
    // Refuses "" and "007" but keeps "0", so each number has one spelling.
    if (field.empty() || (field.size() > 1 && field[0] == '0'))
        return false;
    uint64_t n = 0;
    for (char c : field) {
        if (c < '0' || c > '9')
            return false;
        const uint64_t digit = uint64_t(c - '0');
        // Tests n * 10 + digit > max without computing it, so nothing overflows even when max is
        // UINT64_MAX. The first half keeps max - digit from wrapping below zero. With max
        // 4294967295 and the field "4294967296", the last step has n = 429496729 and digit 6:
        // (4294967295 - 6) / 10 is 429496728, less than n, so it is refused; a last digit of 5
        // gives 429496729 and passes.
        if (digit > max || n > (max - digit) / 10)
            return false;
        n = n * 10 + digit;
    }
    value = n;
    return true;
}

bool helper_device_fits(const std::string &device_field)
{
    // Counts encoded bytes, and an escaped byte takes three: a path made only of such bytes fits
    // up to 1024 of them.
    return device_field.size() <= HELPER_DEVICE_FIELD_MAX;
}

std::string helper_encode_request(const HelperRequest &request)
{
    switch (request.command) {
    case HelperCommand::LIST:
        return "list";
    case HelperCommand::STATUS:
        return "status " + helper_encode_text(request.device);
    case HelperCommand::INSTALL:
        return join_fields({"install", helper_encode_text(request.device), slot_word(request.second_image),
                            std::to_string(request.length), std::to_string(request.give_up_ms), request.image_hash});
    case HelperCommand::BATCH:
        return join_fields({"batch", slot_word(request.second_image), std::to_string(request.length),
                            std::to_string(request.cards), std::to_string(request.give_up_ms), request.image_hash});
    case HelperCommand::UNINSTALL:
        return "uninstall " + helper_encode_text(request.device);
    case HelperCommand::QUIT:
        return "quit";
    case HelperCommand::STOP:
        return "stop";
    }
    return "";
}

HelperRequestParse helper_parse_request(const std::string &line, HelperRequest &request, std::string &reason)
{
    // Catches only a line passed in whole. helper_read_line cuts a long line to exactly
    // HELPER_LINE_MAX bytes, which this test lets through, so after TOO_LONG the caller has to use
    // helper_parse_overlong_request instead.
    if (line.size() > HELPER_LINE_MAX) {
        reason = "line longer than " + std::to_string(HELPER_LINE_MAX) + " bytes";
        return helper_parse_overlong_request(line);
    }
    const std::vector<std::string> fields = split_fields(line);
    const std::string &command = fields[0];
    HelperRequest parsed;
    // Taken out first because these two have raw bytes behind their line, and so failure kinds of
    // their own; the requests below can only be MALFORMED.
    if (command == "install" || command == "batch")
        return parse_image_request(fields, request, reason);
    if (command == "list" || command == "quit" || command == "stop") {
        if (fields.size() != 1) {
            reason = command + " takes no argument";
            return HelperRequestParse::MALFORMED;
        }
        parsed.command = command == "list"   ? HelperCommand::LIST
                         : command == "quit" ? HelperCommand::QUIT
                                             : HelperCommand::STOP;
        request = parsed;
        return HelperRequestParse::OK;
    }
    if (command == "status" || command == "uninstall") {
        if (fields.size() != 2 || !decode_device(fields[1], parsed.device)) {
            reason = command + " needs one well-formed device";
            return HelperRequestParse::MALFORMED;
        }
        parsed.command = command == "status" ? HelperCommand::STATUS : HelperCommand::UNINSTALL;
        request = parsed;
        return HelperRequestParse::OK;
    }
    reason = "unknown request";
    return HelperRequestParse::MALFORMED;
}

HelperRequestParse helper_parse_overlong_request(const std::string &line_start)
{
    // The cut leaves the first field readable, as the keywords are far shorter than the limit.
    // Only that word matters: it tells whether image bytes follow that can no longer be counted.
    const std::string command = split_fields(line_start)[0];
    return command == "install" || command == "batch" ? HelperRequestParse::MALFORMED_STREAM_LOST
                                                      : HelperRequestParse::MALFORMED;
}

std::string helper_encode_batch_card(const std::string &device)
{
    return join_fields({CARD_WORD, helper_encode_text(device)});
}

bool helper_parse_batch_card(const std::string &line, std::string &device, std::string &reason)
{
    const std::vector<std::string> fields = split_fields(line);
    // A line cut at HELPER_LINE_MAX by helper_read_line fails here too: after "card " it would
    // leave 4091 bytes of device, more than the 3072 allowed.
    if (line.size() > HELPER_LINE_MAX || fields.size() != 2 || fields[0] != CARD_WORD ||
        !decode_device(fields[1], device)) {
        reason = "a batch's card line needs the word \"card\" and one well-formed device";
        return false;
    }
    return true;
}

std::string helper_encode_answer(const HelperMessage &m)
{
    // Encodes the same message without its tag and puts "card <job>" in front. Clearing for_card
    // in the copy ends the recursion after one step. The inner answer is joined as if it were one
    // field, so its own spaces become field separators of the whole line.
    if (m.for_card) {
        HelperMessage untagged = m;
        untagged.for_card = false;
        return join_fields({CARD_WORD, std::to_string(m.card), helper_encode_answer(untagged)});
    }
    switch (m.kind) {
    case HelperAnswer::DISK:
        return join_fields({"disk", helper_encode_text(m.disk.device_id), std::to_string(m.disk.size_mib),
                            helper_encode_text(m.disk.caption)});
    case HelperAnswer::END:
        return "end";
    case HelperAnswer::STATUS: {
        const DiskStatus &s = m.status;
        return join_fields({"status", s.valid ? "1" : "0", helper_encode_text(s.device),
                            helper_encode_text(s.volumes), helper_encode_text(s.label), std::to_string(s.size_mib),
                            std::to_string(s.fw_count), std::to_string(s.fw_empty),
                            std::to_string(int(s.first_sector)), std::to_string(s.fw_space)});
    }
    case HelperAnswer::ATTEMPT:
        return "attempt " + std::to_string(m.attempt);
    case HelperAnswer::PROGRESS:
        return join_fields({"progress", std::to_string(m.done), std::to_string(m.total)});
    case HelperAnswer::VERIFYING:
        return "verifying";
    case HelperAnswer::PAUSE:
        return "pause " + std::to_string(m.pause_ms);
    case HelperAnswer::INSTALL_RESULT:
        return join_fields({"result", std::to_string(int(m.result)), m.in_place ? "1" : "0", m.hash,
                            card_problem_word(m.problem.kind), std::to_string(m.problem.image_bytes),
                            std::to_string(m.problem.space_bytes), helper_encode_text(m.text)});
    // Shares the word "result" with INSTALL_RESULT; the parser tells them apart by the count, two
    // fields against eight.
    case HelperAnswer::RESULT:
        return "result " + std::to_string(int(m.result));
    case HelperAnswer::REFUSED:
        return "refused " + helper_encode_text(m.text);
    }
    return "";
}

bool helper_parse_answer(const std::string &line, HelperMessage &message)
{
    if (line.size() > HELPER_LINE_MAX)
        return false;
    const std::vector<std::string> f = split_fields(line);
    const std::string &word = f[0];
    HelperMessage m;
    uint64_t a = 0, b = 0, c = 0, d = 0;
    if (word == CARD_WORD) {
        // "card <job> " and an answer of one card's install.
        const size_t answer_start = f.size() < 3 ? 0 : word.size() + 1 + f[1].size() + 1;
        // The rest of the line is parsed as an answer of its own, cut from the original text so
        // that its empty fields survive. In "card 3 verifying" it starts at 4 + 1 + 1 + 1 = 7. A
        // tag inside a tag comes back with for_card set and is refused.
        if (f.size() < 3 || !helper_decode_number(f[1], INSTALL_BATCH_MAX - 1, a) ||
            !helper_parse_answer(line.substr(answer_start), m) || m.for_card || !answers_for_a_card(m.kind))
            return false;
        m.for_card = true;
        m.card = size_t(a);
    } else if (word == "disk" && f.size() == 4) {
        m.kind = HelperAnswer::DISK;
        if (!decode_device(f[1], m.disk.device_id) || !helper_decode_number(f[2], U32_MAX, a) ||
            !helper_decode_text(f[3], m.disk.caption))
            return false;
        m.disk.size_mib = uint32_t(a);
    } else if (word == "end" && f.size() == 1) {
        m.kind = HelperAnswer::END;
    } else if (word == "status" && f.size() == 10) {
        m.kind = HelperAnswer::STATUS;
        DiskStatus &s = m.status;
        if (!decode_flag(f[1], s.valid) || !decode_device(f[2], s.device) || !helper_decode_text(f[3], s.volumes) ||
            !helper_decode_text(f[4], s.label) || !helper_decode_number(f[5], U32_MAX, a) ||
            !helper_decode_number(f[6], 2, b) || !helper_decode_number(f[7], 2, c) ||
            !helper_decode_number(f[8], FS_FIRST_SECTOR_LOST, d) || !helper_decode_number(f[9], UINT64_MAX, s.fw_space))
            return false;
        // The limits passed to the decoder above make these narrowing casts lossless.
        s.size_mib = uint32_t(a);
        s.fw_count = int32_t(b);
        s.fw_empty = int32_t(c);
        s.first_sector = fs_first_sector(d);
    } else if (word == "attempt" && f.size() == 2) {
        m.kind = HelperAnswer::ATTEMPT;
        if (!helper_decode_number(f[1], INSTALL_ATTEMPTS, a) || a == 0)
            return false;
        m.attempt = int(a);
    } else if (word == "progress" && f.size() == 3) {
        m.kind = HelperAnswer::PROGRESS;
        // "progress 0 0" is valid, so a receiver that works out a share must expect a total of 0.
        if (!helper_decode_number(f[1], U32_MAX, m.done) || !helper_decode_number(f[2], U32_MAX, m.total) ||
            m.done > m.total)
            return false;
    } else if (word == "verifying" && f.size() == 1) {
        m.kind = HelperAnswer::VERIFYING;
    } else if (word == "pause" && f.size() == 2) {
        m.kind = HelperAnswer::PAUSE;
        if (!helper_decode_number(f[1], U32_MAX, a))
            return false;
        m.pause_ms = unsigned(a);
    } else if (word == "result" && f.size() == 8) {
        m.kind = HelperAnswer::INSTALL_RESULT;
        if (!helper_decode_number(f[1], HELPER_RESULT_MAX, a) || !decode_flag(f[2], m.in_place) ||
            !decode_hash(f[3], m.hash) || !card_problem_from_word(f[4], m.problem.kind) ||
            !helper_decode_number(f[5], UINT64_MAX, m.problem.image_bytes) ||
            !helper_decode_number(f[6], UINT64_MAX, m.problem.space_bytes) || !helper_decode_text(f[7], m.text))
            return false;
        // The number was held to HELPER_RESULT_MAX above, which is what makes the cast to the enum
        // sound.
        m.result = fs_result(a);
    } else if (word == "result" && f.size() == 2) {
        m.kind = HelperAnswer::RESULT;
        if (!helper_decode_number(f[1], HELPER_RESULT_MAX, a))
            return false;
        m.result = fs_result(a);
    } else if (word == "refused" && f.size() == 2) {
        m.kind = HelperAnswer::REFUSED;
        if (!helper_decode_text(f[1], m.text))
            return false;
    } else {
        return false;
    }
    message = std::move(m);
    return true;
}

// Cuts the raw bytes, before encoding. At worst 256 bytes become 768, and the longest disk line is
// then 5 + 3072 + 1 + 10 + 1 + 768 = 3857 bytes, below HELPER_LINE_MAX.
std::string helper_caption_cut(const std::string &caption) { return utf8_cut(caption, HELPER_CAPTION_MAX); }

HelperLineRead helper_read_line(FILE *in, std::string &line)
{
    line.clear();
    bool too_long = false;
    for (;;) {
        // Kept as an int: in a char, the byte 0xFF could not be told from EOF.
        const int c = getc(in);
        if (c == EOF) {
            // A signal handler that interrupted the read took nothing from
            // the stream: read on.
            if (ferror(in) && errno == EINTR) {
                // The error flag stays set until cleared. Left on, it would make a later true end
                // of the stream look like another interruption while errno still holds EINTR, and
                // the loop would not end.
                clearerr(in);
                continue;
            }
            // Bytes read since the last '\n' may still be in line; they are no line, and the
            // caller should not use them.
            return HelperLineRead::END;
        }
        if (c == '\n')
            return too_long ? HelperLineRead::TOO_LONG : HelperLineRead::LINE;
        // Exactly HELPER_LINE_MAX bytes still make a LINE; one more sets too_long. Reading goes on
        // to the '\n' either way, so the next call starts at the next line.
        if (line.size() < HELPER_LINE_MAX)
            line += static_cast<char>(c);
        else
            too_long = true;
    }
}
