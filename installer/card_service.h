// The card operations as the window calls them, behind one interface: done
// in this process, or asked of the privileged helper over its pipe
// (installer/helper_client.h). Every call blocks until the operation ends;
// the window makes them on a worker thread. Callbacks are made on the
// calling thread.
#pragma once
#include "installer/card.h"

#include <memory>
#include <string>
#include <vector>

class CardService {
public:
    virtual ~CardService() = default;
    // The disks with a card volume (list_disks(images), then
    // keep_mountable_disks), in the listing's order.
    virtual std::vector<DiskEntry> list(const std::vector<std::string> &images) = 0;
    // get_disk_status of one listed device.
    virtual DiskStatus status(const std::string &device) = 0;
    // install_firmware_retrying, with the same arguments and results.
    virtual fs_result install(const DiskEntry &disk, const std::string &host_path, std::string &error_text,
                              bool second_image, unsigned pause_ms, const InstallProgress &progress,
                              bool *in_place, InstallCheck *check) = 0;
    // uninstall_firmware.
    virtual fs_result uninstall(const std::string &device) = 0;
    // Why the last call could not be made at all (the helper could not be
    // started, was refused, or ended); empty when it was made.
    virtual std::string last_error() const { return std::string(); }
    // After such a failure, lets the next call try again (the helper is
    // started again, and asks for the password again).
    virtual void restart() {}
};

// The operations of this process, straight through to the installer.
std::unique_ptr<CardService> make_local_card_service();

// The image files done here, everything else by disks (the helper): the
// user can open the images, so they need no rights. list gives what disks
// lists, then the images with a card volume (its argument is not used).
std::unique_ptr<CardService> make_split_card_service(std::unique_ptr<CardService> disks,
                                                     const std::vector<std::string> &images);
