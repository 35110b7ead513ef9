/*
 * Turns calls for listing, status, install and uninstall into request lines for a separate helper
 * process, and its answer lines back into results. send_request starts the helper on first use and
 * writes the line; read_answer then takes one answer at a time until the one that ends the
 * request. An install also streams the host file's bytes between the two. The methods share one
 * channel, the last error and the reason the helper went away, all under one lock, so requests run
 * one after another. Once that reason is set, further requests fail with it until restart() clears
 * it.
 */
#include "installer/helper_client.h"

#include "fs/device/host_io.h"
#include "installer/helper_image.h"


namespace {

const char *const NOT_AN_ANSWER = "The disk helper gave an answer that cannot be read: ";
// For a line that parses but does not belong to the request under way. The helper is given up, as
// it is for a line that cannot be read.
const char *const OUT_OF_TURN = "The disk helper gave an answer out of turn: ";
const char *const TOO_LONG_FOR_HELPER = "The device path is too long to be sent to the disk helper.";
// Unlike the two answers above, a refusal leaves the helper running, and the next request can use
// it.
const char *const REFUSED = "The disk helper refused the request: ";

HelperRequest request_of(HelperCommand command, const std::string &device = "")
{
    HelperRequest request;
    request.command = command;
    request.device = device;
    return request;
}

// A few bytes of a line that is not an answer, encoded so they show.
std::string shown(const std::string &line)
{
    // Cut before encoding, so the limit counts raw bytes; a shorter or empty line passes whole.
    return helper_encode_text(line.substr(0, 80));
}

// The install as the helper ended it. Its answer names a failed read-back
// only by the reason text, which the installer fixes for it.
InstallResult install_answered(const HelperMessage &m)
{
    InstallResult result;
    result.code = m.result;
    result.in_place = m.in_place;
    result.hash = m.hash;
    // On success failure, text and problem keep their defaults, whatever the message holds.
    if (m.result != FS_SUCCESS) {
        result.failure = m.text == INSTALL_VERIFY_FAILED_TEXT ? InstallFailure::READ_BACK : InstallFailure::CARD;
        result.text = m.text;
        result.problem = m.problem;
    }
    return result;
}

} // namespace

// signal_number counts when exited is false, exit_status when it is true. pkexec itself ends with
// 126 when its password dialog is dismissed and with 127 when authorisation is not obtained, so
// these two get texts of their own; status 3 gives "The disk helper ended (exit status 3)."
std::string helper_end_reason(bool exited, int exit_status, int signal_number)
{
    if (!exited)
        return "The disk helper was ended by signal " + std::to_string(signal_number) + ".";
    switch (exit_status) {
    case 126:
        return card_problem_text({CardProblemKind::PASSWORD_NOT_GIVEN, 0, 0});
    case 127:
        return card_problem_text({CardProblemKind::HELPER_NOT_ALLOWED, 0, 0});
    default:
        return "The disk helper ended (exit status " + std::to_string(exit_status) + ").";
    }
}

HelperCardService::HelperCardService(std::vector<std::string> command) : command_(std::move(command)) {}

HelperCardService::~HelperCardService()
{
    std::lock_guard<std::mutex> hold(lock_);
    // Without a channel there is no helper to end. Whether quit could be sent is not looked at, as
    // finish() follows either way.
    if (channel_) {
        const std::string quit = helper_encode_request(request_of(HelperCommand::QUIT)) + "\n";
        channel_->send(quit.data(), quit.size());
        channel_->finish();
    }
}

// Takes the same lock as the requests, so a call made from another thread during an install waits
// until the install is over.
std::string HelperCardService::last_error() const
{
    std::lock_guard<std::mutex> hold(lock_);
    return last_error_;
}

// Allows a new start after the helper was lost: with the reason cleared, the next send_request
// starts a fresh one. While a channel is open this changes nothing.
void HelperCardService::restart()
{
    std::lock_guard<std::mutex> hold(lock_);
    if (!channel_)
        gone_reason_.clear();
}

// Expects lock_ to be held by the caller, as do lose_helper, send_request and read_answer.
void HelperCardService::fail(const std::string &reason)
{
    last_error_ = reason;
}

// Gives up the channel and keeps why: the caller's reason if there is one, else what finish()
// reports, else the fixed sentence. gone_reason_ is therefore never empty afterwards, which is
// what blocks further requests.
void HelperCardService::lose_helper(const std::string &reason)
{
    const std::string ended = channel_ ? channel_->finish() : std::string();
    channel_.reset();
    gone_reason_ = !reason.empty() ? reason : !ended.empty() ? ended : "The disk helper has ended.";
    fail(gone_reason_);
}

bool HelperCardService::send_request(const HelperRequest &request)
{
    // Cleared first, so that an earlier request's error is not taken for this one's.
    last_error_.clear();
    if (!gone_reason_.empty()) {
        fail(gone_reason_);
        return false;
    }
    // Measured on the encoded text, since that is what goes into the line, and before any start:
    // an overlong path starts no helper and leaves a running one usable.
    if (!helper_device_fits(helper_encode_text(request.device))) {
        fail(TOO_LONG_FOR_HELPER);
        return false;
    }
    if (!channel_) {
        std::string reason;
        channel_ = helper_channel_start(command_, reason);
        if (!channel_) {
            // A failed start counts as a lost helper: later requests repeat this reason instead of
            // trying again, until restart().
            gone_reason_ = reason;
            fail(reason);
            return false;
        }
    }
    const std::string line = helper_encode_request(request) + "\n";
    if (!channel_->send(line.data(), line.size())) {
        lose_helper();
        return false;
    }
    return true;
}

// Needs an open channel, thus a send_request that returned true. On false the helper has been
// given up and channel_ is null, so the caller must not read again; last_error_ says why.
bool HelperCardService::read_answer(HelperMessage &message)
{
    std::string line;
    switch (helper_read_line(channel_->answers(), line)) {
    case HelperLineRead::END:
        lose_helper();
        return false;
    case HelperLineRead::TOO_LONG:
        lose_helper(NOT_AN_ANSWER + shown(line));
        return false;
    case HelperLineRead::LINE:
        break;
    }
    if (!helper_parse_answer(line, message)) {
        lose_helper(NOT_AN_ANSWER + shown(line));
        return false;
    }
    return true;
}

DiskListing HelperCardService::list(const std::vector<std::string> &)
{
    std::lock_guard<std::mutex> hold(lock_);
    DiskListing listing;
    if (!send_request(request_of(HelperCommand::LIST))) {
        listing.error = last_error_;
        return listing;
    }
    HelperMessage m;
    while (read_answer(m)) {
        if (m.kind == HelperAnswer::DISK) {
            listing.disks.push_back(m.disk);
        } else if (m.kind == HelperAnswer::END) {
            return listing;
        } else if (m.kind == HelperAnswer::REFUSED) {
            fail(REFUSED + m.text);
            break;
        } else {
            lose_helper(OUT_OF_TURN + shown(helper_encode_answer(m)));
            break;
        }
    }
    // Disks read before a failure are dropped: after two DISK lines and a lost helper the caller
    // gets an empty list and the error, not two disks that look like the whole listing.
    listing.disks.clear();
    listing.error = last_error_;
    return listing;
}

// On failure the status carries just the device name beside its defaults; the reason is in
// last_error().
DiskStatus HelperCardService::status(const std::string &device)
{
    std::lock_guard<std::mutex> hold(lock_);
    DiskStatus none;
    none.device = device;
    if (!send_request(request_of(HelperCommand::STATUS, device)))
        return none;
    HelperMessage m;
    if (!read_answer(m))
        return none;
    if (m.kind == HelperAnswer::STATUS)
        return m.status;
    if (m.kind == HelperAnswer::REFUSED)
        fail(REFUSED + m.text);
    else
        lose_helper(OUT_OF_TURN + shown(helper_encode_answer(m)));
    return none;
}

// The lock is held to the end and the observer is called under it, so an observer must not call
// back into this service: the same thread would lock the mutex twice.
InstallResult HelperCardService::install(const InstallRequest &asked, InstallObserver &observer)
{
    std::lock_guard<std::mutex> hold(lock_);
    last_error_.clear();
    // The window's own rights read the host file: the helper never opens a
    // path the window names.
    // Missing, a folder, unreadable or empty: said here, as the installer
    // would say it, and the helper is not asked.
    uint64_t length = 0;
    const CardProblem host_problem = host_file_problem(asked.host_path.c_str(), &length);
    std::unique_ptr<FILE, int (*)(FILE *)> host(
        host_problem.kind == CardProblemKind::NONE ? host_fopen(asked.host_path.c_str(), "rb") : nullptr, fclose);
    // host is null either because the check found a problem and nothing was opened, or because
    // opening failed after the check passed; the second case is given HOST_FILE_UNREADABLE.
    if (!host) {
        const CardProblem problem = host_problem.kind == CardProblemKind::NONE
                                        ? CardProblem{CardProblemKind::HOST_FILE_UNREADABLE, 0, 0}
                                        : host_problem;
        return install_failed(InstallFailure::HOST_FILE,
                              problem.kind == CardProblemKind::HOST_FILE_EMPTY ? FS_INVALID_PARAM : FS_FILE_NOT_FOUND,
                              "The firmware file cannot be opened.", problem);
    }
    // Settled before the request goes out: once a length is announced, the helper expects that
    // many bytes after the line.
    if (!helper_image_length_fits(length))
        return install_failed(InstallFailure::HOST_FILE, FS_INVALID_PARAM,
                               "The firmware file is larger than a file on the card can be.");

    HelperRequest request = request_of(HelperCommand::INSTALL, asked.disk.device_id);
    request.second_image = asked.second_image;
    request.length = length;
    if (!send_request(request))
        return install_failed(InstallFailure::SERVICE, FS_DEVICE, last_error_);
    // The helper answers nothing before it has the whole image.
    const HelperImageCopy sent = helper_copy_image(
        host.get(), length, [this](const char *bytes, size_t piece) { return channel_->send(bytes, piece); });
    if (sent == HelperImageCopy::SINK_REFUSED) {
        lose_helper();
        return install_failed(InstallFailure::SERVICE, FS_DEVICE, last_error_);
    }
    if (sent == HelperImageCopy::SOURCE_ENDED) {
        // The helper waits for bytes that will not come: only the end of its
        // input tells it, and that ends it.
        lose_helper("The disk helper was stopped: the firmware file could not be read whole while it was sent.");
        return install_failed(InstallFailure::HOST_FILE, FS_INTERNAL, last_error_);
    }

    HelperMessage m;
    // A break inside the switch goes back for the next answer; a result, a refusal or an answer
    // out of turn returns. The loop itself ends when read_answer has lost the helper.
    while (read_answer(m)) {
        switch (m.kind) {
        case HelperAnswer::ATTEMPT:
            observer.attempt_started(m.attempt);
            break;
        case HelperAnswer::PROGRESS:
            observer.bytes_written(m.done, m.total);
            break;
        case HelperAnswer::VERIFYING:
            observer.verifying();
            break;
        case HelperAnswer::PAUSE:
            observer.pausing(m.pause_ms);
            break;
        case HelperAnswer::INSTALL_RESULT:
            return install_answered(m);
        case HelperAnswer::REFUSED:
            fail(REFUSED + m.text);
            return install_failed(InstallFailure::SERVICE, FS_DEVICE, last_error_);
        default:
            lose_helper(OUT_OF_TURN + shown(helper_encode_answer(m)));
            return install_failed(InstallFailure::SERVICE, FS_DEVICE, last_error_);
        }
    }
    return install_failed(InstallFailure::SERVICE, FS_DEVICE, last_error_);
}

// FS_DEVICE can be the helper's own result or stand for a request that got none. last_error()
// tells them apart: it is empty when the helper gave the result.
fs_result HelperCardService::uninstall(const std::string &device)
{
    std::lock_guard<std::mutex> hold(lock_);
    if (!send_request(request_of(HelperCommand::UNINSTALL, device)))
        return FS_DEVICE;
    HelperMessage m;
    if (!read_answer(m))
        return FS_DEVICE;
    if (m.kind == HelperAnswer::RESULT)
        return m.result;
    if (m.kind == HelperAnswer::REFUSED)
        fail(REFUSED + m.text);
    else
        lose_helper(OUT_OF_TURN + shown(helper_encode_answer(m)));
    return FS_DEVICE;
}

// Starts no process yet; that happens at the first request.
std::unique_ptr<HelperCardService> make_helper_card_service(const std::vector<std::string> &command)
{
    return std::make_unique<HelperCardService>(command);
}
