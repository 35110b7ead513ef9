#include "installer/helper/helper_client.h"

#include "fs/device/host_io.h"
#include "installer/cards/firmware_identity.h"
#include "installer/helper/helper_image.h"
#include "installer/cards/install_batch.h"

#include <algorithm>
#include <cstring>

namespace {

const char *const NOT_AN_ANSWER = "The disk helper gave an answer that cannot be read: ";
const char *const OUT_OF_TURN = "The disk helper gave an answer out of turn: ";
const char *const TOO_LONG_FOR_HELPER = "The device path is too long to be sent to the disk helper.";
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
    return helper_encode_text(line.substr(0, 80));
}

// What ended a failed install, as far as its answer tells: a failed
// read-back only by the reason text, which the installer fixes for it; a
// stop and a firmware file that changed by their problems.
InstallFailure failure_answered(const HelperMessage &m)
{
    if (m.text == INSTALL_VERIFY_FAILED_TEXT)
        return InstallFailure::READ_BACK;
    switch (m.problem.kind) {
    case CardProblemKind::INSTALL_STOPPED:
        return InstallFailure::STOPPED;
    case CardProblemKind::HOST_FILE_CHANGED:
        return InstallFailure::HOST_FILE;
    default:
        return InstallFailure::CARD;
    }
}

// The install as the helper ended it.
InstallResult install_answered(const HelperMessage &m)
{
    InstallResult result;
    result.code = m.result;
    result.in_place = m.in_place;
    result.hash = m.hash;
    if (m.result != FS_SUCCESS) {
        result.failure = failure_answered(m);
        result.text = m.text;
        result.problem = m.problem;
    }
    return result;
}

unsigned give_up_sent(unsigned give_up_ms)
{
    return std::min(std::max(give_up_ms, HELPER_GIVE_UP_MIN_MS), HELPER_GIVE_UP_MAX_MS);
}

using HostImage = std::shared_ptr<FirmwareIdentity>;

const char *const HOST_FILE_CHANGED_TEXT = "The firmware file changed while it was read.";
const char *const HOST_FILE_UNREAD_TEXT = "The firmware file could not be read again while it was sent.";

// The window's own rights read the host file: the helper never opens a path
// the window names. The file is opened once and read through once, which
// fixes the length and the hash that the request announces; its bytes are
// sent later from the same open file. Missing, a folder, unreadable, empty,
// too large or changing while it is read: said here, as the installer would
// say it, and the helper is not asked.
HostImage open_host_image(const std::string &path, InstallResult &failure)
{
    uint64_t length = 0;
    const CardProblem host_problem = host_file_problem(path.c_str(), &length);
    HostImage host;
    if (host_problem.kind == CardProblemKind::NONE)
        host = FirmwareIdentity::open(path.c_str(), FIRMWARE_COPY_CHUNK);
    if (!host) {
        const CardProblem problem = host_problem.kind == CardProblemKind::NONE
                                        ? CardProblem{CardProblemKind::HOST_FILE_UNREADABLE, 0, 0}
                                        : host_problem;
        failure = install_failed(InstallFailure::HOST_FILE,
                                 problem.kind == CardProblemKind::HOST_FILE_EMPTY ? FS_INVALID_PARAM : FS_FILE_NOT_FOUND,
                                 "The firmware file cannot be opened.", problem);
        return nullptr;
    }
    if (!helper_image_length_fits(host->length())) {
        failure = install_failed(InstallFailure::HOST_FILE, FS_INVALID_PARAM,
                                 "The firmware file is larger than a file on the card can be.");
        return nullptr;
    }
    // Another length than the check's: it changed between the two.
    FirmwareRead read = host->length() == length ? FirmwareRead::OK : FirmwareRead::CHANGED;
    std::unique_ptr<uint8_t[]> piece(new uint8_t[host->piece_size()]);
    for (uint64_t n = 0; n < host->pieces() && read == FirmwareRead::OK; n++)
        read = host->read_piece(n, piece.get());
    if (read == FirmwareRead::CHANGED) {
        failure = install_failed(InstallFailure::HOST_FILE, FS_INTERNAL, HOST_FILE_CHANGED_TEXT,
                                 {CardProblemKind::HOST_FILE_CHANGED, 0, 0});
        return nullptr;
    }
    if (read == FirmwareRead::FAILED) {
        failure = install_failed(InstallFailure::HOST_FILE, FS_FILE_NOT_FOUND, "The firmware file cannot be read.",
                                 {CardProblemKind::HOST_FILE_UNREADABLE, 0, 0});
        return nullptr;
    }
    return host;
}

// The helper's answer for a card, with what the window found while it sent
// the image: a file it could no longer read made the image the helper got
// differ, which the helper can only call a change.
InstallResult as_sent(InstallResult result, FirmwareRead sent)
{
    if (sent == FirmwareRead::FAILED && result.problem.kind == CardProblemKind::HOST_FILE_CHANGED) {
        result.problem = {CardProblemKind::HOST_FILE_UNREADABLE, 0, 0};
        result.text = HOST_FILE_UNREAD_TEXT;
    }
    return result;
}

// The results of a batch as its cards end, each told to the observer once.
class BatchResults {
public:
    BatchResults(size_t count, BatchObserver &observer) : results_(count), ended_(count, false), observer_(observer) {}
    bool ended(size_t card) const { return ended_[card]; }
    bool all_ended() const { return std::find(ended_.begin(), ended_.end(), false) == ended_.end(); }
    const std::vector<InstallResult> &all() const { return results_; }
    void end(size_t card, const InstallResult &result)
    {
        results_[card] = result;
        ended_[card] = true;
        observer_.finished(card, result);
    }
    // Every card not ended so far ends with result.
    std::vector<InstallResult> end_rest(const InstallResult &result)
    {
        for (size_t card = 0; card < results_.size(); card++)
            if (!ended_[card])
                end(card, result);
        return results_;
    }

private:
    std::vector<InstallResult> results_;
    std::vector<bool> ended_;
    BatchObserver &observer_;
};

} // namespace

// The request's Stop routed to the helper for as long as it lives; nothing
// without a Stop.
class HelperCardService::StopRelay {
public:
    StopRelay(HelperCardService &service, std::shared_ptr<InstallStop> stop) : service_(service), stop_(std::move(stop))
    {
        if (!stop_)
            return;
        {
            std::lock_guard<std::mutex> hold(service_.stop_route_->lock);
            service_.stop_route_->to = service_.channel_.get();
        }
        // At once when the stop came while the image was sent.
        stop_->listen([route = service_.stop_route_] {
            static const std::string line = helper_encode_request(request_of(HelperCommand::STOP)) + "\n";
            std::lock_guard<std::mutex> hold(route->lock);
            if (route->to)
                route->to->send(line.data(), line.size());
        });
    }
    ~StopRelay()
    {
        if (!stop_)
            return;
        service_.close_stop_route();
        stop_->listen(nullptr);
    }
    StopRelay(const StopRelay &) = delete;
    StopRelay &operator=(const StopRelay &) = delete;

private:
    HelperCardService &service_;
    std::shared_ptr<InstallStop> stop_;
};

void HelperCardService::close_stop_route()
{
    std::lock_guard<std::mutex> hold(stop_route_->lock);
    stop_route_->to = nullptr;
}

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
    if (channel_) {
        const std::string quit = helper_encode_request(request_of(HelperCommand::QUIT)) + "\n";
        channel_->send(quit.data(), quit.size());
        channel_->finish();
    }
}

std::string HelperCardService::last_error() const
{
    std::lock_guard<std::mutex> hold(lock_);
    return last_error_;
}

void HelperCardService::restart()
{
    std::lock_guard<std::mutex> hold(lock_);
    if (!channel_)
        gone_reason_.clear();
}

void HelperCardService::fail(const std::string &reason)
{
    last_error_ = reason;
}

void HelperCardService::lose_helper(const std::string &reason)
{
    close_stop_route();
    const std::string ended = channel_ ? channel_->finish() : std::string();
    channel_.reset();
    gone_reason_ = !reason.empty() ? reason : !ended.empty() ? ended : "The disk helper has ended.";
    fail(gone_reason_);
}

bool HelperCardService::send_request(const HelperRequest &request)
{
    last_error_.clear();
    if (!gone_reason_.empty()) {
        fail(gone_reason_);
        return false;
    }
    if (!helper_device_fits(helper_encode_text(request.device))) {
        fail(TOO_LONG_FOR_HELPER);
        return false;
    }
    if (!channel_) {
        std::string reason;
        channel_ = helper_channel_start(command_, reason);
        if (!channel_) {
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
    listing.disks.clear();
    listing.error = last_error_;
    return listing;
}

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

void HelperCardService::set_image_fixed_hook(std::function<void(const std::string &)> hook)
{
    std::lock_guard<std::mutex> hold(lock_);
    image_fixed_hook_ = std::move(hook);
}

void HelperCardService::image_fixed(const std::string &host_path)
{
    if (image_fixed_hook_)
        image_fixed_hook_(host_path);
}

bool HelperCardService::send_image(FirmwareIdentity &host, FirmwareRead &sent, InstallResult &failure)
{
    // The helper answers nothing before it has the whole image. Each piece
    // is read again and compared with the first reading; from the first
    // that is not the same on, zeros take the file's place, so that the
    // helper still gets exactly the bytes announced, finds their hash
    // differ and touches no card (the other way to end the image, ending
    // the helper's input, would end the helper and ask for the password
    // again).
    std::unique_ptr<uint8_t[]> piece(new uint8_t[host.piece_size()]);
    sent = FirmwareRead::OK;
    for (uint64_t n = 0; n < host.pieces(); n++) {
        const size_t length = host.piece_length(n);
        if (sent == FirmwareRead::OK) {
            sent = host.read_piece(n, piece.get());
            if (sent != FirmwareRead::OK)
                memset(piece.get(), 0, host.piece_size());
        }
        if (!channel_->send(piece.get(), length)) {
            lose_helper();
            failure = install_failed(InstallFailure::SERVICE, FS_DEVICE, last_error_);
            return false;
        }
    }
    return true;
}

InstallResult HelperCardService::install(const InstallRequest &asked, InstallObserver &observer)
{
    std::lock_guard<std::mutex> hold(lock_);
    last_error_.clear();
    InstallResult failure;
    const HostImage host = open_host_image(asked.host_path, failure);
    if (!host)
        return failure;

    HelperRequest request = request_of(HelperCommand::INSTALL, asked.disk.device_id);
    request.second_image = asked.second_image;
    request.length = host->length();
    request.give_up_ms = give_up_sent(asked.give_up_ms);
    request.image_hash = host->digest_hex();
    if (!send_request(request))
        return install_failed(InstallFailure::SERVICE, FS_DEVICE, last_error_);
    image_fixed(asked.host_path);
    FirmwareRead sent = FirmwareRead::OK;
    if (!send_image(*host, sent, failure))
        return failure;

    const StopRelay relay(*this, asked.stop);
    HelperMessage m;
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
            return as_sent(install_answered(m), sent);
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

std::vector<InstallResult> HelperCardService::install_many(const BatchRequest &asked, BatchObserver &observer)
{
    std::lock_guard<std::mutex> hold(lock_);
    last_error_.clear();
    BatchResults results(asked.disks.size(), observer);
    // Refused before anything starts, as install_batch refuses it.
    std::vector<DiskEntry> distinct;
    if (!batch_distinct_disks(asked.disks, distinct) || distinct.size() != asked.disks.size())
        return results.end_rest(install_failed(InstallFailure::CARD, FS_INVALID_PARAM,
                                               batch_too_many_text(asked.disks.size()),
                                               {CardProblemKind::UNEXPECTED, 0, 0}));
    InstallResult failure;
    const HostImage host = open_host_image(asked.host_path, failure);
    if (!host)
        return results.end_rest(failure);

    // A card's job is its place among the cards sent.
    std::vector<size_t> card_of_job;
    std::string card_lines;
    for (size_t card = 0; card < asked.disks.size(); card++) {
        const std::string &device = asked.disks[card].device_id;
        if (!helper_device_fits(helper_encode_text(device))) {
            results.end(card, install_failed(InstallFailure::SERVICE, FS_DEVICE, TOO_LONG_FOR_HELPER));
            continue;
        }
        card_of_job.push_back(card);
        card_lines += helper_encode_batch_card(device) + "\n";
    }
    if (card_of_job.empty())
        return results.all();

    HelperRequest request = request_of(HelperCommand::BATCH);
    request.second_image = asked.second_image;
    request.length = host->length();
    request.cards = card_of_job.size();
    request.give_up_ms = give_up_sent(asked.give_up_ms);
    request.image_hash = host->digest_hex();
    if (!send_request(request))
        return results.end_rest(install_failed(InstallFailure::SERVICE, FS_DEVICE, last_error_));
    if (!channel_->send(card_lines.data(), card_lines.size())) {
        lose_helper();
        return results.end_rest(install_failed(InstallFailure::SERVICE, FS_DEVICE, last_error_));
    }
    image_fixed(asked.host_path);
    FirmwareRead sent = FirmwareRead::OK;
    if (!send_image(*host, sent, failure))
        return results.end_rest(failure);

    const StopRelay relay(*this, asked.stop);
    HelperMessage m;
    while (read_answer(m)) {
        if (!m.for_card) {
            // The batch's end comes once every card has ended; a refusal of
            // the whole batch instead of any card line.
            if (m.kind == HelperAnswer::END && results.all_ended())
                return results.all();
            if (m.kind == HelperAnswer::REFUSED)
                fail(REFUSED + m.text);
            else
                lose_helper(OUT_OF_TURN + shown(helper_encode_answer(m)));
            break;
        }
        if (m.card >= card_of_job.size() || results.ended(card_of_job[m.card])) {
            lose_helper(OUT_OF_TURN + shown(helper_encode_answer(m)));
            break;
        }
        const size_t card = card_of_job[m.card];
        switch (m.kind) {
        case HelperAnswer::ATTEMPT:
            observer.attempt_started(card, m.attempt);
            break;
        case HelperAnswer::PROGRESS:
            observer.bytes_written(card, m.done, m.total);
            break;
        case HelperAnswer::VERIFYING:
            observer.verifying(card);
            break;
        case HelperAnswer::PAUSE:
            observer.pausing(card, m.pause_ms);
            break;
        case HelperAnswer::INSTALL_RESULT:
            results.end(card, as_sent(install_answered(m), sent));
            break;
        default: // REFUSED: this card only
            fail(REFUSED + m.text);
            results.end(card, install_failed(InstallFailure::SERVICE, FS_DEVICE, last_error_));
            break;
        }
    }
    return results.end_rest(install_failed(InstallFailure::SERVICE, FS_DEVICE, last_error_));
}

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

std::unique_ptr<HelperCardService> make_helper_card_service(const std::vector<std::string> &command)
{
    return std::make_unique<HelperCardService>(command);
}
