// Directory handles and caches: what is listed and found, the cache limits,
// closed handles, and lookups served from parked records without the device.
#include "dir_fixture.h"

#include "fs/files/dir.h"
#include "fs/files/dircache.h"
#include "fs/files/short_entry.h"
#include "support/fault_device.h"

#include <algorithm>
#include <cstring>

namespace {

class DirRead : public DirCard {};

TEST_F(DirRead, NewSubdirectoryListsDotEntriesFirst)
{
    ASSERT_EQ(fs_mkdir(vol(), "sub"), FS_SUCCESS);
    ASSERT_EQ(fs_create(vol(), "sub/a"), FS_SUCCESS);
    EXPECT_EQ(list("sub"), (std::vector<std::string>{".", "..", "a"}));
    remount();
    EXPECT_EQ(list("sub"), (std::vector<std::string>{".", "..", "a"}));
}

TEST_F(DirRead, LookupMatchesCaseOnlyOnNocaseVolumes)
{
    ASSERT_EQ(fs_mkdir(vol(), "SYSTEM"), FS_SUCCESS);
    struct Case {
        uint32_t flags;
        const char *query;
        fs_result expected;
    } cases[] = {
        {0, "SYSTEM", FS_SUCCESS},
        {0, "system", FS_FILE_NOT_FOUND},
        {FS_MOUNT_NOCASE, "system", FS_SUCCESS},
        {FS_MOUNT_NOCASE, "SyStEm", FS_SUCCESS},
        {FS_MOUNT_NOCASE, "systems", FS_FILE_NOT_FOUND},
    };
    for (const Case &c : cases) {
        remount(c.flags);
        fs_dirent d;
        EXPECT_EQ(fs_stat(vol(), c.query, &d), c.expected) << c.query << " flags " << c.flags;
        if (c.expected == FS_SUCCESS) {
            EXPECT_STREQ(d.long_name, "SYSTEM");
        }
    }
}

TEST_F(DirRead, PlaceholderIsCountedButNeverListedOrFound)
{
    ASSERT_EQ(fs_create(vol(), "keep"), FS_SUCCESS);
    ASSERT_EQ(fs_create(vol(), "spare"), FS_SUCCESS);
    ASSERT_EQ(fs_retire(vol(), "spare"), FS_SUCCESS);
    remount();
    fs_dir d;
    ASSERT_EQ(fs_opendir(vol(), "", 0, &d), FS_SUCCESS);
    uint32_t count = 99;
    EXPECT_EQ(fs_dir_free_slots(&d, &count), FS_SUCCESS);
    EXPECT_EQ(count, 1u);
    fs_dirent e;
    EXPECT_EQ(fs_dir_find(&d, "spare", &e), FS_FILE_NOT_FOUND);
    EXPECT_EQ(fs_dir_find(&d, "keep", &e), FS_SUCCESS);
    fs_closedir(&d);
    EXPECT_EQ(list(""), (std::vector<std::string>{"keep"}));
}

TEST_F(DirRead, BrokenLongNameIsFoundUnderShortName)
{
    fs_dirent d;
    ASSERT_EQ(fs_lookup(vol(), "longname.txt", 0, FS_OPEN_CREATE, &d), FS_SUCCESS);
    // The long-name slot right before the short entry: spoil its checksum.
    const uint64_t lfn = geo().group_pos(d.entry_cluster) + d.entry_offset - SLOT_SIZE;
    std::vector<uint8_t> slot = img().read(lfn, SLOT_SIZE);
    slot[13] ^= 0xFF;
    ASSERT_EQ(card->unmount(), FS_SUCCESS);
    img().write(lfn, slot);
    ASSERT_EQ(card->mount(), FS_SUCCESS);
    fs_dirent found;
    EXPECT_EQ(fs_stat(vol(), "longname.txt", &found), FS_FILE_NOT_FOUND);
    ASSERT_EQ(fs_stat(vol(), d.short_name, &found), FS_SUCCESS) << d.short_name;
    EXPECT_EQ(found.entry_offset, d.entry_offset);
    EXPECT_STREQ(found.long_name, d.short_name);
}

// Names in any language, as UTF-8: created, listed after a remount exactly
// as given, found by the same bytes, and on a mount that ignores case by
// their letters' other case.
struct OtherCase {
    const char *query;
    const char *found; // null: found on neither mount
};

const OtherCase OTHER_CASES[] = {
    {"gr\xC3\xBC\xC3\x9F" "e aus k\xC3\xB6ln.txt", LANGUAGE_NAMES[0]},                // grüße aus köln.txt
    {"GR\xC3\x9C\xC3\x9F" "E AUS K\xC3\x96LN.TXT", LANGUAGE_NAMES[0]},                // GRÜßE AUS KÖLN.TXT
    {"GR\xC3\x9CSSE AUS K\xC3\x96LN.TXT", nullptr},                                   // ß is not SS
    {"\xCE\x95\xCE\x9B\xCE\x9B\xCE\x97\xCE\x9D\xCE\x99\xCE\x9A\xCE\x86.TXT", LANGUAGE_NAMES[2]},  // ΕΛΛΗΝΙΚΆ.TXT
    {"\xD0\xBA\xD0\x98\xD0\xA0\xD0\x98\xD0\x9B\xD0\x9B\xD0\x98\xD0\xA6\xD0\x90.TXT", LANGUAGE_NAMES[3]}, // кИРИЛЛИЦА.TXT
    {"SMILE \xF0\x9F\x98\x80.TXT", LANGUAGE_NAMES[4]},
    {"Gr\xFC\xDF" "e aus K\xF6ln.txt", nullptr}, // the same name in Latin-1 bytes names nothing
};

TEST_F(DirRead, NamesInAnyLanguageListAndAreFoundAsGiven)
{
    ASSERT_EQ(fs_mkdir(vol(), "d"), FS_SUCCESS);
    std::vector<std::string> expected{".", ".."};
    for (const char *name : LANGUAGE_NAMES) {
        ASSERT_EQ(fs_create(vol(), (std::string("d/") + name).c_str()), FS_SUCCESS) << name;
        expected.push_back(name);
    }
    for (uint32_t flags : {0u, FS_MOUNT_NOCASE}) {
        remount(flags);
        // Sets of different sizes fill the gaps in directory order.
        std::vector<std::string> listed = list("d");
        std::sort(listed.begin(), listed.end());
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(listed, expected) << "flags " << flags;
        for (const char *name : LANGUAGE_NAMES) {
            fs_dirent d;
            ASSERT_EQ(fs_stat(vol(), (std::string("d/") + name).c_str(), &d), FS_SUCCESS) << name;
            EXPECT_STREQ(d.long_name, name);
        }
        for (const OtherCase &c : OTHER_CASES) {
            fs_dirent d;
            const fs_result want = flags && c.found ? FS_SUCCESS : FS_FILE_NOT_FOUND;
            ASSERT_EQ(fs_stat(vol(), (std::string("d/") + c.query).c_str(), &d), want) << c.query << " flags " << flags;
            if (want == FS_SUCCESS) {
                EXPECT_STREQ(d.long_name, c.found);
            }
        }
    }
}

// Units that are not UTF-16 (a lone surrogate, which another system may
// have left) have no UTF-8: the entry lists under its short name, never
// under a made-up spelling, and is found by it.
TEST_F(DirRead, LoneSurrogateInALongNameShowsTheShortName)
{
    const uint16_t lone[] = {0xD800, 0xDFFF};
    for (uint16_t unit : lone) {
        fs_dirent d;
        const std::string name = "n" + std::to_string(unit) + ".txt";
        ASSERT_EQ(fs_lookup(vol(), name.c_str(), 0, FS_OPEN_CREATE, &d), FS_SUCCESS);
        // The first character of the long-name slot before the short entry.
        const uint64_t at = geo().group_pos(d.entry_cluster) + d.entry_offset - SLOT_SIZE + 1;
        ASSERT_EQ(card->unmount(), FS_SUCCESS);
        img().write(at, std::vector<uint8_t>{uint8_t(unit), uint8_t(unit >> 8)});
        ASSERT_EQ(card->mount(), FS_SUCCESS);
        std::vector<std::string> names = list("");
        EXPECT_NE(std::find(names.begin(), names.end(), d.short_name), names.end()) << d.short_name;
        for (const std::string &n : names)
            EXPECT_EQ(n.find('_'), std::string::npos) << n;
        fs_dirent found;
        ASSERT_EQ(fs_stat(vol(), d.short_name, &found), FS_SUCCESS) << d.short_name;
        EXPECT_EQ(found.entry_offset, d.entry_offset);
        EXPECT_STREQ(found.long_name, d.short_name);
        EXPECT_EQ(fs_stat(vol(), name.c_str(), &found), FS_FILE_NOT_FOUND);
    }
}

TEST_F(DirRead, EntryWithAttributeZeroIsNeitherFoundNorListed)
{
    fs_dirent d;
    ASSERT_EQ(fs_lookup(vol(), "zero", 0, FS_OPEN_CREATE, &d), FS_SUCCESS);
    ASSERT_EQ(fs_create(vol(), "other"), FS_SUCCESS);
    ASSERT_EQ(card->unmount(), FS_SUCCESS);
    img().write(geo().group_pos(d.entry_cluster) + d.entry_offset + SLOT_ATTR_OFFSET, std::vector<uint8_t>{0});
    ASSERT_EQ(card->mount(), FS_SUCCESS);
    EXPECT_EQ(fs_stat(vol(), "zero", &d), FS_FILE_NOT_FOUND);
    EXPECT_EQ(list(""), (std::vector<std::string>{"other"}));
}

// Slots planted through a subdirectory's file after "." and "..": records
// without any entry-set work, so thousands cost no journaled writes.
void plant_slots(fs_volume *vol, const char *dir_path, const std::vector<uint8_t> &slots)
{
    fs_dir d;
    ASSERT_EQ(fs_opendir(vol, dir_path, 0, &d), FS_SUCCESS);
    const uint32_t first = 2 * uint32_t(SLOT_SIZE);
    const uint32_t end = first + uint32_t(slots.size());
    const uint32_t group = vol->bytes_per_group;
    ASSERT_EQ(fs_ftruncate(&d.file, (end + group - 1) / group * group), FS_SUCCESS);
    ASSERT_EQ(fs_seek(&d.file, first), FS_SUCCESS);
    ASSERT_EQ(fs_write(&d.file, slots.data(), uint32_t(slots.size())), FS_SUCCESS);
    ASSERT_EQ(fs_closedir(&d), FS_SUCCESS);
}

// Lone short entries F00000, F00001, ...
void plant_entries(fs_volume *vol, const char *dir_path, uint32_t count)
{
    std::vector<uint8_t> slots(size_t(count) * SLOT_SIZE);
    for (uint32_t i = 0; i < count; i++) {
        char name[12];
        snprintf(name, sizeof name, "F%05u", i);
        short_entry_init(&slots[size_t(i) * SLOT_SIZE], name, ATTR_ARCHIVE, 0);
    }
    plant_slots(vol, dir_path, slots);
}

// 8.3 names as Windows, Linux and mtools write them: capitals in a lone
// short entry, the parts shown in lower case flagged in byte 12.
struct CaseFlagsCase {
    const char *field;
    uint8_t case_flags;
    const char *shown;      // listed, and found case-sensitively
    const char *other_case; // found only on a FS_MOUNT_NOCASE mount
};

const CaseFlagsCase CASE_FLAGS_CASES[] = {
    {"LOWER   TXT", SHORT_CASE_LOWER_BASE | SHORT_CASE_LOWER_EXT, "lower.txt", "LOWER.TXT"},
    {"LOWBASE TXT", SHORT_CASE_LOWER_BASE, "lowbase.TXT", "lowbase.txt"},
    {"UPBASE  TXT", SHORT_CASE_LOWER_EXT, "UPBASE.txt", "upbase.txt"},
    {"UPPER   TXT", 0, "UPPER.TXT", "upper.txt"},
    {"NOEXT      ", SHORT_CASE_LOWER_BASE, "noext", "Noext"},
    {"FILE_1  TXT", SHORT_CASE_LOWER_BASE | SHORT_CASE_LOWER_EXT, "file_1.txt", "FILE_1.txt"},
    // mcopy's "äbc.txt" and "ÜBER.TXT": code page 850 bytes (Ä 0x8E, Ü 0x9A).
    {"\x8E" "BC     TXT", SHORT_CASE_LOWER_BASE | SHORT_CASE_LOWER_EXT, "\xC3\xA4" "bc.txt", "\xC3\x84" "BC.TXT"},
    {"\x9A" "BER    TXT", 0, "\xC3\x9C" "BER.TXT", "\xC3\xBC" "ber.txt"},
};

TEST_F(DirRead, LoneShortEntryIsListedAndFoundAsItsCaseFlagsShowIt)
{
    ASSERT_EQ(fs_mkdir(vol(), "d"), FS_SUCCESS);
    std::vector<uint8_t> slots;
    std::vector<std::string> shown{".", ".."};
    for (const CaseFlagsCase &c : CASE_FLAGS_CASES) {
        uint8_t slot[SLOT_SIZE];
        short_entry_init(slot, nullptr, ATTR_ARCHIVE, 0);
        memcpy(slot, c.field, SHORT_NAME_FIELD_LEN);
        slot[12] = c.case_flags;
        slots.insert(slots.end(), slot, slot + SLOT_SIZE);
        shown.push_back(c.shown);
    }
    plant_slots(vol(), "d", slots);
    for (uint32_t flags : {0u, FS_MOUNT_NOCASE}) {
        remount(flags);
        EXPECT_EQ(list("d"), shown) << "flags " << flags;
        for (const CaseFlagsCase &c : CASE_FLAGS_CASES) {
            const std::string path = std::string("d/") + c.shown;
            fs_dirent found;
            ASSERT_EQ(fs_stat(vol(), path.c_str(), &found), FS_SUCCESS) << path << " flags " << flags;
            EXPECT_STREQ(found.long_name, c.shown);
            char text[SHORT_NAME_TEXT_SIZE];
            EXPECT_STREQ(found.short_name, short_name_text(text, reinterpret_cast<const uint8_t *>(c.field)))
                << "the short name keeps the field's capitals";
            fs_file f;
            EXPECT_EQ(fs_open(vol(), path.c_str(), FS_OPEN_READONLY, &f), FS_SUCCESS) << path;
            fs_close(&f);
            const std::string other = std::string("d/") + c.other_case;
            fs_dirent by_other;
            EXPECT_EQ(fs_stat(vol(), other.c_str(), &by_other), flags ? FS_SUCCESS : FS_FILE_NOT_FOUND)
                << other << " flags " << flags;
            if (flags) {
                EXPECT_EQ(by_other.entry_offset, found.entry_offset) << other;
            }
        }
    }
}

TEST_F(DirRead, RenamedLoneShortEntryLosesItsCaseFlags)
{
    ASSERT_EQ(fs_mkdir(vol(), "d"), FS_SUCCESS);
    uint8_t slot[SLOT_SIZE];
    short_entry_init(slot, "LOWER.TXT", ATTR_ARCHIVE, 0);
    slot[12] = SHORT_CASE_LOWER_BASE | SHORT_CASE_LOWER_EXT;
    plant_slots(vol(), "d", std::vector<uint8_t>(slot, slot + SLOT_SIZE));
    remount();
    ASSERT_EQ(fs_rename(vol(), "d/lower.txt", "d/renamed.txt"), FS_SUCCESS);
    remount();
    fs_dirent d;
    ASSERT_EQ(fs_stat(vol(), "d/renamed.txt", &d), FS_SUCCESS);
    // The hashed short name is shown in capitals by other systems too.
    EXPECT_EQ(short_entry(d)[12], 0) << d.short_name;
    EXPECT_EQ(list("d"), (std::vector<std::string>{".", "..", "renamed.txt"}));
}

TEST_F(DirRead, CacheHoldsAtMost4096Entries)
{
    struct Case {
        uint32_t planted; // plus "." and ".."
        fs_result expected;
    } cases[] = {{DIRCACHE_RECORDS - 2, FS_SUCCESS}, {DIRCACHE_RECORDS - 1, FS_NOMEM}};
    for (const Case &c : cases) {
        const std::string dir = "d" + std::to_string(c.planted);
        ASSERT_EQ(fs_mkdir(vol(), dir.c_str()), FS_SUCCESS);
        plant_entries(vol(), dir.c_str(), c.planted);
        remount();
        fs_dirent d;
        char last[16];
        snprintf(last, sizeof last, "/F%05u", c.planted - 1);
        EXPECT_EQ(fs_stat(vol(), (dir + last).c_str(), &d), c.expected) << c.planted;
        EXPECT_EQ(fs_stat(vol(), (dir + "/F00000").c_str(), &d), c.expected) << c.planted;
        std::vector<std::string> names = list(dir.c_str());
        if (c.expected == FS_SUCCESS) {
            EXPECT_EQ(names.size(), size_t(c.planted + 2));
        } else {
            EXPECT_EQ(names, std::vector<std::string>{"!NOMEM"});
        }
    }
}

TEST_F(DirRead, ThirtyThirdCacheIsRefusedWhileTheOthersAreHeld)
{
    const uint32_t dirs = DIRCACHE_POOL_SIZE + 1;
    for (uint32_t i = 0; i < dirs; i++)
        ASSERT_EQ(fs_mkdir(vol(), ("d" + std::to_string(i)).c_str()), FS_SUCCESS);
    remount();
    // Open handles keep their caches; the root's parked cache is taken back
    // for the last one, after which not even the root can be walked.
    std::vector<fs_dir> held(dirs);
    uint32_t loaded = 0;
    fs_result r = FS_SUCCESS;
    for (uint32_t i = 0; i < dirs && r == FS_SUCCESS; i++) {
        r = fs_opendir(vol(), ("d" + std::to_string(i)).c_str(), 0, &held[i]);
        fs_dirent e;
        if (r == FS_SUCCESS)
            r = fs_readdir(&held[i], &e);
        loaded += r == FS_SUCCESS;
    }
    EXPECT_EQ(r, FS_NOMEM);
    EXPECT_EQ(loaded, DIRCACHE_POOL_SIZE);
    for (fs_dir &d : held)
        fs_closedir(&d);
    // Closed, they are parked with their caches; the oldest parked one gives
    // its cache back when a new directory needs one.
    EXPECT_EQ(list(("d" + std::to_string(dirs - 1)).c_str()), (std::vector<std::string>{".", ".."}));
}

TEST_F(DirRead, WalkingMoreDirectoriesThanCachesReclaimsParkedOnes)
{
    const uint32_t dirs = 3 * DIRCACHE_POOL_SIZE;
    for (uint32_t i = 0; i < dirs; i++)
        ASSERT_EQ(fs_mkdir(vol(), ("d" + std::to_string(i)).c_str()), FS_SUCCESS);
    remount();
    for (int pass = 0; pass < 2; pass++)
        for (uint32_t i = 0; i < dirs; i++)
            ASSERT_EQ(list(("d" + std::to_string(i)).c_str()), (std::vector<std::string>{".", ".."}))
                << "pass " << pass << " directory " << i;
    EXPECT_EQ(list("").size(), size_t(dirs));
}

TEST_F(DirRead, ClosedHandleIsNotOpenedAndNoCountIsGiven)
{
    fs_dir d;
    ASSERT_EQ(fs_opendir(vol(), "", 0, &d), FS_SUCCESS);
    EXPECT_TRUE(fs_dir_is_open(&d));
    EXPECT_EQ(fs_closedir(&d), FS_SUCCESS);
    EXPECT_FALSE(fs_dir_is_open(&d));
    fs_dirent e;
    EXPECT_EQ(fs_readdir(&d, &e), FS_FILE_NOT_OPENED);
    uint32_t count = 12345;
    EXPECT_EQ(fs_dir_free_slots(&d, &count), FS_FILE_NOT_OPENED);
    EXPECT_EQ(count, 12345u);
    EXPECT_EQ(fs_closedir(&d), FS_SUCCESS); // closing twice does nothing

    fs_dir zero{};
    EXPECT_EQ(fs_readdir(&zero, &e), FS_FILE_NOT_OPENED);
}

TEST_F(DirRead, HandleOpenDuringAChangeDoesNotLeaveAStaleParkedCache)
{
    ASSERT_EQ(fs_mkdir(vol(), "d"), FS_SUCCESS);
    fs_dir held;
    ASSERT_EQ(fs_opendir(vol(), "d", FS_OPEN_READONLY, &held), FS_SUCCESS);
    EXPECT_EQ(list("d"), (std::vector<std::string>{".", ".."})); // a second record of "d", parked
    fs_dirent e;
    ASSERT_EQ(fs_readdir(&held, &e), FS_SUCCESS); // the held handle caches the old entries
    ASSERT_EQ(fs_create(vol(), "d/x"), FS_SUCCESS);
    // Closed last, the held handle's stale cache must not be what the next
    // walk takes back.
    ASSERT_EQ(fs_closedir(&held), FS_SUCCESS);
    EXPECT_EQ(fs_stat(vol(), "d/x", &e), FS_SUCCESS);
    EXPECT_EQ(list("d"), (std::vector<std::string>{".", "..", "x"}));
}

TEST_F(DirRead, TellSeekAndRewindMoveTheListing)
{
    for (const char *n : {"a", "b", "c"})
        ASSERT_EQ(fs_create(vol(), n), FS_SUCCESS);
    fs_dir d;
    ASSERT_EQ(fs_opendir(vol(), "", FS_OPEN_READONLY, &d), FS_SUCCESS);
    EXPECT_TRUE(fs_dir_is_readonly(&d));
    fs_dirent e;
    ASSERT_EQ(fs_readdir(&d, &e), FS_SUCCESS);
    const uint32_t after_a = fs_telldir(&d);
    ASSERT_EQ(fs_readdir(&d, &e), FS_SUCCESS);
    EXPECT_STREQ(e.long_name, "b");
    fs_seekdir(&d, after_a);
    ASSERT_EQ(fs_readdir(&d, &e), FS_SUCCESS);
    EXPECT_STREQ(e.long_name, "b");
    fs_seekdir(&d, 1000);
    EXPECT_EQ(fs_readdir(&d, &e), FS_EOF);
    fs_rewinddir(&d);
    ASSERT_EQ(fs_readdir(&d, &e), FS_SUCCESS);
    EXPECT_STREQ(e.long_name, "a");
    fs_closedir(&d);
}

TEST_F(DirRead, SecondListingThroughParkedRecordsReadsNothing)
{
    ASSERT_EQ(fs_mkdir(vol(), "a"), FS_SUCCESS);
    ASSERT_EQ(fs_mkdir(vol(), "a/b"), FS_SUCCESS);
    ASSERT_EQ(fs_mkdir(vol(), "other"), FS_SUCCESS);
    for (const char *n : {"a/b/one", "a/b/two", "a/b/three"})
        ASSERT_EQ(fs_create(vol(), n), FS_SUCCESS);
    // A file longer than the sector cache, read between the listings, so
    // the cache no longer holds the directories' groups.
    const uint32_t big = 2 * 96 * group();
    std::vector<uint8_t> data = pattern_bytes(big, 3);
    fs_file f;
    ASSERT_EQ(fs_open(vol(), "big", FS_OPEN_CREATE, &f), FS_SUCCESS);
    ASSERT_EQ(fs_write(&f, data.data(), big), FS_SUCCESS);
    ASSERT_EQ(fs_close(&f), FS_SUCCESS);
    remount();
    const std::vector<std::string> expected{".", "..", "one", "two", "three"};

    FaultDevice dev;
    EXPECT_EQ(list("a/b"), expected);
    EXPECT_GT(dev.reads, 0u);
    auto flush_cache = [&] {
        ASSERT_EQ(fs_open(vol(), "big", FS_OPEN_READONLY, &f), FS_SUCCESS);
        uint32_t got = 0;
        ASSERT_EQ(fs_read(&f, data.data(), big, &got), FS_SUCCESS);
        ASSERT_EQ(fs_close(&f), FS_SUCCESS);
    };
    flush_cache();
    dev.reset_counters();
    EXPECT_EQ(list("a/b"), expected);
    EXPECT_EQ(dev.reads, 0u);
    // The control: a directory never listed must be read, so the sector
    // cache really was emptied.
    flush_cache();
    dev.reset_counters();
    EXPECT_EQ(list("other"), (std::vector<std::string>{".", ".."}));
    EXPECT_GT(dev.reads, 0u);
}

} // namespace
