// The disk helper's serving of one window (installer/helper/helper_server.h): the
// request loop, the single requests (helper_server.cpp) and the batch
// (helper_server_batch.cpp), which share the checks of a device, the
// receiving of an image and the writing of answer lines.
#pragma once
#include "installer/helper/helper_server.h"

#include <atomic>
#include <cstdio>
#include <functional>
#include <mutex>
#include <string>

// The refusal of a batch whose stream ended among its card lines.
constexpr const char *HELPER_CARD_LINES_ENDED =
    "the stream ended within the batch's card lines; nothing was installed and the helper ends";

// How long the session's watch for stop waits on its input at a time: how
// soon after an install it reads its next request when none came.
constexpr unsigned HELPER_STOP_WATCH_MS = 50;

// What a request works on, checked afresh: a card disk of the fresh listing,
// or an image file the helper was started with, held open until the request
// is done.
struct HelperTarget {
    DiskEntry disk;        // as the installer and the status are given it
    std::string identity;  // the same for every name of one disk or file
    HelperHeldImage image; // an image file's hold; nothing for a disk
    // An install's: the path the window named as the helper resolved it,
    // and the mark of the disk or file checked there, compared again right
    // before the card is written.
    std::string marked_path;
    HelperDeviceMark mark;
};

// The image as it travels to the installer: a private temporary file,
// removed on every exit.
struct HelperReceivedImage {
    std::string path;
    FILE *file = nullptr;
    HelperReceivedImage() = default;
    HelperReceivedImage(const HelperReceivedImage &) = delete;
    HelperReceivedImage &operator=(const HelperReceivedImage &) = delete;
    ~HelperReceivedImage();
    bool close();
};

class HelperSession {
public:
    HelperSession(FILE *in, FILE *out, const HelperPolicy &policy);
    int run();

private:
    // Writes one answer line, flushed, whole: the cards of a batch answer
    // from threads of their own. A line that would not fit is refused
    // instead (for the same card).
    void send(const HelperMessage &message);
    void refuse(const std::string &reason);
    static std::string stream_end_reason(uint64_t length);

    bool find_target(const std::string &device, HelperTarget &target, std::string &reason);
    bool still_served(const HelperImage &image, HelperHeldImage &held, std::string &why) const;
    // An install's target found and marked; false, with the reason, when it
    // is not served or cannot be marked.
    bool find_install_target(const std::string &device, HelperTarget &target, std::string &reason);
    // Right before the write: false, with the reason, when the path leads to
    // another disk or file than the one checked, of another size, or a disk
    // that a fresh listing no longer gives as it did (fresh: taken once for
    // all of a batch's cards; may be null when no target is a disk).
    bool unchanged(const HelperTarget &target, const std::vector<DiskEntry> *fresh, std::string &why) const;

    // Reads and drops length bytes; false when the stream ended first.
    bool drop_image(uint64_t length);
    enum class Receipt {
        KEPT,         // the image is in its temporary file, and its hash is the request's
        CHANGED,      // read whole, but its hash is not the request's: not kept, no card may get it
        REFUSED,      // read whole but not kept: refused, the session goes on
        STREAM_ENDED, // refused: the session is over
    };
    Receipt receive_image(const HelperRequest &request, HelperReceivedImage &image);

    bool perform(const HelperRequest &request);
    void list();
    void status(const std::string &device);
    void uninstall(const std::string &device);
    bool install(const HelperRequest &request);
    bool batch(const HelperRequest &request);
    // The batch's cards that were accepted, once its image is in.
    void install_accepted(const HelperRequest &request, const std::vector<HelperTarget> &targets,
                          const std::vector<size_t> &accepted, const std::string &image_path);
    // An install or a batch refused as a whole once its framing was read:
    // its card lines and its image are read and dropped, then it is refused;
    // false when the stream ended first.
    bool drop_refused(const HelperRequest &request, const std::string &reason);

    // Runs work (the cards' writing and every answer to it) on a thread of
    // its own while this thread watches the input for stop; returns once
    // work has ended. False when no thread could be started: work did not
    // run.
    bool run_watching(const std::function<void()> &work, InstallStop &stop);
    void watch_for_stop(InstallStop &stop, const std::atomic<bool> &done);
    // The next request's line: one the watch read, or the next of the input.
    HelperLineRead next_line(std::string &line);

    FILE *in_;
    FILE *out_;
    HelperPolicy policy_;
    std::mutex send_lock_;
    bool out_broken_ = false;
    // Read by the watch for stop: the end of the input, and a line that is
    // not stop (the next request: nothing is read past it).
    bool in_ended_ = false;
    bool line_kept_ = false;
    HelperLineRead kept_read_ = HelperLineRead::END;
    std::string kept_line_;
};

// An install's result as its final line (untagged).
HelperMessage helper_result_line(const InstallResult &result);
// A card the installer was not given: its disk changed since the check.
InstallResult helper_device_changed(const std::string &why);
// A card the installer was not given: the image received is not the one
// the request announced (its hash differs).
InstallResult helper_image_changed();
// A card a thread's failure to start left without a result.
constexpr const char *HELPER_NO_THREAD_TEXT = "a thread for the install could not be started";
InstallResult helper_no_thread();
// Runs the installer's part of a request, whose own threads may fail to
// start (std::system_error) as memory may run out: then false, and the
// cards it had not ended are the caller's to end with helper_no_thread().
bool helper_installer_ran(const std::function<void()> &installer);
