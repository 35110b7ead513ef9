// A formatted, mounted card for the directory and path tests, with helpers
// that list directories through the library and read slots straight from
// the image.
#pragma once
#include "fs/files/entry.h"
#include "fs/fs.h"
#include "fs/le.h"
#include "support/image.h"
#include "support/volume_check.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

constexpr uint64_t DIR_MiB = 1024 * 1024;

// The names fs_readdir gives, in order; a failure other than EOF is the
// last element, as "!CODE".
inline std::vector<std::string> list_dir(fs_volume *vol, const char *path)
{
    std::vector<std::string> names;
    fs_dir d;
    fs_result r = fs_opendir(vol, path, FS_OPEN_READONLY, &d);
    if (r != FS_SUCCESS)
        return {std::string("!") + fs_result_text(r)};
    fs_dirent e;
    while ((r = fs_readdir(&d, &e)) == FS_SUCCESS)
        names.push_back(e.long_name);
    if (r != FS_EOF)
        names.push_back(std::string("!") + fs_result_text(r));
    fs_closedir(&d);
    return names;
}

// Names in several scripts, as UTF-8: Latin with umlauts and ß, CJK, Greek
// with an accent, Cyrillic, and one with an emoji, which the card holds as
// a surrogate pair.
inline const char *const LANGUAGE_NAMES[] = {
    "Gr\xC3\xBC\xC3\x9F" "e aus K\xC3\xB6ln.txt",                                   // Grüße aus Köln.txt
    "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E.txt",                                     // 日本語.txt
    "\xCE\x95\xCE\xBB\xCE\xBB\xCE\xB7\xCE\xBD\xCE\xB9\xCE\xBA\xCE\xAC.txt",              // Ελληνικά.txt
    "\xD0\x9A\xD0\xB8\xD1\x80\xD0\xB8\xD0\xBB\xD0\xBB\xD0\xB8\xD1\x86\xD0\xB0.txt",     // Кириллица.txt
    "smile \xF0\x9F\x98\x80.txt",                                               // an emoji, a surrogate pair
};

class DirCard : public ::testing::Test {
protected:
    // 512-byte clusters, 8 per group: 4 KiB groups, 128 slots a group.
    explicit DirCard(uint64_t size = 16 * DIR_MiB) : card(new FormattedCard(size)) {}

    void SetUp() override { ASSERT_EQ(card->mount(), FS_SUCCESS); }

    fs_volume *vol() { return &card->vol; }
    const TempImage &img() const { return card->img; }
    const CardGeometry &geo() const { return card->geo; }
    uint32_t group() const { return card->geo.bytes_per_group; }
    void remount(uint32_t flags = 0)
    {
        ASSERT_EQ(card->unmount(), FS_SUCCESS);
        ASSERT_EQ(card->mount(flags), FS_SUCCESS);
    }
    std::vector<std::string> list(const char *path) { return list_dir(vol(), path); }

    // The short entry of a record, read from the image.
    std::vector<uint8_t> short_entry(const fs_dirent &d) const
    {
        return img().read(geo().group_pos(d.entry_cluster) + d.entry_offset, SLOT_SIZE);
    }
    static uint32_t first_cluster(const std::vector<uint8_t> &slot)
    {
        return uint32_t(le16_get(&slot[20])) << 16 | le16_get(&slot[26]);
    }
    // count slots of the directory whose first group starts at cluster.
    std::vector<uint8_t> dir_slots(uint32_t cluster, uint32_t first_slot, uint32_t count) const
    {
        return img().read(geo().group_pos(cluster) + first_slot * SLOT_SIZE, count * SLOT_SIZE);
    }
    uint32_t free_clusters() const { return card_fsinfo(img(), geo(), geo().fsinfo_pos).free_clusters; }
    // The first cluster of a directory's groups, from its entry.
    uint32_t dir_first_cluster(const char *path)
    {
        fs_dirent d;
        EXPECT_EQ(fs_stat(vol(), path, &d), FS_SUCCESS) << path;
        return first_cluster(short_entry(d));
    }

    std::unique_ptr<FormattedCard> card;
};
