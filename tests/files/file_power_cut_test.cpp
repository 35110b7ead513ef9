// Power cuts while a changed file is closed, and while a file is rewritten
// from open to close as the installer does. After the next mount the entry
// holds its old or its new (first cluster, length), never a mix, and never a
// length that covers bytes which did not reach the medium: the data groups
// are committed before the entry is written, and a truncation reaches the
// entry before the bytes it drops are rewritten.
#include "file_fixture.h"

#include "support/fault_device.h"
#include "support/power_cut.h"

namespace {

constexpr uint32_t OLD_SEED = 11;
constexpr uint32_t NEW_SEED = 22;

struct FileCutCase {
    const char *what;
    uint32_t flags;
    uint32_t old_groups;  // groups the entry owns before
    uint32_t old_length;  // bytes of the old pattern written before
    uint32_t mode;        // open mode for the change
    uint32_t new_bytes_x4; // bytes written by the change, in quarter groups
    uint32_t new_extra;    // plus this many
};

// The cuts come under both crash models.
class FilePowerCut : public FileCard, public ::testing::WithParamInterface<CutModel> {
protected:
    FilePowerCut() : FileCard(8 * MiB) {}

    // The file before the change: old_length bytes of the old pattern.
    RootEntry prepare(const FileCutCase &c)
    {
        mount(c.flags);
        RootEntry e = make("cut.bin", c.old_groups, 0);
        fs_file f;
        EXPECT_EQ(open(&f, e, FS_OPEN_CREATE), FS_SUCCESS);
        if (c.old_length) {
            std::vector<uint8_t> old_data = pattern_bytes(c.old_length, OLD_SEED);
            EXPECT_EQ(fs_write(&f, old_data.data(), c.old_length), FS_SUCCESS);
        }
        EXPECT_EQ(fs_close(&f), FS_SUCCESS);
        EXPECT_EQ(card->unmount(), FS_SUCCESS);
        return e;
    }

    uint32_t new_bytes(const FileCutCase &c) const { return c.new_bytes_x4 * group() / 4 + c.new_extra; }

    // Mounts, makes the change and leaves the handle open for the close.
    void change(const FileCutCase &c, const RootEntry &e, fs_file *f)
    {
        mount(c.flags);
        ASSERT_EQ(open(f, e, c.mode), FS_SUCCESS);
        std::vector<uint8_t> data = pattern_bytes(new_bytes(c), NEW_SEED);
        ASSERT_EQ(fs_write(f, data.data(), uint32_t(data.size())), FS_SUCCESS);
    }

    // What the file holds after the change: the new bytes at the position
    // the mode wrote them, the old bytes elsewhere.
    std::vector<uint8_t> expected_new(const FileCutCase &c) const
    {
        std::vector<uint8_t> old_data = pattern_bytes(c.old_length, OLD_SEED);
        std::vector<uint8_t> data = pattern_bytes(new_bytes(c), NEW_SEED);
        if (c.mode & FS_OPEN_APPEND) {
            old_data.insert(old_data.end(), data.begin(), data.end());
            return old_data;
        }
        return data; // create truncates: only the new bytes count
    }
};

// The same card without a crash model: flush counts, and the close without
// the journal.
class ClosePowerCut : public FilePowerCut {};

// Every byte within the recorded length must be one that was written there:
// the old pattern's byte, or (the change overwrites in place) the new one.
::testing::AssertionResult bytes_were_written(const std::vector<uint8_t> &on_card, const std::vector<uint8_t> &old_file,
                                              const std::vector<uint8_t> &new_file)
{
    for (size_t i = 0; i < on_card.size(); i++) {
        bool old_ok = i < old_file.size() && on_card[i] == old_file[i];
        bool new_ok = i < new_file.size() && on_card[i] == new_file[i];
        if (!old_ok && !new_ok)
            return ::testing::AssertionFailure() << "byte " << i << " of " << on_card.size()
                                                 << " was never written there";
    }
    return ::testing::AssertionSuccess();
}

const FileCutCase cut_cases[] = {
    // The installer's case: a file whose entry already owns its groups grows
    // into them (length only). Journaled, flushed.
    {"append into new groups", 0, 1, 100, FS_OPEN_APPEND, 12, 0},
    {"create over a longer file", 0, 2, 5000, FS_OPEN_CREATE, 0, 100},
    {"pre-formatted rewrite", FS_MOUNT_PREFORMATTED, 4, 3000, FS_OPEN_CREATE, 14, 1},
};

TEST_P(FilePowerCut, EveryWriteOfACloseLeavesTheOldOrTheNewFile)
{
    for (const FileCutCase &c : cut_cases) {
        SCOPED_TRACE(c.what);
        card.reset(new FormattedCard(8 * MiB));
        // Groups are given without the pre-formatted flag, as a formatter would.
        FileCutCase setup = c;
        setup.flags &= ~FS_MOUNT_PREFORMATTED;
        RootEntry e = prepare(setup);
        const std::vector<uint8_t> before = img().snapshot();
        const EntryFields initial = on_card(e);
        const std::vector<uint8_t> old_file = pattern_bytes(c.old_length, OLD_SEED);
        const std::vector<uint8_t> new_file = expected_new(c);

        // The change once, to learn the entry as the close finds it (a
        // truncation is already written back) and as it leaves it.
        fs_file f;
        change(c, e, &f);
        const EntryFields old_fields = on_card(e);
        ASSERT_EQ(fs_close(&f), FS_SUCCESS);
        ASSERT_EQ(card->unmount(), FS_SUCCESS);
        const EntryFields new_fields = on_card(e);
        ASSERT_EQ(new_fields.size, new_file.size());
        ASSERT_NE(new_fields, old_fields);

        // Cut anywhere from the open to the unmount.
        const CutStats stats = cut_at_every_write(
            img(), before, GetParam(),
            [&] {
                fs_file g;
                change(c, e, &g);
                fs_close(&g); // may report success: the lost writes look done
                fs_unmount(vol());
            },
            [&](const CutPoint &point) {
                mount(c.flags); // repairs what the cut left
                ASSERT_EQ(card->unmount(), FS_SUCCESS) << point;
                const EntryFields now = on_card(e);
                EXPECT_TRUE(now == initial || now == old_fields || now == new_fields)
                    << point << ": " << now << " is neither the old " << old_fields << " nor the new " << new_fields;
                EXPECT_TRUE(bytes_were_written(data_on_card(now.first_cluster, now.size), old_file, new_file)) << point;
                EXPECT_EQ(data_on_card(now.first_cluster, now.size).size(), now.size) << point << ": the chain covers the length";
                EXPECT_TRUE(card_consistent(img())) << point;
            });
        EXPECT_GT(stats.writes, 0u);
    }
}

TEST_F(ClosePowerCut, WithoutTheJournalTheCloseWritesTheEntryWhole)
{
    // Without the journal a new chain reaches the entry only at write-back,
    // so the close changes first cluster and length together. Nothing else
    // is promised without the journal (the FAT copies carry no marks), so
    // only the close is cut, and only cleanly.
    const FileCutCase c{"first chain without the journal", FS_MOUNT_NO_JOURNAL, 0, 0, 0, 10, 7};
    FileCutCase setup = c;
    setup.flags = 0;
    RootEntry e = prepare(setup);
    const std::vector<uint8_t> before = img().snapshot();
    const std::vector<uint8_t> new_file = expected_new(c);
    fs_file f;
    change(c, e, &f);
    const EntryFields old_fields = on_card(e);
    uint64_t close_writes;
    {
        FaultDevice dev;
        ASSERT_EQ(fs_close(&f), FS_SUCCESS);
        close_writes = dev.writes;
    }
    ASSERT_EQ(card->unmount(), FS_SUCCESS);
    const EntryFields new_fields = on_card(e);
    ASSERT_NE(new_fields, old_fields);
    for (uint64_t cut = 1; cut <= close_writes; cut++) {
        SCOPED_TRACE("power cut after write " + std::to_string(cut) + " of " + std::to_string(close_writes));
        img().restore(before);
        change(c, e, &f);
        {
            FaultDevice dev;
            dev.cut_after_write = cut;
            fs_close(&f);
            fs_unmount(vol());
        }
        const EntryFields now = on_card(e);
        EXPECT_TRUE(now == old_fields || now == new_fields) << now;
        EXPECT_TRUE(bytes_were_written(data_on_card(now.first_cluster, now.size), {}, new_file));
    }
}

TEST_P(FilePowerCut, AnInterruptedRewriteNeverLooksComplete)
{
    // The installer's copy: a file of 3 groups and 100 bytes rewritten with
    // mode 2 by one of 5 groups and 7 bytes, in 1024-byte pieces, on a card
    // mounted with its write flags. Cut anywhere from open to close, the
    // card shows the old file whole, an empty file, or the new file whole.
    const uint32_t flags = 4050; // as the installer mounts for writing
    mount();
    const uint32_t old_length = 3 * group() + 100;
    const uint32_t new_length = 5 * group() + 7;
    RootEntry e = make("KT4410.brn", 8, 0);
    const std::vector<uint8_t> old_file = pattern_bytes(old_length, OLD_SEED);
    const std::vector<uint8_t> new_file = pattern_bytes(new_length, NEW_SEED);
    fs_file f;
    ASSERT_EQ(open(&f, e, FS_OPEN_CREATE), FS_SUCCESS);
    ASSERT_EQ(fs_write(&f, old_file.data(), old_length), FS_SUCCESS);
    ASSERT_EQ(fs_close(&f), FS_SUCCESS);
    ASSERT_EQ(card->unmount(), FS_SUCCESS);
    const std::vector<uint8_t> before = img().snapshot();

    auto rewrite = [&] {
        ASSERT_EQ(card->mount(flags), FS_SUCCESS);
        ASSERT_EQ(open(&f, e, FS_OPEN_CREATE), FS_SUCCESS);
        for (uint32_t at = 0; at < new_length; at += 1024)
            ASSERT_EQ(fs_write(&f, new_file.data() + at, std::min(1024u, new_length - at)), FS_SUCCESS);
        fs_close(&f);
        fs_unmount(vol());
    };
    rewrite();
    ASSERT_EQ(on_card(e), (EntryFields{e.first_cluster, new_length}));

    cut_at_every_write(img(), before, GetParam(), rewrite, [&](const CutPoint &point) {
        mount(flags);
        ASSERT_EQ(card->unmount(), FS_SUCCESS);
        const EntryFields now = on_card(e);
        ASSERT_EQ(now.first_cluster, e.first_cluster) << point;
        const std::vector<uint8_t> content = data_on_card(now.first_cluster, now.size);
        if (now.size == old_length)
            EXPECT_TRUE(content == old_file) << point << ": the old length over bytes that are not the old file";
        else if (now.size == new_length)
            EXPECT_TRUE(content == new_file) << point << ": the new length over bytes that are not the new file";
        else
            EXPECT_EQ(now.size, 0u) << point << ": a length that is neither old, new, nor empty";
        EXPECT_TRUE(card_consistent(img())) << point;
    });
}

TEST_F(ClosePowerCut, OneFlushCommitsEveryDataGroup)
{
    // Groups that follow each other on the medium go to the device as one
    // transfer when written, and the close flushes once for all of them:
    // writing and closing six groups costs the device what one costs; the
    // rest is the journaled entry write.
    struct Run {
        uint32_t groups;
        uint64_t writes;
        uint64_t flushes;
    };
    Run runs[] = {{1, 0, 0}, {6, 0, 0}};
    for (Run &run : runs) {
        card.reset(new FormattedCard(8 * MiB));
        mount();
        RootEntry e = make("flush.bin", 6, 0);
        fs_file f;
        ASSERT_EQ(open(&f, e, FS_OPEN_CREATE), FS_SUCCESS);
        std::vector<uint8_t> data = pattern_bytes(run.groups * group(), 3);
        FaultDevice dev;
        ASSERT_EQ(fs_write(&f, data.data(), uint32_t(data.size())), FS_SUCCESS);
        ASSERT_EQ(fs_close(&f), FS_SUCCESS);
        run.writes = dev.writes;
        run.flushes = dev.flushes;
        EXPECT_TRUE(img().read(geo().group_pos(e.first_cluster), data.size()) == data) << run.groups << " groups";
    }
    EXPECT_EQ(runs[1].flushes, runs[0].flushes);
    EXPECT_EQ(runs[1].writes, runs[0].writes) << "six consecutive groups in one transfer, as one";
}

INSTANTIATE_TEST_SUITE_P(Models, FilePowerCut, ::testing::Values(CutModel::clean, CutModel::unflushed),
                         [](const ::testing::TestParamInfo<CutModel> &info) { return std::string(cut_model_name(info.param)); });

} // namespace
