// The disk helper's serving of one window (installer/helper_server.h): the
// request loop, the single requests (helper_server.cpp) and the batch
// (helper_server_batch.cpp), which share the checks of a device, the
// receiving of an image and the writing of answer lines.
#pragma once
#include "installer/helper_server.h"

#include <cstdio>
#include <mutex>
#include <string>

// The refusal of a batch whose stream ended among its card lines.
constexpr const char *HELPER_CARD_LINES_ENDED =
    "the stream ended within the batch's card lines; nothing was installed and the helper ends";

// What a request works on, checked afresh: a card disk of the fresh listing,
// or an image file the helper was started with, held open until the request
// is done.
struct HelperTarget {
    DiskEntry disk;        // as the installer and the status are given it
    std::string identity;  // the same for every name of one disk or file
    HelperHeldImage image; // an image file's hold; nothing for a disk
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

    // Reads and drops length bytes; false when the stream ended first.
    bool drop_image(uint64_t length);
    enum class Receipt {
        KEPT,         // the image is in its temporary file
        REFUSED,      // read whole but not kept: refused, the session goes on
        STREAM_ENDED, // refused: the session is over
    };
    Receipt receive_image(uint64_t length, HelperReceivedImage &image);

    bool perform(const HelperRequest &request);
    void list();
    void status(const std::string &device);
    void uninstall(const std::string &device);
    bool install(const HelperRequest &request);
    bool batch(const HelperRequest &request);
    // An install or a batch refused as a whole once its framing was read:
    // its card lines and its image are read and dropped, then it is refused;
    // false when the stream ended first.
    bool drop_refused(const HelperRequest &request, const std::string &reason);

    FILE *in_;
    FILE *out_;
    HelperPolicy policy_;
    std::mutex send_lock_;
    bool out_broken_ = false;
};
