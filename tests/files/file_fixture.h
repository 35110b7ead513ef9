// A formatted card with a mounted volume and entries in its root directory,
// for the tests of open files. What a test checks after a remount it reads
// straight from the image, never through the handle it tests.
#pragma once
#include "fs/files/entry.h"
#include "fs/files/file.h"
#include "fs/fs.h"
#include "fs/le.h"
#include "support/image.h"
#include "support/root_entry.h"
#include "support/volume_check.h"
#include "support/sizes.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>


// The two fields of a short entry that a write-back changes.
struct EntryFields {
    uint32_t first_cluster;
    uint32_t size;
    bool operator==(const EntryFields &o) const { return first_cluster == o.first_cluster && size == o.size; }
    bool operator!=(const EntryFields &o) const { return !(*this == o); }
};

inline std::ostream &operator<<(std::ostream &os, const EntryFields &e)
{
    return os << "(first " << e.first_cluster << ", size " << e.size << ")";
}

class FileCard : public ::testing::Test {
protected:
    // Default geometry: 512-byte clusters, 8 per group (4 KiB groups).
    explicit FileCard(uint64_t size = 16 * MiB, const fs_volume_info *params = nullptr)
        : card(new FormattedCard(size, params))
    {
    }

    fs_volume *vol() { return &card->vol; }
    const TempImage &img() const { return card->img; }
    const CardGeometry &geo() const { return card->geo; }
    uint32_t group() const { return card->geo.bytes_per_group; }

    void mount(uint32_t flags = 0) { ASSERT_EQ(card->mount(flags), FS_SUCCESS); }
    void remount(uint32_t flags = 0)
    {
        ASSERT_EQ(card->unmount(), FS_SUCCESS);
        mount(flags);
    }

    RootEntry make(const char *name, uint32_t groups = 0, uint32_t size = 0, uint8_t attr = ATTR_ARCHIVE)
    {
        RootEntry e;
        EXPECT_EQ(root_entry_make(vol(), name, attr, groups, size, &e), FS_SUCCESS) << name;
        return e;
    }

    fs_result open(fs_file *f, const RootEntry &e, uint32_t mode)
    {
        return file_open_entry(f, vol(), e.cluster, e.offset, mode);
    }

    // Raw image reads.
    uint64_t entry_pos(const RootEntry &e) const { return geo().group_pos(e.cluster) + e.offset; }
    EntryFields on_card(const RootEntry &e) const
    {
        std::vector<uint8_t> s = img().read(entry_pos(e), SLOT_SIZE);
        return {uint32_t(le16_get(&s[20])) << 16 | le16_get(&s[26]), le32_get(&s[28])};
    }
    std::vector<uint32_t> chain(uint32_t first) const
    {
        return first ? card_chain_groups(img(), geo(), first) : std::vector<uint32_t>{};
    }
    // length bytes of the file whose chain starts at first.
    std::vector<uint8_t> data_on_card(uint32_t first, uint32_t length) const
    {
        std::vector<uint8_t> out;
        for (uint32_t g : chain(first)) {
            if (out.size() >= length)
                break;
            size_t take = std::min<size_t>(group(), length - out.size());
            std::vector<uint8_t> part = img().read(geo().group_pos(g), take);
            out.insert(out.end(), part.begin(), part.end());
        }
        return out;
    }
    uint32_t free_clusters() const { return card_fsinfo(img(), geo(), geo().fsinfo_pos).free_clusters; }

    std::unique_ptr<FormattedCard> card;
};
