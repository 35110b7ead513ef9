#include "installer/cards/card_row.h"

#include "installer/words/text_cut.h"
#include "installer/words/translate.h"

namespace {

// Overlong labels, paths or volume lists are cut here rather than widening
// the list without end.
constexpr size_t CARD_IDENTITY_CAP = 511;

std::string file_name_of(const std::string &path)
{
    const size_t slash = path.find_last_of("/\\");
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool is_image(const DiskEntry &disk)
{
    return disk.caption == DISK_IMAGE_CAPTION;
}

} // namespace

std::string disk_size_text(uint32_t size_mib)
{
    // Tenths in integers, as size_text: no locale puts a comma here.
    if (size_mib < 1024)
        return std::to_string(size_mib) + " MB";
    const uint64_t tenths = uint64_t(size_mib) * 10 / 1024;
    return std::to_string(tenths / 10) + "." + std::to_string(tenths % 10) + " GB";
}

std::string card_place_text(const DiskEntry &disk, const std::vector<DiskEntry> &listed)
{
    if (!is_image(disk))
        return disk.device_id;
    // The folder says nothing while the name alone tells the images apart.
    const std::string name = file_name_of(disk.device_id);
    for (const DiskEntry &other : listed)
        if (is_image(other) && other.device_id != disk.device_id && file_name_of(other.device_id) == name)
            return disk.device_id;
    return name;
}

std::string card_identity_text(const DiskEntry &disk, const DiskStatus &status, const std::vector<DiskEntry> &listed)
{
    const std::string label = status.label.empty() ? translate("(no label)") : status.label;
    std::string text = label + " \u2014 " + card_place_text(disk, listed) + ", " + disk_size_text(disk.size_mib);
    // The host's mount points or drive letters, as the status read them.
    if (!status.volumes.empty())
        text += ", " + status.volumes;
    return utf8_cut(text, CARD_IDENTITY_CAP);
}

std::string card_row_text(const DiskEntry &disk, const DiskStatus &status, const std::vector<DiskEntry> &listed)
{
    std::string row = card_identity_text(disk, status, listed);
    if (status.first_sector != FS_FIRST_SECTOR_PRESENT)
        row += std::string(" - ") + translate("partition table missing");
    // How large a firmware the card takes, before the user picks one.
    if (status.valid)
        row += std::string(" - ") + translate("Firmware space:") + " " + size_text(status.fw_space);
    return row;
}
