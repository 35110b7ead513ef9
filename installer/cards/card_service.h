// The card operations as the window calls them, behind one interface: done
// in this process, or asked of the privileged helper over its pipe
// (installer/helper/helper_client.h). Every call blocks until the operation ends;
// the window makes them on a worker thread. What a listing or an install
// ends with comes back as a value, failures included; the observer of an
// install is told on the calling thread.
#pragma once
#include "installer/cards/card.h"
#include "installer/cards/install_stop.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

// What a listing found.
struct DiskListing {
    std::vector<DiskEntry> disks; // the disks with a card volume, in the listing's order
    // A disk of the machine could not be opened for want of rights: it may
    // hold a card that is not listed.
    bool rights_missing = false;
    // Why the machine's disks could not be listed at all (the helper could
    // not be started, was refused, or ended); empty when they were.
    std::string error;
};

// One install: host_path onto disk's card, as the main or the second image.
struct InstallRequest {
    DiskEntry disk;
    std::string host_path;
    bool second_image = false;
    unsigned pause_ms = INSTALL_PAUSE_MS; // after every attempt; less only in the tests
    bool verify = true;                   // read the image back from the card and compare
    // Stop: no new attempt starts, and the image stops before it takes the
    // name (a card past that finishes). May be null.
    std::shared_ptr<InstallStop> stop;
    unsigned give_up_ms = INSTALL_GIVE_UP_MS; // no progress this long: the card is given up
};

struct InstallResult {
    fs_result code = FS_SUCCESS;
    InstallFailure failure = InstallFailure::NONE; // NONE exactly when code is SUCCESS
    // Why it failed, as the card operation or the service says it (the
    // device's reason text, INSTALL_VERIFY_FAILED_TEXT, the helper's end);
    // may be empty on a failure too, then the code is all there is.
    std::string text;
    // What the person at the card is told (card_problem_text); NONE on
    // success, and for a failure of the service the problem is unknown.
    CardProblem problem;
    bool in_place = false; // no spare placeholder: the image was rewritten in its own groups
    std::string hash;      // the host file's XXH3-128, 32 hex digits; empty when not read whole
};

// An install that failed before the card gave a result of its own.
inline InstallResult install_failed(InstallFailure failure, fs_result code, const std::string &text,
                                    const CardProblem &problem = CardProblem())
{
    InstallResult result;
    result.code = code;
    result.failure = failure;
    result.text = text;
    result.problem = problem;
    return result;
}

// The steps of an install as they happen; each does nothing unless
// overridden, so an observer tells only what it cares about.
class InstallObserver {
public:
    virtual ~InstallObserver() = default;
    // An attempt (1-based, of INSTALL_ATTEMPTS) begins.
    virtual void attempt_started(int) {}
    // Bytes copied to the card so far, or read back once verifying() was
    // told, of the host file's total.
    virtual void bytes_written(uint64_t, uint64_t) {}
    // The read-back starts.
    virtual void verifying() {}
    // The card settles after an attempt, a successful one too, for pause_ms.
    virtual void pausing(unsigned) {}
};

struct BatchRequest;
class BatchObserver;

// Starts a thread running work, throwing as std::thread's constructor
// does (std::system_error) when the system cannot start one.
using ThreadStart = std::thread (*)(std::function<void()> work);
std::thread plain_thread_start(std::function<void()> work);
// Starts work on thread through start. False, with thread left empty and
// work not run, when the system cannot start another thread or has no
// memory for it: a command fails then, the process does not end.
bool start_thread_guarded(std::thread &thread, std::function<void()> work, ThreadStart start = plain_thread_start);

class CardService {
public:
    virtual ~CardService() = default;
    // The disks with a card volume (list_disks(images), then
    // keep_mountable_disks).
    virtual DiskListing list(const std::vector<std::string> &images) = 0;
    // get_disk_status of one listed device; an invalid status when it could
    // not be asked.
    virtual DiskStatus status(const std::string &device) = 0;
    // install_firmware_retrying.
    virtual InstallResult install(const InstallRequest &request, InstallObserver &observer) = 0;
    // install_batch (installer/cards/install_batch.h): one firmware onto several
    // cards side by side, one result per card in the request's order. The
    // observer is told from several threads at once (one per card). This
    // default runs install() for each card on a thread of its own; a
    // service whose installs cannot overlap, or that can share one reading
    // of the host file, does better. A card whose thread cannot start fails
    // alone (OUT_OF_MEMORY); the others go on.
    virtual std::vector<InstallResult> install_many(const BatchRequest &request, BatchObserver &observer);
    // uninstall_firmware; DEVICE when it could not be asked.
    virtual fs_result uninstall(const std::string &device) = 0;
    // After a listing's error, lets the next call try again (the helper is
    // started again, and asks for the password again).
    virtual void restart() {}

protected:
    // How the default install_many starts a card's thread; the tests stand
    // in to make a start fail as a system out of threads does.
    ThreadStart start_card_thread = plain_thread_start;
};

// Whether a disk device could not be opened for want of rights: the
// window's platform answer (gui/elevation.h).
using DiskRightsCheck = bool (*)(const std::string &device);

// The operations of this process, straight through to the installer. With
// needs_rights, a listing asks it of every disk of the machine.
std::unique_ptr<CardService> make_local_card_service(DiskRightsCheck needs_rights = nullptr);

// The image files done here, everything else by disks (the helper): the
// user can open the images, so they need no rights. list gives what disks
// lists, then the images with a card volume (its argument is not used).
// A batch of both runs the images on a thread started by start beside the
// disks, or after them when none can be started.
std::unique_ptr<CardService> make_split_card_service(std::unique_ptr<CardService> disks,
                                                     const std::vector<std::string> &images,
                                                     ThreadStart start = plain_thread_start);
