/*
 * Offers the card operations behind one interface in two ways. One service calls the card
 * functions directly; the other sends each device operation either to such a local service, for
 * the image files it was built with, or to the disk service it wraps. Its listing joins both
 * sources.
 */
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

class SplitCardService : public CardService {
public:
    SplitCardService(std::unique_ptr<CardService> disks, const std::vector<std::string> &images)
        : m_disks(std::move(disks)), m_images(images)
    {
    }

    // The argument is ignored: the images given at construction count, since routing goes by the
    // same list.
    std::vector<DiskEntry> list(const std::vector<std::string> &) override
    {
        // Asked without images, which are added below; passing them on could list them twice.
        std::vector<DiskEntry> listed = m_disks->list({});
        std::vector<DiskEntry> entries;
        for (const std::string &image : m_images)
            entries.push_back(image_disk_entry(image));
        // Only the images are filtered here; the disks stay as their service listed them, and come
        // first.
        for (const DiskEntry &entry : keep_mountable_disks(entries))
            listed.push_back(entry);
        return listed;
    }
    DiskStatus status(const std::string &device) override
    {
        return of(device).status(device);
    }
    fs_result install(const DiskEntry &disk, const std::string &host_path, std::string &error_text,
                      bool second_image, unsigned pause_ms, const InstallProgress &progress, bool *in_place,
                      InstallCheck *check) override
    {
        return of(disk.device_id)
            .install(disk, host_path, error_text, second_image, pause_ms, progress, in_place, check);
    }
    fs_result uninstall(const std::string &device) override { return of(device).uninstall(device); }
    // Speaks for the wrapped service only; an image's install failure is told through error_text.
    std::string last_error() const override { return m_disks->last_error(); }
    void restart() override { m_disks->restart(); }

private:
    // The match is exact text: with "a.img" in the list, "./a.img" goes to the disk service.
    // Callers must therefore pass a path just as it was listed.
    CardService &of(const std::string &device)
    {
        for (const std::string &image : m_images)
            if (image == device)
                return m_local;
        return *m_disks;
    }

    LocalCardService m_local;
    std::unique_ptr<CardService> m_disks;
    std::vector<std::string> m_images;
};

} // namespace

// Takes ownership of disks, which must not be null as it is used unchecked. The images are copied,
// so later changes to the caller's list have no effect.
std::unique_ptr<CardService> make_split_card_service(std::unique_ptr<CardService> disks,
                                                     const std::vector<std::string> &images)
{
    return std::make_unique<SplitCardService>(std::move(disks), images);
}

std::unique_ptr<CardService> make_local_card_service() { return std::make_unique<LocalCardService>(); }
