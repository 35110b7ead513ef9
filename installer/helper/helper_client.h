// The card operations asked of the disk helper (installer/helper/helper_protocol.h)
// instead of done in the window's process. The helper is started at the
// first call, once, with the command the window gives (on Linux
// {"pkexec", "<libexec>/holvik-helper", "--image", "/abs/card.img", ...}:
// pkexec starts programs in root's home folder, so image paths must be
// absolute), and kept with its two pipes until the service goes.
//
// Failures are values, never hangs: when the helper cannot be started, has
// ended, or refuses a request, list gives no disks and the reason as its
// error, install fails as SERVICE (code DEVICE) with the reason as its
// text, status gives an invalid DiskStatus and uninstall DEVICE, and
// last_error() says why. A helper that could not be started or has ended stays so; restart()
// lets the next call start it again (and ask for the password again).
//
// Calls are serialized by a lock; the install's observer is told on the
// calling thread while it is held, so it must not call the service.
// install_many asks the helper for all its cards in one batch request, so
// that they run side by side there and the image is sent once; its
// observer too is told on the calling thread. A helper that ends or goes
// astray mid-batch fails every card without a result so far as install
// fails (SERVICE).
//
// An install's or a batch's firmware file is read through once before its
// request goes, which announces the file's length and hash, and its bytes
// are sent from the same open file. A file that changes meanwhile fails
// every card as HOST_FILE (HOST_FILE_CHANGED), none of them touched: found
// by the window before the request, or by the helper, whose image then has
// another hash.
//
// A request's Stop goes to the helper as the line stop while the answers are
// read; the listener that writes it is removed before the call returns.
//
// What differs from the local service: list lists the images the helper was
// started with, whatever images it is given, and never finds rights missing;
// the helper decides the pause after each install attempt
// (INSTALL_PAUSE_MS) and always reads the image back, whatever the
// request's pause_ms and verify say; a give-up time outside
// HELPER_GIVE_UP_MIN_MS..HELPER_GIVE_UP_MAX_MS is taken as the nearer bound.
#pragma once
#include "installer/cards/card_service.h"
#include "installer/helper/helper_protocol.h"

#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

class FirmwareIdentity;
enum class FirmwareRead : uint8_t;

// A started helper and its pipes: the platform part (helper_channel_<platform>.cpp).
class HelperChannel {
public:
    virtual ~HelperChannel() = default;
    // Writes all length bytes to the helper's input; false once it no longer
    // reads (never a signal that ends the window).
    virtual bool send(const void *bytes, size_t length) = 0;
    // The helper's output, read line by line.
    virtual FILE *answers() = 0;
    // Ends the helper's input, lets it finish, and reaps it; returns why it
    // ended (helper_end_reason). Called once.
    virtual std::string finish() = 0;
};

// Starts command (argv; command[0] looked up on the PATH) with a pipe on its
// standard input and one on its standard output; null, with a reason, when
// it cannot be started.
std::unique_ptr<HelperChannel> helper_channel_start(const std::vector<std::string> &command, std::string &reason);

// Why a helper ended, as the window shows it. pkexec ends with 126 when the
// user dismissed its authentication and 127 when it was not authorized or
// could not run the helper.
std::string helper_end_reason(bool exited, int exit_status, int signal_number);

class HelperCardService : public CardService {
public:
    explicit HelperCardService(std::vector<std::string> command);
    // Tells the helper to quit and waits for it (an install under way ends first).
    ~HelperCardService() override;
    HelperCardService(const HelperCardService &) = delete;
    HelperCardService &operator=(const HelperCardService &) = delete;

    DiskListing list(const std::vector<std::string> &images) override;
    DiskStatus status(const std::string &device) override;
    InstallResult install(const InstallRequest &request, InstallObserver &observer) override;
    std::vector<InstallResult> install_many(const BatchRequest &request, BatchObserver &observer) override;
    fs_result uninstall(const std::string &device) override;

    // Why the last call got no answer from the helper; empty when it got one
    // (a failed install or uninstall that the helper performed included).
    // A listing and an install carry it in their results as well.
    std::string last_error() const;
    // After the helper could not be started or ended: the next call starts it again.
    void restart() override;
    // Called with the firmware file's path once an install's or a batch's
    // request has gone with the file's length and hash, before the file's
    // bytes are sent: the tests change the file there, as a download still
    // writing it would. Empty by default.
    void set_image_fixed_hook(std::function<void(const std::string &)> hook);

private:
    // Sends one request line, starting the helper first when needed.
    bool send_request(const HelperRequest &request);
    // The next answer line; false (and the helper given up) at its end or on
    // a line that is not an answer.
    bool read_answer(HelperMessage &message);
    // Gives up on the helper: unless a reason is already known, why it ended.
    void lose_helper(const std::string &reason = "");
    // A call's failure for a reason of the helper's (or of its absence).
    void fail(const std::string &reason);
    // Sends the image that follows an install or a batch from the file its
    // request's length and hash were taken of; sent says how the file read
    // meanwhile (not OK: its bytes were replaced by zeros from there on). On
    // a failure to send, the install's result says why.
    bool send_image(FirmwareIdentity &host, FirmwareRead &sent, InstallResult &failure);
    void image_fixed(const std::string &host_path);

    // Where a Stop's line goes while an install's answers are read: the
    // listener writes it from the thread that asked for the stop, while this
    // service's thread only reads. Closed, under its lock, before the
    // channel ends or the install returns, so that a late listener writes
    // nothing. Shared with the listeners, which may outlive the call.
    struct StopRoute {
        std::mutex lock;
        HelperChannel *to = nullptr;
    };
    class StopRelay;
    void close_stop_route();

    std::vector<std::string> command_;
    mutable std::mutex lock_;
    std::shared_ptr<StopRoute> stop_route_ = std::make_shared<StopRoute>();
    std::unique_ptr<HelperChannel> channel_;
    std::string gone_reason_; // non-empty once the helper could not be started or ended
    std::string last_error_;
    std::function<void(const std::string &)> image_fixed_hook_;
};

std::unique_ptr<HelperCardService> make_helper_card_service(const std::vector<std::string> &command);
