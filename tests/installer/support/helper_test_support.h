// Shared pieces of the disk helper's tests: the built holvik-helper run over
// real pipes, line by line, and the firmware that the card holds as mtools
// reads it.
#pragma once
#include "installer/support/card_ops_support.h"
#include "installer/cards/firmware_identity.h"
#include "installer/helper/helper_client.h"
#include "support/peers.h"

#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#ifndef HOLVIK_HELPER_PATH
#error "the helper tests need HOLVIK_HELPER_PATH (tests/CMakeLists.txt)"
#endif

constexpr uint64_t HELPER_TEST_MiB = 1024 * 1024;
// The last field of an install's or a batch's line: the give-up time the
// window sends unless told otherwise.
inline const std::string GIVE_UP_FIELD = " " + std::to_string(INSTALL_GIVE_UP_MS);
// The last field of an install's or a batch's line, after the give-up
// time: the hash of the image bytes that follow.
inline std::string image_hash_field(const std::string &image)
{
    return " " + hash_hex(XXH3_128bits(image.data(), image.size()));
}
inline std::string image_hash_field(const std::vector<uint8_t> &image)
{
    return " " + hash_hex(XXH3_128bits(image.data(), image.size()));
}
// mtools reads a FAT32 volume only from 65525 clusters on: 64 MiB of
// 512-byte clusters. Placeholders of 700 groups of 4 KiB hold 2.7 MiB.
inline PreformattedCardParams helper_test_card() { return card_params(64 * HELPER_TEST_MiB, 3, 700); }

inline std::vector<uint8_t> file_bytes(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// The helper started with args (and, before it, "env NAME=VALUE..." when
// environment is given), spoken to line by line.
class HelperProcess {
public:
    explicit HelperProcess(const std::vector<std::string> &args, const std::vector<std::string> &environment = {})
    {
        std::vector<std::string> command;
        if (!environment.empty()) {
            command.push_back("env");
            command.insert(command.end(), environment.begin(), environment.end());
        }
        command.push_back(HOLVIK_HELPER_PATH);
        command.insert(command.end(), args.begin(), args.end());
        channel_ = helper_channel_start(command, start_reason_);
    }
    ~HelperProcess() { finish(); }

    bool started() const { return channel_ != nullptr; }
    const std::string &start_reason() const { return start_reason_; }
    bool send(const std::string &bytes) { return channel_->send(bytes.data(), bytes.size()); }
    bool send(const std::vector<uint8_t> &bytes) { return channel_->send(bytes.data(), bytes.size()); }
    // The next line; "<end>" at the end of the helper's output.
    std::string line()
    {
        std::string text;
        switch (helper_read_line(channel_->answers(), text)) {
        case HelperLineRead::LINE:
            return text;
        case HelperLineRead::TOO_LONG:
            return "<too long>";
        case HelperLineRead::END:
            break;
        }
        return "<end>";
    }
    // Lines up to and including the first that ends an answer.
    std::vector<std::string> answer()
    {
        std::vector<std::string> lines;
        for (;;) {
            lines.push_back(line());
            const std::string &last = lines.back();
            HelperMessage m;
            if (last == "<end>" || last == "<too long>" || !helper_parse_answer(last, m))
                return lines;
            if (m.kind == HelperAnswer::END || m.kind == HelperAnswer::STATUS ||
                m.kind == HelperAnswer::INSTALL_RESULT || m.kind == HelperAnswer::RESULT ||
                m.kind == HelperAnswer::REFUSED)
                return lines;
        }
    }
    // One request line and its answer.
    std::vector<std::string> ask(const std::string &request)
    {
        if (!send(request + "\n"))
            return {"<cannot send>"};
        return answer();
    }
    // Why the helper ended (helper_end_reason) after its input ended.
    std::string finish()
    {
        if (!channel_)
            return "";
        std::string reason = channel_->finish();
        channel_.reset();
        return reason;
    }

private:
    std::unique_ptr<HelperChannel> channel_;
    std::string start_reason_;
};

// A line's first field.
inline std::string first_field(const std::string &line)
{
    return line.substr(0, line.find(' '));
}
