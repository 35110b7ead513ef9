#include "installer/card_service.h"

namespace {

class LocalCardService : public CardService {
public:
    std::vector<DiskEntry> list(const std::vector<std::string> &images) override
    {
        return keep_mountable_disks(list_disks(images));
    }
    DiskStatus status(const std::string &device) override { return get_disk_status(device); }
    fs_result install(const DiskEntry &disk, const std::string &host_path, std::string &error_text,
                      bool second_image, unsigned pause_ms, const InstallProgress &progress, bool *in_place,
                      InstallCheck *check) override
    {
        return install_firmware_retrying(disk, host_path, error_text, second_image, pause_ms, progress, in_place,
                                         check);
    }
    fs_result uninstall(const std::string &device) override { return uninstall_firmware(device.c_str()); }
};

} // namespace

std::unique_ptr<CardService> make_local_card_service() { return std::make_unique<LocalCardService>(); }
