// Closing: parking makes the next open free, parked records count as users
// until they are evicted, unmount waits only for handles still open, and a
// handle whose write-back or transfer failed is closed for good.
#include "file_fixture.h"

#include "fs/files/file_pool.h"
#include "support/fault_device.h"

#include <mutex>

namespace {

// The tests look at one state from two sides: the volume's user count with a pool lookup, and the
// entry fields read from the raw image. The usual path is to make an entry, open it, close it, and
// then ask parked() whether the record stayed behind. A clean close is expected to leave the
// record parked and counted, while a close that fails, or one that follows a failed transfer, must
// remove it and give its place back. The image is read only after an unmount, when nothing is
// pending any more.
class FileClose : public FileCard {
protected:
    // Looks the record up by the cluster and offset that open() passes for the same entry. One
    // lock covers both calls, so the pool cannot change between them, and the readiness test comes
    // first: a pool that is not ready counts as holding nothing.
    bool parked(const RootEntry &e)
    {
        std::lock_guard<std::recursive_mutex> hold(vol()->file_pool_lock);
        return file_pool_ready(&vol()->file_pool) && file_pool_find(&vol()->file_pool, e.cluster, e.offset);
    }
};

TEST_F(FileClose, ReopeningAClosedEntryCostsNoDeviceAccess)
{
    mount();
    // With 4096-byte groups, 5000 bytes fill one group and 904 bytes of a second.
    RootEntry e = make("again.bin", 2, 5000);
    const std::vector<uint8_t> data = pattern_bytes(5000, 8);
    fs_file f;
    ASSERT_EQ(open(&f, e, 0), FS_SUCCESS);
    ASSERT_EQ(fs_write(&f, data.data(), 5000), FS_SUCCESS);
    ASSERT_EQ(fs_close(&f), FS_SUCCESS);
    EXPECT_TRUE(parked(e));
    ASSERT_EQ(vol()->users.load(), 1) << "a parked record keeps its place";

    struct Case {
        uint32_t mode;
        uint32_t size;
        uint32_t position;
        bool dirty;
    };
    const Case cases[] = {
        {0, 5000, 0, false},
        {FS_OPEN_APPEND, 5000, 5000, false},
        {FS_OPEN_READONLY, 5000, 0, false},
        {FS_OPEN_CREATE, 0, 0, true},
    };
    for (const Case &c : cases) {
        // A new device for each row, so the zero counts speak of this open alone and not of the
        // writes and closes of earlier rows.
        FaultDevice dev;
        ASSERT_EQ(open(&f, e, c.mode), FS_SUCCESS);
        EXPECT_EQ(dev.reads, 0u) << "mode " << c.mode;
        EXPECT_EQ(dev.writes, 0u) << "mode " << c.mode;
        // Taking the record back reuses its place, so the count stays 1 although the record has
        // left the pool for the handle.
        EXPECT_EQ(vol()->users.load(), 1) << "mode " << c.mode;
        EXPECT_FALSE(parked(e));
        EXPECT_EQ(f.pending_first, 0u) << "the group list came along";
        EXPECT_EQ(f.groups.count, 2u);
        EXPECT_EQ(fs_file_size(&f), c.size) << "mode " << c.mode;
        EXPECT_EQ(fs_tell(&f), c.position) << "mode " << c.mode;
        EXPECT_EQ(f.dirty, c.dirty) << "mode " << c.mode;
        if (c.mode == FS_OPEN_CREATE) { // the next rows expect the file as it was
            ASSERT_EQ(fs_write(&f, data.data(), 5000), FS_SUCCESS);
        }
        ASSERT_EQ(fs_close(&f), FS_SUCCESS);
    }
}

TEST_F(FileClose, UnmountIsBusyOnlyWhileAHandleIsOpen)
{
    mount();
    RootEntry a = make("a.bin", 1, 10);
    RootEntry b = make("b.bin", 1, 10);
    fs_file parked_one, open_one;
    ASSERT_EQ(open(&parked_one, a, 0), FS_SUCCESS);
    ASSERT_EQ(fs_close(&parked_one), FS_SUCCESS);
    ASSERT_EQ(open(&open_one, b, 0), FS_SUCCESS);
    EXPECT_EQ(vol()->users.load(), 2);
    // A refused unmount still has an effect: it evicts the record of a first, so the count falls
    // from 2 to 1 while the volume stays mounted for b.
    EXPECT_EQ(fs_unmount(vol()), FS_BUSY);
    EXPECT_TRUE(fs_is_mounted(vol()));
    EXPECT_EQ(vol()->users.load(), 1) << "the parked record was closed for good";
    uint8_t byte = 7;
    EXPECT_EQ(fs_write(&open_one, &byte, 1), FS_SUCCESS) << "the open handle still works";
    ASSERT_EQ(fs_close(&open_one), FS_SUCCESS);
    EXPECT_EQ(fs_unmount(vol()), FS_SUCCESS);
    EXPECT_FALSE(fs_is_mounted(vol()));
}

TEST_F(FileClose, ReserveFilesEvictsTheOldestParkedRecords)
{
    mount();
    std::vector<RootEntry> entries;
    for (int i = 0; i < 3; i++) {
        entries.push_back(make(("r" + std::to_string(i)).c_str(), 1, 10));
        fs_file f;
        ASSERT_EQ(open(&f, entries.back(), 0), FS_SUCCESS);
        ASSERT_EQ(fs_close(&f), FS_SUCCESS);
    }
    EXPECT_EQ(vol()->users.load(), 3);
    // Three parked records leave FILE_POOL_SLOTS - 3 places free. The request is for one more than
    // that, so exactly one record has to go.
    ASSERT_EQ(fs_reserve_files(vol(), FILE_POOL_SLOTS - 2), FS_SUCCESS); // 125 free before
    EXPECT_EQ(vol()->users.load(), 2);
    EXPECT_FALSE(parked(entries[0])) << "the oldest goes first";
    EXPECT_TRUE(parked(entries[1]));
    ASSERT_EQ(fs_reserve_files(vol(), FILE_POOL_SLOTS), FS_SUCCESS);
    EXPECT_EQ(vol()->users.load(), 0);
}

TEST_F(FileClose, ReadOnlyHandleThatAskedForTruncationReportsReadOnly)
{
    mount();
    RootEntry e = make("keep.bin", 1, 500);
    fs_file f;
    ASSERT_EQ(open(&f, e, FS_OPEN_READONLY | FS_OPEN_CREATE), FS_SUCCESS);
    // The handle shows the truncated length although it may not store it. The flush and the close
    // report this, and the entry on the card keeps its 500 bytes.
    EXPECT_EQ(fs_file_size(&f), 0u);
    EXPECT_EQ(fs_flush(&f), FS_READONLY);
    EXPECT_EQ(fs_close(&f), FS_READONLY);
    EXPECT_FALSE(parked(e));
    EXPECT_EQ(vol()->users.load(), 0);
    ASSERT_EQ(card->unmount(), FS_SUCCESS);
    EXPECT_EQ(on_card(e), (EntryFields{e.first_cluster, 500}));
}

TEST_F(FileClose, AFailedTransferMakesTheCloseFinal)
{
    mount();
    RootEntry e = make("fails.bin", 1, 300);
    remount(); // a cold cache: the data read reaches the device
    fs_file f;
    ASSERT_EQ(open(&f, e, 0), FS_SUCCESS);
    ASSERT_EQ(fs_seek(&f, 0), FS_SUCCESS); // the chain is loaded from here on
    {
        FaultDevice dev;
        // The chain is already loaded, so the first device read in this block is the one for the
        // file's data, and that is the read that fails.
        dev.failing_reads = {1};
        uint8_t buf[100];
        uint32_t got = 5;
        EXPECT_EQ(fs_read(&f, buf, sizeof buf, &got), FS_DEVICE);
        EXPECT_EQ(got, 0u);
        EXPECT_TRUE(fs_error(&f));
        EXPECT_EQ(dev.reads, 1u);
    }
    // Nothing fails in the close itself, so it reports success, yet the error left on the handle
    // keeps the record out of the pool.
    EXPECT_EQ(fs_close(&f), FS_SUCCESS) << "the write-back itself works";
    EXPECT_FALSE(parked(e));
    EXPECT_EQ(vol()->users.load(), 0);
}

TEST_F(FileClose, DataThatCannotBeMadeDurableKeepsTheOldEntry)
{
    mount();
    RootEntry e = make("durable.bin", 2, 100);
    fs_file f;
    ASSERT_EQ(open(&f, e, FS_OPEN_APPEND), FS_SUCCESS);
    // Appending one group at 100 ends at 100 + 4096 = 4196, inside the second group the file
    // already has. No group is added; only the length in the entry has to change.
    const std::vector<uint8_t> data = pattern_bytes(group(), 4);
    ASSERT_EQ(fs_write(&f, data.data(), group()), FS_SUCCESS);
    {
        // The fault begins after the write, so the close is the first call to meet it. Writing the
        // entry in spite of it would record a length for bytes that may not be on the card.
        FaultDevice dev;
        dev.flush_errno = 5; // EIO
        EXPECT_EQ(fs_close(&f), FS_DEVICE);
    }
    EXPECT_FALSE(parked(e));
    EXPECT_EQ(vol()->users.load(), 0);
    ASSERT_EQ(card->unmount(), FS_SUCCESS);
    EXPECT_EQ(on_card(e), (EntryFields{e.first_cluster, 100})) << "the new length never reached the entry";
}

// 32 KiB groups (64-sector clusters, one per group): the root's first group
// holds enough entries to fill the pool.
class FileCloseFullPool : public FileClose {
protected:
    // A directory slot takes 32 bytes, so a 32 KiB group has 1024 of them, against 128 in a
    // default 4 KiB group.
    static fs_volume_info params()
    {
        fs_volume_info p{};
        p.sectors_per_cluster = 64;
        p.clusters_per_group = 1;
        return p;
    }
    static const fs_volume_info wide;
    // Replaces the default card that the base constructor has built. The static wide is
    // initialised before the test runner creates a fixture, so its address can be used here.
    FileCloseFullPool() { card.reset(new FormattedCard(16 * MiB, &wide)); }
};
const fs_volume_info FileCloseFullPool::wide = FileCloseFullPool::params();

TEST_F(FileCloseFullPool, TheOldestParkedRecordMakesRoom)
{
    mount();
    std::vector<RootEntry> entries;
    // The inclusive bound makes one file more than the pool has slots. The last open finds no free
    // place and must evict p0, so the count stays at the limit.
    for (uint32_t i = 0; i <= FILE_POOL_SLOTS; i++) {
        entries.push_back(make(("p" + std::to_string(i)).c_str()));
        fs_file f;
        ASSERT_EQ(open(&f, entries.back(), 0), FS_SUCCESS);
        ASSERT_EQ(fs_close(&f), FS_SUCCESS);
    }
    EXPECT_EQ(vol()->users.load(), int32_t(FILE_POOL_SLOTS));
    EXPECT_FALSE(parked(entries[0]));
    EXPECT_TRUE(parked(entries[1]));
    EXPECT_TRUE(parked(entries[FILE_POOL_SLOTS]));
}

} // namespace
