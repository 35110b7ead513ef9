#include "support/preformatted_card.h"

#include "fs/le.h"

#include <cstdio>
#include <cstring>
#include <vector>

std::string preformatted_placeholder_name(uint32_t i)
{
    char name[16];
    snprintf(name, sizeof name, "PH%04u", i);
    return name;
}

namespace {

// The first sector: one primary partition entry, the rest zero.
std::vector<uint8_t> partition_sector(uint32_t first, uint32_t count)
{
    std::vector<uint8_t> s(512, 0);
    uint8_t *e = &s[446];
    e[0] = 0x00;                 // not bootable
    e[1] = 0xFE; e[2] = 0xFF; e[3] = 0xFF; // CHS beyond reach: LBA fields count
    e[4] = PREFORMATTED_PARTITION_TYPE;
    e[5] = 0xFE; e[6] = 0xFF; e[7] = 0xFF;
    le32_put(e + 8, first);
    le32_put(e + 12, count);
    s[510] = 0x55;
    s[511] = 0xAA;
    return s;
}

fs_result make_placeholders(fs_volume *vol, const PreformattedCardParams &p)
{
    fs_result r = fs_mkdir(vol, PREFORMATTED_DIR);
    if (r != FS_SUCCESS)
        return r;
    const uint32_t length = p.groups_each * vol->bytes_per_group;
    for (uint32_t i = 0; i < p.placeholders; i++) {
        const std::string path = std::string(PREFORMATTED_DIR) + "/" + preformatted_placeholder_name(i);
        fs_file f;
        if ((r = fs_open(vol, path.c_str(), FS_OPEN_CREATE | FS_OPEN_EXCLUSIVE, &f)) != FS_SUCCESS)
            return r;
        r = fs_ftruncate(&f, length);
        fs_result closed = fs_close(&f);
        if (r != FS_SUCCESS || (r = closed) != FS_SUCCESS)
            return r;
    }
    for (uint32_t i = 0; i < p.placeholders; i++) {
        const std::string path = std::string(PREFORMATTED_DIR) + "/" + preformatted_placeholder_name(i);
        if ((r = fs_retire(vol, path.c_str())) != FS_SUCCESS)
            return r;
    }
    return FS_SUCCESS;
}

} // namespace

fs_result preformatted_card_make(const std::string &path, const PreformattedCardParams &p)
{
    const uint64_t sectors = p.image_size / BLKDEV_SECTOR_SIZE;
    if (sectors <= PREFORMATTED_START_SECTOR || p.label.size() > 11)
        return FS_INVALID_PARAM;
    const uint32_t count = uint32_t(sectors - PREFORMATTED_START_SECTOR);
    std::vector<uint8_t> mbr = partition_sector(PREFORMATTED_START_SECTOR, count);
    FILE *f = fopen(path.c_str(), "r+b");
    if (!f)
        return FS_DEVICE;
    const bool written = fwrite(mbr.data(), 1, mbr.size(), f) == mbr.size();
    if (fclose(f) != 0 || !written)
        return FS_DEVICE;

    fs_volume_info params{};
    params.sectors_per_cluster = p.sectors_per_cluster;
    params.clusters_per_group = p.clusters_per_group;
    strncpy(params.label, p.label.c_str(), sizeof params.label - 1);
    fs_result r = fs_format(path.c_str(), PREFORMATTED_START_SECTOR, count, &params, 0);
    if (r != FS_SUCCESS)
        return r;

    // Made on a normal mount, with the fixed 8-slot sets of such cards, so
    // that any later name fits a placeholder's set.
    fs_volume vol;
    if ((r = fs_mount(&vol, path.c_str(), PREFORMATTED_START_SECTOR, count, FS_MOUNT_FIXED_SETS)) != FS_SUCCESS)
        return r;
    r = make_placeholders(&vol, p);
    fs_result unmounted = fs_unmount(&vol);
    return r != FS_SUCCESS ? r : unmounted;
}

PreformattedCard::PreformattedCard(const PreformattedCardParams &p)
    : params(p), img(p.image_size), made(preformatted_card_make(img.path(), p))
{
}
