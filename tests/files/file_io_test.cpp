// Reading, writing and positioning: bytes round-trip across group ends in any
// piece size, the end of the file, argument checks in their order, the 2^32
// limit and the fixed groups of a pre-formatted card.
#include "file_fixture.h"

#include "support/fault_device.h"

#include <cstdint>

namespace {

// The tests drive a handle through writes, reads and seeks, and compare the result codes, the
// handle's own length and position, and the bytes and chain in the raw image. Where the card's
// content matters, a remount or unmount separates the writing from the checking, so that no parked
// record or cached data can answer in its place. A fault device counts or fails device accesses in
// the tests that depend on when a group is read. The fixture with large groups exists to bring a
// file up to the 32-bit length limit.
class FileIo : public FileCard {};

TEST_F(FileIo, BytesRoundTripInAnyPieceSize)
{
    // The sizes lie just below, on and just above a group end, divide a group evenly (1024) or not
    // (100), and span more than two groups (10000).
    const uint32_t pieces[] = {1, 100, 1024, 4095, 4096, 4097, 10000};
    mount();
    for (uint32_t piece : pieces) {
        // 3 * 4096 + 1000 = 13288 bytes: three full groups and part of a fourth, hence the four
        // groups expected in the chain.
        const uint32_t length = 3 * group() + 1000;
        const std::vector<uint8_t> data = pattern_bytes(length, piece);
        RootEntry e = make(("piece" + std::to_string(piece)).c_str());
        fs_file f;
        ASSERT_EQ(open(&f, e, 0), FS_SUCCESS);
        // The last piece is cut to what is left: with pieces of 10000 the second write has 13288 -
        // 10000 = 3288 bytes.
        for (uint32_t at = 0; at < length; at += piece)
            ASSERT_EQ(fs_write(&f, data.data() + at, std::min(piece, length - at)), FS_SUCCESS) << piece;
        EXPECT_EQ(fs_tell(&f), length);
        EXPECT_EQ(fs_file_size(&f), length);
        ASSERT_EQ(fs_close(&f), FS_SUCCESS);
        remount(); // nothing parked, nothing cached

        // The image is checked before the file is read through a handle, so a mistake in writing
        // cannot be hidden by a matching one in reading.
        EntryFields fields = on_card(e);
        EXPECT_EQ(fields.size, length) << piece;
        EXPECT_EQ(chain(fields.first_cluster).size(), 4u) << piece;
        EXPECT_EQ(data_on_card(fields.first_cluster, length), data) << piece;

        ASSERT_EQ(open(&f, e, FS_OPEN_READONLY), FS_SUCCESS);
        std::vector<uint8_t> back(length);
        // A read may return less than it was asked for, so the loop moves on by got. The check
        // against zero ends the test instead of letting the loop run for ever.
        for (uint32_t at = 0; at < length;) {
            uint32_t got = 0;
            ASSERT_EQ(fs_read(&f, back.data() + at, std::min(piece, length - at), &got), FS_SUCCESS) << piece;
            ASSERT_NE(got, 0u);
            at += got;
        }
        EXPECT_EQ(back, data) << piece;
        // The last read stopped exactly at the length, and that already counts as the end; no
        // empty read is needed first.
        EXPECT_TRUE(fs_eof(&f));
        ASSERT_EQ(fs_close(&f), FS_SUCCESS);
    }
}

TEST_F(FileIo, ReadsStopAtTheEnd)
{
    mount();
    RootEntry e = make("hundred.bin");
    fs_file f;
    ASSERT_EQ(open(&f, e, 0), FS_SUCCESS);
    const std::vector<uint8_t> data = pattern_bytes(100, 3);
    ASSERT_EQ(fs_write(&f, data.data(), 100), FS_SUCCESS);
    ASSERT_EQ(fs_rewind(&f), FS_SUCCESS);

    struct Step {
        uint32_t want;
        fs_result result;
        uint32_t got;
        bool eof;
    };
    // From 100 bytes the first read takes 60 and the second the remaining 40. A short read is
    // still a success; FS_EOF comes only when a read starts at the end, and then got is 0.
    const Step steps[] = {{60, FS_SUCCESS, 60, false}, {60, FS_SUCCESS, 40, true}, {60, FS_EOF, 0, true}, {1, FS_EOF, 0, true}};
    uint8_t buf[60];
    uint32_t at = 0;
    for (const Step &s : steps) {
        // Preset to a count that no step expects, so a call that fails to set it is noticed, at
        // the end of the file too.
        uint32_t got = 99;
        EXPECT_EQ(fs_read(&f, buf, s.want, &got), s.result) << "at " << at;
        EXPECT_EQ(got, s.got) << "at " << at;
        EXPECT_EQ(std::vector<uint8_t>(buf, buf + got), std::vector<uint8_t>(data.begin() + at, data.begin() + at + got));
        EXPECT_EQ(fs_eof(&f), s.eof) << "at " << at;
        at += got;
    }
    ASSERT_EQ(fs_close(&f), FS_SUCCESS);
}

TEST_F(FileIo, SeekReachesTheEndAndNoFurther)
{
    mount();
    RootEntry e = make("seek.bin", 1, 300);
    fs_file f;
    ASSERT_EQ(open(&f, e, 0), FS_SUCCESS);
    struct Case {
        uint32_t to;
        fs_result result;
        uint32_t tell;
    };
    // The order of the rows matters: a refused seek leaves the position alone, so the last two
    // rows expect the 300 set by the third. The end itself is a valid position.
    const Case cases[] = {{0, FS_SUCCESS, 0}, {299, FS_SUCCESS, 299}, {300, FS_SUCCESS, 300},
                          {301, FS_INVALID_PARAM, 300}, {UINT32_MAX, FS_INVALID_PARAM, 300}};
    for (const Case &c : cases) {
        EXPECT_EQ(fs_seek(&f, c.to), c.result) << c.to;
        EXPECT_EQ(fs_tell(&f), c.tell) << c.to;
    }
    ASSERT_EQ(fs_close(&f), FS_SUCCESS);
}

TEST_F(FileIo, ArgumentChecksComeInTheirOrder)
{
    mount();
    RootEntry e = make("args.bin", 1, 10);
    uint8_t byte = 0;
    // This handle is never opened. Calls that need a file return FS_FILE_NOT_OPENED, here with
    // otherwise valid arguments, while the queries give neutral answers and the close succeeds.
    fs_file closed;
    EXPECT_EQ(fs_read(&closed, &byte, 1, nullptr), FS_FILE_NOT_OPENED);
    EXPECT_EQ(fs_write(&closed, &byte, 1), FS_FILE_NOT_OPENED);
    EXPECT_EQ(fs_seek(&closed, 0), FS_FILE_NOT_OPENED);
    EXPECT_EQ(fs_flush(&closed), FS_FILE_NOT_OPENED);
    EXPECT_EQ(fs_ftruncate(&closed, 5), FS_FILE_NOT_OPENED);
    EXPECT_EQ(fs_rewind(&closed), FS_FILE_NOT_OPENED);
    EXPECT_EQ(fs_tell(&closed), 0u);
    EXPECT_EQ(fs_close(&closed), FS_SUCCESS);
    EXPECT_FALSE(fs_eof(&closed));
    EXPECT_FALSE(fs_error(&closed));

    fs_file ro;
    ASSERT_EQ(open(&ro, e, FS_OPEN_READONLY), FS_SUCCESS);
    EXPECT_EQ(fs_write(&ro, nullptr, 0), FS_READONLY) << "read-only is tested before the arguments";
    EXPECT_EQ(fs_ftruncate(&ro, 5), FS_READONLY);
    EXPECT_EQ(fs_read(&ro, nullptr, 1, nullptr), FS_INVALID_PARAM);
    EXPECT_EQ(fs_read(&ro, &byte, 0, nullptr), FS_INVALID_PARAM);
    EXPECT_EQ(fs_flush(&ro), FS_SUCCESS) << "nothing pending";
    ASSERT_EQ(fs_close(&ro), FS_SUCCESS);

    fs_file rw;
    ASSERT_EQ(open(&rw, e, 0), FS_SUCCESS);
    // A writable handle gets as far as the argument checks. The null buffer and the zero length
    // are tried one at a time, each with the other argument valid.
    EXPECT_EQ(fs_write(&rw, nullptr, 1), FS_INVALID_PARAM);
    EXPECT_EQ(fs_write(&rw, &byte, 0), FS_INVALID_PARAM);
    EXPECT_EQ(fs_file_size(&rw), 10u) << "nothing changed";
    ASSERT_EQ(fs_close(&rw), FS_SUCCESS);
}

TEST_F(FileIo, PreformattedCardKeepsTheFilesGroups)
{
    mount();
    RootEntry e = make("fixed.bin", 2, 100);
    remount(FS_MOUNT_PREFORMATTED);
    // Taken when the file's two groups are already in use, so an equal count at the end shows that
    // neither the growth nor the truncation changed the allocation.
    const uint32_t free_before = free_clusters();
    fs_file f;
    ASSERT_EQ(open(&f, e, 0), FS_SUCCESS);
    ASSERT_EQ(fs_seek(&f, 100), FS_SUCCESS);
    // Growth inside the groups is allowed; past them it is not.
    std::vector<uint8_t> data = pattern_bytes(2 * group(), 9);
    // 100 + (8192 - 100) = 8192, which fills the second group to its last byte without needing a
    // third.
    EXPECT_EQ(fs_write(&f, data.data(), 2 * group() - 100), FS_SUCCESS);
    EXPECT_EQ(fs_file_size(&f), 2 * group());
    EXPECT_FALSE(fs_error(&f));
    // One byte more would need a third group, which this mount does not add. The refusal leaves an
    // error on the handle but does not change the length.
    EXPECT_EQ(fs_write(&f, data.data(), 1), FS_NOSPACE);
    EXPECT_TRUE(fs_error(&f));
    EXPECT_EQ(fs_file_size(&f), 2 * group());
    EXPECT_EQ(fs_ftruncate(&f, 2 * group() + 1), FS_NOSPACE);
    ASSERT_EQ(fs_rewind(&f), FS_SUCCESS);
    EXPECT_FALSE(fs_error(&f)) << "rewind clears the error";

    EXPECT_EQ(fs_ftruncate(&f, 50), FS_SUCCESS);
    EXPECT_EQ(fs_file_size(&f), 50u);
    EXPECT_EQ(f.groups.count, 2u) << "no group is freed on a pre-formatted card";
    ASSERT_EQ(fs_close(&f), FS_SUCCESS);
    remount(FS_MOUNT_PREFORMATTED);
    EXPECT_EQ(on_card(e), (EntryFields{e.first_cluster, 50}));
    EXPECT_EQ(chain(e.first_cluster).size(), 2u);
    EXPECT_EQ(free_clusters(), free_before);
}

TEST_F(FileIo, RewritingAFileInPiecesReadsNothingFromTheDevice)
{
    mount();
    const uint32_t old_length = 4 * group();
    // The entry starts empty but owns four groups. The first pass fills them, so that the second
    // pass has old bytes on the card to write over.
    RootEntry e = make("rewrite.bin", 4, 0);
    fs_file f;
    ASSERT_EQ(open(&f, e, FS_OPEN_CREATE), FS_SUCCESS);
    const std::vector<uint8_t> old_data = pattern_bytes(old_length, 1);
    ASSERT_EQ(fs_write(&f, old_data.data(), old_length), FS_SUCCESS);
    ASSERT_EQ(fs_close(&f), FS_SUCCESS);
    remount(FS_MOUNT_PREFORMATTED); // nothing cached

    ASSERT_EQ(open(&f, e, FS_OPEN_CREATE), FS_SUCCESS);
    // 2 * 4096 + 100 = 8292 bytes: the new data ends 100 bytes into the third group, which leaves
    // a tail there to check.
    const uint32_t new_length = 2 * group() + 100;
    const std::vector<uint8_t> data = pattern_bytes(new_length, 2);
    {
        FaultDevice dev;
        // The first piece is written on its own so that the entry can be looked at in between.
        // Were the old length still recorded, a power cut at this point would leave a file of
        // mixed old and new bytes.
        ASSERT_EQ(fs_write(&f, data.data(), 1024), FS_SUCCESS);
        EXPECT_EQ(on_card(e), (EntryFields{e.first_cluster, 0}))
            << "the truncation reached the entry before the old bytes were touched";
        // A piece is a quarter of a group, so every group is begun by a partial write, the case in
        // which the rest of the group would otherwise have to be read.
        for (uint32_t at = 1024; at < new_length; at += 1024)
            ASSERT_EQ(fs_write(&f, data.data() + at, std::min(1024u, new_length - at)), FS_SUCCESS);
        EXPECT_EQ(dev.reads, 0u) << "groups past the end are not read before they are written";
    }
    ASSERT_EQ(fs_close(&f), FS_SUCCESS);
    ASSERT_EQ(card->unmount(), FS_SUCCESS);
    EXPECT_EQ(on_card(e), (EntryFields{e.first_cluster, new_length}));
    EXPECT_EQ(data_on_card(e.first_cluster, new_length), data);
    // The rest of the last group written holds zeros, not the old file.
    std::vector<uint8_t> tail = data_on_card(e.first_cluster, 3 * group());
    tail.erase(tail.begin(), tail.begin() + new_length);
    EXPECT_EQ(tail, std::vector<uint8_t>(3 * group() - new_length, 0));
}

TEST_F(FileIo, AFailedWriteDoesNotLengthenTheFile)
{
    mount();
    RootEntry e = make("short.bin", 2, 100);
    remount(); // cold cache: the partly written group must be read first
    fs_file f;
    ASSERT_EQ(open(&f, e, FS_OPEN_APPEND), FS_SUCCESS);
    // The append runs from 100 to 4100, four bytes into the second group. The first group is
    // changed only from byte 100 on, so its beginning has to come from the device.
    const std::vector<uint8_t> data = pattern_bytes(4000, 6);
    {
        FaultDevice dev;
        dev.failing_reads = {1};
        EXPECT_EQ(fs_write(&f, data.data(), 4000), FS_DEVICE);
        EXPECT_EQ(dev.reads, 1u) << "the failed read is the group's";
    }
    EXPECT_TRUE(fs_error(&f));
    EXPECT_EQ(fs_file_size(&f), 100u) << "the length grew for bytes that were never written";
    EXPECT_EQ(fs_close(&f), FS_SUCCESS);
    ASSERT_EQ(card->unmount(), FS_SUCCESS);
    EXPECT_EQ(on_card(e), (EntryFields{e.first_cluster, 100}));
}

// Groups of 2 MiB (64 KiB clusters, 32 per group): 2048 of them hold 2^32
// bytes, so the length limit, not the group limit, is what stops a write.
class FileIoLargeGroups : public FileCard {
protected:
    static fs_volume_info params()
    {
        fs_volume_info p{};
        p.sectors_per_cluster = 128;
        p.clusters_per_group = 32;
        return p;
    }
    // A file of nearly 4 GiB needs 4096 MiB of groups; the other 104 MiB leave room for the file
    // system's own structures. The static large is initialised before a fixture is constructed, so
    // its address is valid here.
    FileIoLargeGroups() : FileCard(4200 * MiB, &large) {}
    static const fs_volume_info large;
};
const fs_volume_info FileIoLargeGroups::large = FileIoLargeGroups::params();

TEST_F(FileIoLargeGroups, WritePastFourGibibytesChangesNothing)
{
    mount();
    ASSERT_EQ(group(), 2 * MiB);
    RootEntry e = make("huge.bin");
    fs_file f;
    ASSERT_EQ(open(&f, e, 0), FS_SUCCESS);
    // ftruncate reaches the largest length without passing 4 GiB through the handle. 2^32 - 1
    // bytes need 2048 groups of 2^21 bytes, the last one lacking a single byte.
    ASSERT_EQ(fs_ftruncate(&f, UINT32_MAX), FS_SUCCESS);
    ASSERT_EQ(f.groups.count, 2048u);
    const uint32_t first = f.groups.items[0];
    uint8_t last[128] = {0xA5, 0x5A};
    ASSERT_EQ(fs_seek(&f, UINT32_MAX - 1), FS_SUCCESS);
    ASSERT_EQ(fs_write(&f, last, 1), FS_SUCCESS) << "the last byte a file may hold";
    ASSERT_EQ(fs_close(&f), FS_SUCCESS);
    const uint32_t free_before = free_clusters();
    const CardState fat_before = card_state(img(), geo());

    struct Case {
        uint32_t at;
        uint32_t length;
    };
    // The first three rows end at exactly 2^32, which wraps to 0 in 32 bits, and the last one
    // wraps to 89. A check that compared the wrapped sum with the limit would let them through.
    const Case cases[] = {{UINT32_MAX - 1, 2}, {UINT32_MAX, 1}, {1, UINT32_MAX}, {UINT32_MAX - 10, 100}};
    for (const Case &c : cases) {
        // Opened anew for each row, so no row depends on the state the one before it left on the
        // handle.
        ASSERT_EQ(open(&f, e, 0), FS_SUCCESS);
        ASSERT_EQ(fs_seek(&f, c.at), FS_SUCCESS);
        // Only the bytes the write is asked for need to exist: the check
        // comes before any of them is read.
        EXPECT_EQ(fs_write(&f, last, c.length), FS_NOSPACE) << c.at << " + " << c.length;
        EXPECT_EQ(fs_file_size(&f), UINT32_MAX);
        EXPECT_EQ(fs_tell(&f), c.at);
        // Unlike the lack of groups on a pre-formatted card, this refusal leaves no error on the
        // handle.
        EXPECT_FALSE(fs_error(&f));
        ASSERT_EQ(fs_close(&f), FS_SUCCESS);
    }
    remount();
    EXPECT_EQ(on_card(e), (EntryFields{first, UINT32_MAX}));
    EXPECT_EQ(free_clusters(), free_before);
    EXPECT_TRUE(card_state(img(), geo()) == fat_before);
    ASSERT_EQ(open(&f, e, FS_OPEN_READONLY), FS_SUCCESS);
    ASSERT_EQ(fs_seek(&f, UINT32_MAX - 1), FS_SUCCESS);
    uint8_t back = 0;
    ASSERT_EQ(fs_read(&f, &back, 1, nullptr), FS_SUCCESS);
    // Had the row at UINT32_MAX - 10 been written up to the limit, this byte would hold last[9],
    // which is zero.
    EXPECT_EQ(back, 0xA5) << "the refused writes did not touch the last byte";
    ASSERT_EQ(fs_close(&f), FS_SUCCESS);
}

} // namespace
