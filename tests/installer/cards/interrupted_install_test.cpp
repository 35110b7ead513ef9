// A card whose install lost power: the read-only status mount cannot make the
// repair the card needs and refuses it with DEVICE, but the disk list's trial
// mount keeps the card, so that the window can offer the uninstall or install
// whose write mount repairs it. The cuts come under both models of
// support/power_cut.h: a clean cut, and one that loses any of the writes not
// yet flushed, whole or torn.
#include "installer/support/card_ops_support.h"
#include "installer/support/listing_support.h"

#include "fs/device/checksum.h"
#include "fs/le.h"
#include "fs/volume/intent.h"
#include "fs/volume/layout.h"
#include "support/power_cut.h"
#include "support/volume_check.h"

#include <algorithm>
#include <functional>
#include <iostream>
#include <cstring>
#include <memory>

namespace {

constexpr uint64_t INTERRUPTED_CARD_BYTES = 8ull * 1024 * 1024;

// What the cut left to repair, read from the image without the library.
struct Pending {
    bool fat = false;        // a FAT copy lost its consistent mark
    bool journal = false;    // the journal unit holds a record
    bool intent = false;     // the intent unit holds a valid record
    uint32_t intent_places = 0; // directory places that record may still rewrite
    bool half_made = false;  // its first place is rewritten, a later one not yet
};

// Whether the record's place at `at` holds what the record puts there.
bool place_done(const TempImage &img, const CardGeometry &geo, const std::vector<uint8_t> &record, uint32_t *at)
{
    const uint64_t pos = le64_get(&record[*at + INTENT_PATCH_POS_OFFSET]);
    const uint32_t length = le16_get(&record[*at + INTENT_PATCH_LENGTH_OFFSET]);
    const uint8_t kind = record[*at + INTENT_PATCH_KIND_OFFSET];
    std::vector<uint8_t> want(length, 0);
    if (kind == INTENT_PATCH_BYTES)
        memcpy(want.data(), &record[*at + INTENT_PATCH_HEADER_SIZE], length);
    else
        for (uint32_t i = 0; i < length; i += 32)
            want[i] = 0xE5;
    *at += intent_patch_size(kind, length);
    return img.read(geo.volume_pos + pos, length) == want;
}

// A valid intent record: magic, a length within the unit's first sector, and
// the CRC over that length with the CRC field zeroed.
bool intent_record(const std::vector<uint8_t> &bytes, uint32_t *places)
{
    const uint32_t total = le32_get(bytes.data() + INTENT_TOTAL_OFFSET);
    if (le32_get(bytes.data() + INTENT_MAGIC_OFFSET) != INTENT_MAGIC || total < INTENT_HEADER_SIZE ||
        total > bytes.size())
        return false;
    std::vector<uint8_t> copy(bytes.begin(), bytes.begin() + total);
    le32_put(copy.data() + INTENT_CRC_OFFSET, 0);
    if (crc32(copy.data(), total) != le32_get(bytes.data() + INTENT_CRC_OFFSET))
        return false;
    *places = bytes[INTENT_COUNT_OFFSET];
    return true;
}

Pending pending_repair(const TempImage &img)
{
    Pending p;
    CardGeometry geo;
    EXPECT_TRUE(card_geometry(img, &geo, CARD_VOLUME_POS));
    for (uint32_t copy = 0; copy < geo.fat_count; copy++)
        if (!(card_entry(img, geo, copy, 1) & FAT_CONSISTENT_BIT))
            p.fat = true;
    for (uint8_t byte : img.read(geo.journal_pos, JOURNAL_RECORD_SIZE))
        if (byte != 0)
            p.journal = true;
    const uint64_t intent_pos = geo.volume_pos + UNIT_INTENT * uint64_t(geo.bytes_per_group);
    const std::vector<uint8_t> record = img.read(intent_pos, std::min<uint32_t>(INTENT_RECORD_MAX, geo.bytes_per_group));
    p.intent = intent_record(record, &p.intent_places);
    if (p.intent && p.intent_places > 0) {
        uint32_t at = INTENT_HEADER_SIZE;
        const bool first = place_done(img, geo, record, &at);
        bool rest = true;
        for (uint32_t i = 1; i < p.intent_places; i++)
            rest = place_done(img, geo, record, &at) && rest;
        p.half_made = first && !rest;
    }
    return p;
}

fs_result status_mount(const TempImage &img)
{
    auto volume = std::make_unique<fs_volume>();
    const fs_result r = fs_mount(volume.get(), img.c_path(), CARD_START_SECTOR, CARD_SECTOR_COUNT, STATUS_MOUNT_FLAGS);
    fs_unmount(volume.get());
    return r;
}

// The repair an interrupted card gets: the window's next card command.
enum class NextCommand { Uninstall, Install };

// A write that another tool makes on the card: a new file in groups of its
// own, so that the FAT and the FSInfo change.
fs_result grow_file(const std::string &image)
{
    auto volume = std::make_unique<fs_volume>();
    fs_result r = fs_mount(volume.get(), image.c_str(), CARD_START_SECTOR, CARD_SECTOR_COUNT, 0);
    if (r != FS_SUCCESS)
        return r;
    fs_file file;
    const std::vector<uint8_t> bytes = pattern_bytes(20000, 13);
    if ((r = fs_open(volume.get(), "GROW.BIN", FS_OPEN_CREATE, &file)) == FS_SUCCESS) {
        r = fs_write(&file, bytes.data(), uint32_t(bytes.size()));
        const fs_result closed = fs_close(&file);
        r = r != FS_SUCCESS ? r : closed;
    }
    const fs_result unmounted = fs_unmount(volume.get());
    return r != FS_SUCCESS ? r : unmounted;
}

struct InterruptCutCase {
    const char *what;
    std::function<fs_result(const std::string &image, const std::string &host)> operation;
    bool cuts_leave_fat;     // some cut leaves the FAT copies marked inconsistent
    bool cuts_leave_journal; // some cut leaves a journal record
    bool cuts_leave_intent;  // some cut leaves an intent record
};

class InterruptedInstallCut : public ::testing::TestWithParam<CutModel> {};

TEST_P(InterruptedInstallCut, CardStaysListedAndTheNextWriteMountRepairsIt)
{
    const CutModel model = GetParam();
    const InterruptCutCase cases[] = {
        {"install of the main image",
         [](const std::string &image, const std::string &host) {
             char text[INSTALL_ERROR_TEXT_CAP];
             return install_firmware(image.c_str(), host.c_str(), nullptr, text, sizeof text);
         },
         false, true, true},
        {"a file written by another tool", [](const std::string &image, const std::string &) { return grow_file(image); },
         true, true, true},
    };
    for (const InterruptCutCase &c : cases) {
        SCOPED_TRACE(c.what);
        PreformattedCard card(card_params(INTERRUPTED_CARD_BYTES, 2, 2));
        ASSERT_EQ(card.made, FS_SUCCESS);
        const std::vector<uint8_t> old_main = pattern_bytes(7000, 11);
        ASSERT_TRUE(put_card_files(card.img.path(), {{FIRMWARE_MAIN_PATH, old_main}}));
        const std::vector<uint8_t> prepared = card.img.snapshot();
        const std::vector<uint8_t> firmware = pattern_bytes(6000, 12);
        const std::string host = write_host_file(card.img.dir(), "fw.brn", firmware);
        const std::vector<DiskEntry> disks = {{card.img.path(), "Disk image", 8}};
        ASSERT_EQ(c.operation(card.img.path(), host), FS_SUCCESS);

        uint32_t fat_cuts = 0, journal_cuts = 0, intent_cuts = 0;
        uint64_t checked = 0;
        const CutStats stats = cut_at_every_write(
            card.img, prepared, model,
            [&] {
                ::testing::internal::CaptureStderr();
                c.operation(card.img.path(), host);
                ::testing::internal::GetCapturedStderr();
            },
            [&](const CutPoint &) {
                const Pending pending = pending_repair(card.img);
                fat_cuts += pending.fat;
                journal_cuts += pending.journal;
                intent_cuts += pending.intent;
                const std::vector<uint8_t> interrupted = card.img.snapshot();
                const bool repair = pending.fat || pending.journal || pending.intent;

                // Every cut leaves a card the list keeps, and probing changes nothing.
                bool repair_pending = !repair;
                EXPECT_EQ(fs_probe(card.img.c_path(), CARD_START_SECTOR, CARD_SECTOR_COUNT, STATUS_MOUNT_FLAGS,
                                   &repair_pending),
                          FS_SUCCESS);
                EXPECT_EQ(repair_pending, repair);
                EXPECT_EQ(keep_mountable_disks(disks), disks);
                EXPECT_TRUE(card.img.snapshot() == interrupted) << "the trial mount changed the card";
                // The status mount still refuses a card it cannot repair: a
                // half-made switch of two entries as a pending journal record.
                EXPECT_EQ(status_mount(card.img),
                          pending.fat || pending.journal || pending.half_made ? FS_DEVICE : FS_SUCCESS);
                EXPECT_TRUE(card.img.snapshot() == interrupted) << "the status mount changed the card";

                // The two commands take turns, so that each meets every kind of card.
                const NextCommand next = checked++ % 2 == 0 ? NextCommand::Uninstall : NextCommand::Install;
                char text[INSTALL_ERROR_TEXT_CAP];
                if (next == NextCommand::Uninstall) {
                    EXPECT_EQ(uninstall_firmware(card.img.c_path()), FS_SUCCESS);
                }
                EXPECT_EQ(install_firmware(card.img.c_path(), host.c_str(), nullptr, text, sizeof text), FS_SUCCESS);
                EXPECT_TRUE(card_consistent(card.img, CARD_VOLUME_POS));
                EXPECT_EQ(status_mount(card.img), FS_SUCCESS);
                EXPECT_TRUE(read_card_file(card.img.path(), FIRMWARE_MAIN_PATH).bytes == firmware);
            });
        std::cout << "[          ] " << c.what << ", " << model << ": " << stats << "\n";
        EXPECT_GT(stats.writes, 4u);
        // The cuts pass through the kind of pending repair the operation leaves.
        EXPECT_EQ(fat_cuts > 0, c.cuts_leave_fat);
        EXPECT_EQ(journal_cuts > 0, c.cuts_leave_journal);
        EXPECT_EQ(intent_cuts > 0, c.cuts_leave_intent);
    }
}

INSTANTIATE_TEST_SUITE_P(Models, InterruptedInstallCut, ::testing::Values(CutModel::clean, CutModel::unflushed),
                         [](const auto &info) { return std::string(cut_model_name(info.param)); });

// The probe reports the same failures as the status mount for everything
// that is not a pending repair, and writes nothing.
TEST(InterruptedInstall, ProbeFailsLikeTheStatusMountOtherwise)
{
    struct Case {
        const char *what;
        uint32_t preformat_marker;
        const char *oem_name; // null: as formatted
        fs_result expected;
    };
    const Case cases[] = {
        {"clean card", 0, nullptr, FS_SUCCESS},
        {"dirty pre-format marker", 7, nullptr, FS_PREFMT_DIRTY},
        {"other creator", 0, "MSWIN4.1", FS_NOT_THIS_CREATOR},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        TempImage img(INTERRUPTED_CARD_BYTES);
        ASSERT_EQ(fs_format(img.c_path(), CARD_START_SECTOR, BLKDEV_ALL_SECTORS, nullptr, c.preformat_marker),
                  FS_SUCCESS);
        if (c.oem_name)
            img.write(CARD_VOLUME_POS + 3, c.oem_name, 8);
        const std::vector<uint8_t> before = img.snapshot();
        bool repair_pending = true;
        EXPECT_EQ(fs_probe(img.c_path(), CARD_START_SECTOR, CARD_SECTOR_COUNT, STATUS_MOUNT_FLAGS, &repair_pending),
                  c.expected);
        EXPECT_FALSE(repair_pending);
        EXPECT_EQ(status_mount(img), c.expected);
        EXPECT_TRUE(img.snapshot() == before);
    }
    EXPECT_EQ(fs_probe("/nonexistent/card.img", CARD_START_SECTOR, CARD_SECTOR_COUNT, STATUS_MOUNT_FLAGS, nullptr),
              FS_DEVICE);
    EXPECT_EQ(fs_probe(nullptr, CARD_START_SECTOR, CARD_SECTOR_COUNT, STATUS_MOUNT_FLAGS, nullptr),
              FS_INVALID_PARAM);
}

} // namespace
