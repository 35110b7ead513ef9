#include "tools/check/volume_checker.h"

#include "fs/files/names.h"
#include "fs/files/oem_cp850.h"
#include "tools/check/check_device.h"
#include "tools/check/directory_window.h"
#include "tools/check/fat_table.h"
#include "tools/check/group_bitmap.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <optional>
#include <sstream>

namespace {

// Constants of the format, named once.
constexpr uint32_t FAT_MASK = 0x0FFFFFFF;
// Every value from here to 0x0FFFFFFF ends a chain; mkfs.fat ends the root's
// with 0x0FFFFFF8, the library and most writers with 0x0FFFFFFF.
constexpr uint32_t FAT_EOC_MIN = 0x0FFFFFF8;
constexpr uint32_t FAT_BAD = 0x0FFFFFF7;
constexpr uint32_t FAT_LINK_MAX = 0x0FFFFFF5;
constexpr uint32_t FAT_CONSISTENT = 0x08000000;
constexpr uint32_t NO_NEXT_FREE = 0xFFFFFFFF;
constexpr uint32_t FREE_COUNT_UNKNOWN = 0xFFFFFFFF;
constexpr const char *VARIANT_OEM_NAME = "FAT32TAV";
constexpr uint32_t VARIANT_LFN_MAX = 7; // 90 characters
constexpr uint32_t FAT_LFN_MAX = 20;    // 255 characters
constexpr uint32_t FSINFO_LEAD = 0x41615252;
constexpr uint32_t FSINFO_STRUCT = 0x61417272;
constexpr uint32_t FSINFO_TRAIL = 0xAA550000;
constexpr uint32_t JOURNAL_MAGIC = 0x83249A48;
constexpr uint32_t JOURNAL_UNIT = 5;
constexpr uint32_t INTENT_UNIT = 7;
constexpr uint32_t INTENT_MAGIC = 0x4A1E7C35;
constexpr uint32_t INTENT_MAGIC_OFFSET = 0; // a record is told by its magic alone
constexpr uint32_t FIRST_SECTOR_COPY_UNIT = 3; // its last sector, while the drive is open for writing
constexpr uint8_t ATTR_LONG_NAME = 0x0F;
constexpr uint8_t ATTR_VOLUME_LABEL = 0x08;
constexpr uint8_t ATTR_DIRECTORY = 0x10;
constexpr uint8_t ATTR_PLACEHOLDER = 0x3F; // FAT32-TAV only; on plain FAT32 no valid attribute
constexpr uint8_t SLOT_END = 0x00;
constexpr uint8_t SLOT_FREE = 0xE5;
constexpr uint32_t SLOT = 32;
constexpr int MAX_DEPTH = 64;
constexpr uint64_t DIRECTORY_MAX_BYTES = 65536 * 32;

uint32_t le16(const uint8_t *p) { return uint32_t(p[0] | p[1] << 8); }
uint32_t le32(const uint8_t *p)
{
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
bool power_of_two(uint64_t v) { return v != 0 && (v & (v - 1)) == 0; }
// The sector sizes the checker reads: every reserved unit then holds at
// least the sector that FSInfo, the journal's record and the first sector's
// copy each take, and no group exceeds 32 MiB (8 of them fit the reserved
// region of at most 65535 sectors).
constexpr uint32_t SECTOR_MIN = 512, SECTOR_MAX = 4096;
bool sector_size_supported(uint32_t bps) { return power_of_two(bps) && bps >= SECTOR_MIN && bps <= SECTOR_MAX; }
// The clusters FAT32 can address (2..0x0FFFFFF5): what bounds the group
// bitmaps at 32 MiB.
constexpr uint32_t CLUSTERS_MAX = FAT_LINK_MAX - 1;
// The findings' text is kept to this much (each finding counted with its
// record); what lies beyond is counted and named in one last finding.
constexpr size_t FINDINGS_BYTES_MAX = 4u << 20;
bool is_eoc(uint32_t v) { return v >= FAT_EOC_MIN; }

std::string hex(uint64_t v)
{
    std::ostringstream s;
    s << "0x" << std::hex << v;
    return s.str();
}

// What a scan of a reserved unit saw; the unit is read in pieces, so that
// a unit of the largest group costs no more memory than one of the least.
struct UnitScan {
    bool read = false;
    bool zero = true;                     // every byte
    bool zero_before_last_sector = true;  // every byte but the last 512
    uint8_t head[16] = {};                // its first bytes: a record's header
    uint8_t tail[512] = {};               // its last sector
};

// len is at least 512 (a sector); false when a piece cannot be read.
bool scan_unit(const CheckDevice &dev, uint64_t pos, uint64_t len, UnitScan *scan)
{
    constexpr size_t PIECE = 64 * 1024;
    CheckBuffer piece(size_t(std::min<uint64_t>(PIECE, len)));
    const uint64_t last_sector = len - 512;
    for (uint64_t at = 0; at < len;) {
        const size_t n = size_t(std::min<uint64_t>(piece.size(), len - at));
        if (!dev.read(pos + at, piece.data(), n))
            return false;
        for (size_t i = 0; i < n; i++) {
            const uint64_t offset = at + i;
            if (offset < sizeof scan->head)
                scan->head[offset] = piece[i];
            if (offset >= last_sector)
                scan->tail[offset - last_sector] = piece[i];
            if (piece[i] != 0) {
                scan->zero = false;
                if (offset < last_sector)
                    scan->zero_before_last_sector = false;
            }
        }
        at += n;
    }
    scan->read = true;
    return true;
}

// On a plain FAT32 volume a group is one cluster: the walk, the claimed
// groups and the summary's counts are the same code for both kinds.
struct Geometry {
    uint32_t bps = 0, spc = 0, cpg = 0, fat_count = 0, reserved = 0, fsinfo_sector = 0, root_cluster = 0;
    uint8_t media = 0;
    uint64_t bpc = 0, group = 0, fat_pos = 0, fat_bytes = 0, data_pos = 0, volume_bytes = 0;
    uint32_t cluster_count = 0, whole_groups = 0;
    int group_shift = -1; // log2 of cpg, -1 when cpg is no power of two
};

class Checker {
public:
    Checker(const CheckDevice &dev, CheckReport &report) : dev_(dev), r_(report) {}

    void run()
    {
        if (!boot_sector())
            return;
        r_.read = true;
        r_.variant = variant_;
        r_.groups = g_.whole_groups;
        fsinfo();
        // The FAT copies are compared while the walks read them; their
        // findings still come here, before the tree's.
        const size_t fat_findings_at = r_.findings.size();
        fat_.emplace(dev_, g_.fat_pos, g_.fat_bytes, g_.fat_count);
        claimed_.assign(g_.whole_groups);
        directory_tree();
        if (!variant_) {
            if (!stopped_)
                free_and_lost_clusters();
        } else {
            if (!stopped_) {
                free_chain();
                unowned_groups();
            }
            journal();
            intent();
            first_sector_copy();
        }
        name_cross_link_owners();
        fat_->compare_rest();
        std::vector<CheckFinding> tree;
        tree.swap(r_.findings);
        r_.findings.assign(tree.begin(), tree.begin() + long(fat_findings_at));
        uncapped_ = true;
        fat_copies();
        r_.findings.insert(r_.findings.end(), tree.begin() + long(fat_findings_at), tree.end());
        if (dropped_ > 0)
            fail("checker", std::to_string(dropped_) + " further findings are not listed");
    }

    ~Checker() { check_memory_give(findings_bytes_); }
    Checker(const Checker &) = delete;
    Checker &operator=(const Checker &) = delete;

private:
    // False when the finding was not kept: while naming cross-links, or
    // past the findings' bound (the FAT copies' few always are).
    bool fail(const std::string &where, const std::string &what)
    {
        if (naming_)
            return false;
        const size_t bytes = sizeof(CheckFinding) + where.size() + what.size();
        if (findings_bytes_ + bytes > FINDINGS_BYTES_MAX && !uncapped_) {
            dropped_++;
            return false;
        }
        check_memory_take(bytes);
        findings_bytes_ += bytes;
        r_.findings.push_back({where, what});
        return true;
    }

    // A walk that would have to read the FAT more than its bound: one
    // finding, and no walk after it.
    bool fat_exhausted()
    {
        if (!stopped_)
            fail("FAT", "the chains jump across the FAT so often that walking them would read it more than " +
                            std::to_string(FatTable::REVISIT_FATS) +
                            " times over: the walk stopped here, the rest of the tree and the free and unowned "
                            "groups are not checked");
        stopped_ = true;
        return false;
    }

    // Boot sector fields as mount tests them; false when no layout can be taken.
    bool boot_sector()
    {
        uint8_t b[512];
        if (!dev_.read(0, b, sizeof b)) {
            fail("boot sector", "cannot be read");
            return false;
        }
        const std::string where = "boot sector";
        // The OEM name says which rules apply: any other name is a plain
        // FAT32 volume, whose bytes 52..63 are reserved and hold no group size.
        std::string oem(reinterpret_cast<const char *>(b + 3), 8);
        while (!oem.empty() && oem.back() == ' ')
            oem.pop_back();
        variant_ = oem == VARIANT_OEM_NAME;
        g_.bps = le16(b + 11);
        g_.spc = b[13];
        g_.reserved = le16(b + 14);
        g_.fat_count = b[16];
        g_.media = b[21];
        const uint32_t total = le32(b + 32);
        const uint32_t fat_sectors = le32(b + 36);
        g_.root_cluster = le32(b + 44);
        g_.fsinfo_sector = le16(b + 48);
        g_.cpg = variant_ && le16(b + 62) ? le16(b + 62) : 1;
        if (power_of_two(g_.cpg))
            for (g_.group_shift = 0; (1u << g_.group_shift) < g_.cpg;)
                g_.group_shift++;
        const uint32_t backup_boot = le16(b + 50);

        if (le16(b + 510) != 0xAA55)
            fail(where, "signature at offset 510 is " + hex(le16(b + 510)) + ", not 0xaa55");
        if (b[66] != 0x29)
            fail(where, "extended boot signature at offset 66 is " + hex(b[66]) + ", not 0x29");
        if (le16(b + 17) != 0 || le16(b + 19) != 0 || le16(b + 22) != 0)
            fail(where, "root entry count, 16-bit total sectors or 16-bit FAT size is nonzero: not FAT32");
        if (le16(b + 42) != 0)
            fail(where, "file-system version at offset 42 is nonzero");
        if (le16(b + 40) != 0)
            fail(where, "extended flags at offset 40 are nonzero (FAT mirroring switched off)");
        if (g_.root_cluster == 0)
            fail(where, "root cluster is 0");
        if (g_.fsinfo_sector == 0)
            fail(where, "FSInfo sector is 0");
        if (variant_) {
            if (backup_boot != 0 && backup_boot != 6)
                fail(where, "backup boot sector is " + std::to_string(backup_boot) + ", neither 0 nor 6");
            if (le32(b + 67) == 0)
                fail(where, "volume ID is 0");
            if (!power_of_two(g_.cpg))
                fail(where, "clusters per group " + std::to_string(g_.cpg) + " is not a power of two");
        } else {
            // FAT32 asks only that both lie in the reserved region (0 and
            // 0xFFFF: no backup boot sector).
            if (g_.fsinfo_sector != 0 && g_.fsinfo_sector >= g_.reserved)
                fail(where, "FSInfo sector " + std::to_string(g_.fsinfo_sector) +
                                " lies outside the reserved region of " + std::to_string(g_.reserved) + " sectors");
            if (backup_boot != 0 && backup_boot != 0xFFFF && backup_boot >= g_.reserved)
                fail(where, "backup boot sector " + std::to_string(backup_boot) +
                                " lies outside the reserved region of " + std::to_string(g_.reserved) + " sectors");
        }

        bool usable = true;
        if (!power_of_two(g_.bps)) {
            fail(where, "bytes per sector " + std::to_string(g_.bps) + " is not a power of two");
            usable = false;
        } else if (!sector_size_supported(g_.bps)) {
            fail(where, "bytes per sector " + std::to_string(g_.bps) + " is not checked: only " +
                            std::to_string(SECTOR_MIN) + " to " + std::to_string(SECTOR_MAX) + " are");
            usable = false;
        }
        if (!power_of_two(g_.spc)) {
            fail(where, "sectors per cluster " + std::to_string(g_.spc) + " is not a power of two");
            usable = false;
        }
        if (g_.fat_count == 0 || fat_sectors == 0 || total == 0) {
            fail(where, "number of FATs, FAT size or total sectors is 0");
            usable = false;
        }
        if (!usable)
            return false;
        g_.bpc = uint64_t(g_.bps) * g_.spc;
        g_.group = g_.bpc * g_.cpg;
        g_.volume_bytes = uint64_t(total) * g_.bps;
        g_.fat_pos = uint64_t(g_.reserved) * g_.bps;
        g_.fat_bytes = uint64_t(fat_sectors) * g_.bps;
        g_.data_pos = g_.fat_pos + g_.fat_count * g_.fat_bytes;
        // Nothing past the device can be read, and a FAT sized for a volume
        // the device does not hold would only be read in vain.
        if (g_.volume_bytes > dev_.size()) {
            fail(where, "total sectors reach " + std::to_string(g_.volume_bytes) + " bytes, beyond the device's " +
                            std::to_string(dev_.size()));
            return false;
        }
        // FAT32-TAV keeps its FSInfo copy, journal and intent record in the
        // first 8 groups; FAT32 needs only the boot sector before the FATs.
        if (variant_ && g_.fat_pos < 8 * g_.group) {
            fail(where, "reserved region of " + std::to_string(g_.fat_pos) + " bytes is below 8 groups");
            return false;
        }
        if (g_.reserved == 0) {
            fail(where, "reserved region is 0 sectors: the first FAT would lie over the boot sector");
            return false;
        }
        if (g_.data_pos + g_.bpc > g_.volume_bytes) {
            fail(where, "no whole cluster after the reserved region and the FATs");
            return false;
        }
        if (variant_ && g_.fat_bytes % g_.group != 0)
            fail(where, "FAT size is not a whole number of groups");
        const uint64_t clusters = (g_.volume_bytes - g_.data_pos) / g_.bpc;
        if (clusters > CLUSTERS_MAX) {
            fail(where, std::to_string(clusters) + " clusters, more than the " + std::to_string(CLUSTERS_MAX) +
                            " that FAT32 can address");
            return false;
        }
        g_.cluster_count = uint32_t(clusters);
        g_.whole_groups = g_.cluster_count / g_.cpg;
        if (uint64_t(g_.cluster_count) + 2 > g_.fat_bytes / 4) {
            fail(where, "the FAT is too small for " + std::to_string(g_.cluster_count) + " clusters");
            return false;
        }
        return true;
    }

    // FAT32-TAV keeps a copy of the FSInfo sector in unit 2 and updates both;
    // a plain volume's backup (beside its backup boot sector) is not kept up
    // to date by writers, so only the primary counts there.
    void fsinfo()
    {
        const uint64_t positions[2] = {uint64_t(g_.fsinfo_sector) * g_.bps, 2 * g_.group};
        const int copies = variant_ ? 2 : 1;
        if (!variant_)
            free_count_ = FREE_COUNT_UNKNOWN;
        uint8_t s[2][512];
        bool read[2] = {false, false}, valid = false;
        for (int i = 0; i < copies; i++) {
            const std::string where = std::string(i ? "FSInfo copy" : "FSInfo") + " at byte " +
                                      std::to_string(positions[i]);
            read[i] = dev_.read(positions[i], s[i], 512);
            if (!read[i]) {
                fail(where, "cannot be read");
                continue;
            }
            if (le32(s[i]) != FSINFO_LEAD || le32(s[i] + 484) != FSINFO_STRUCT || le32(s[i] + 508) != FSINFO_TRAIL)
                fail(where, "a signature is wrong");
            else if (i == 0)
                valid = true;
        }
        if (read[0] && read[1] && memcmp(s[0] + 488, s[1] + 488, 20) != 0)
            fail("FSInfo copy", "values differ from the FSInfo sector's: free count " +
                                    std::to_string(le32(s[1] + 488)) + " vs " + std::to_string(le32(s[0] + 488)) +
                                    ", next free " + hex(le32(s[1] + 492)) + " vs " + hex(le32(s[0] + 492)));
        // A plain volume's free count is only compared when the sector is
        // valid; the variant's is always, as before.
        if (read[0] && (variant_ || valid)) {
            free_count_ = le32(s[0] + 488);
            next_free_ = le32(s[0] + 492);
        }
    }

    void fat_copies()
    {
        const std::vector<FatCopyState> &copies = fat_->copies();
        for (uint32_t k = 0; k < g_.fat_count; k++) {
            const std::string where = "FAT copy " + std::to_string(k);
            const FatCopyState &c = copies[k];
            if (c.unreadable) {
                fail(where, "cannot be read");
                if (k > 0)
                    continue;
            }
            if (c.differing > 0)
                fail(where, "differs from copy 0 in " + std::to_string(c.differing) + " entries, first entry " +
                                std::to_string(c.first) + " (" + hex(c.value) + " vs " + hex(c.copy0_value) + ")");
            if (!(c.entry1 & FAT_CONSISTENT))
                fail(where, variant_ ? "entry 1 lacks the consistent bit"
                                     : "entry 1 lacks the clean-shutdown bit: the volume was not unmounted cleanly");
        }
        if ((entry(0) & 0xFF) != g_.media || (entry(0) & 0x0FFFFF00) != 0x0FFFFF00)
            fail("FAT copy 0", "entry 0 is " + hex(entry(0)) + ", not the media byte under 0x0fffff00");
    }

    uint32_t entry(uint32_t cluster) { return fat_->entry(cluster) & FAT_MASK; }
    bool whole_group_first(uint32_t c) const
    {
        const bool aligned = g_.group_shift >= 0 ? ((c - 2) & (g_.cpg - 1)) == 0 : (c - 2) % g_.cpg == 0;
        return c >= 2 && aligned && group_of(c) < g_.whole_groups;
    }
    uint32_t group_of(uint32_t first) const
    {
        return g_.group_shift >= 0 ? (first - 2) >> g_.group_shift : (first - 2) / g_.cpg;
    }
    // How findings name the unit of allocation that begins at cluster first.
    std::string unit_name(uint32_t first) const
    {
        return variant_ ? "group " + std::to_string(group_of(first)) + " (cluster " + std::to_string(first) + ")"
                        : "cluster " + std::to_string(first);
    }
    std::string cluster_range() const { return "clusters 2.." + std::to_string(g_.cluster_count + 1); }
    // Why a plain chain cannot go on from cluster c, whose entry is value.
    std::string broken_link(uint32_t c, uint32_t value) const
    {
        if (value == 0)
            return "the chain runs into free cluster " + std::to_string(c);
        if (value == FAT_BAD)
            return "the chain runs into bad cluster " + std::to_string(c);
        return "cluster " + std::to_string(c) + " holds " + hex(value) + ": neither one of " + cluster_range() +
               " nor the end of the chain";
    }

    // Walks the chain that starts at first, claiming its groups. Returns
    // false when the chain is broken, loops, or runs into another chain;
    // walked counts the groups claimed, and groups (for a directory, whose
    // bytes are read next) gets the first cluster of each, as far as a
    // directory may reach.
    bool walk_chain(const std::string &name, uint32_t first, uint32_t *walked,
                    std::vector<uint32_t> *groups = nullptr)
    {
        uint32_t &count = *walked;
        count = 0;
        if (!whole_group_first(first)) {
            fail(name, "chain starts at cluster " + std::to_string(first) +
                           (variant_ ? ", not the first cluster of a whole group" : ", outside " + cluster_range()));
            return false;
        }
        for (uint32_t g = first;;) {
            if (fat_->exhausted())
                return fat_exhausted();
            const uint32_t k = group_of(g);
            if (claimed_.test(k)) {
                if (in_chain(first, count, g)) {
                    fail(name, "chain loops back to " + unit_name(g));
                    return false;
                }
                // Who claimed it first is looked up after the walks (name_cross_link_owners).
                if (fail(name, unit_name(g) + " is cross-linked: it is also in the chain of "))
                    cross_links_.push_back({k, r_.findings.size() - 1});
                return false;
            }
            claim(k, name);
            count++;
            if (groups && groups->size() < directory_groups_max())
                groups->push_back(g);
            const uint32_t last = g + g_.cpg - 1;
            for (uint32_t x = g; x < last; x++)
                if (entry(x) != x + 1) {
                    fail(name, "group " + std::to_string(k) + " is not whole: FAT entry " + std::to_string(x) +
                                   " holds " + hex(entry(x)) + ", not " + std::to_string(x + 1));
                    return false;
                }
            const uint32_t next = entry(last);
            if (is_eoc(next))
                return true;
            if (next < 2 || next > FAT_LINK_MAX || !whole_group_first(next)) {
                fail(name, variant_ ? "group " + std::to_string(k) + " ends in FAT entry " + std::to_string(last) +
                                          " = " + hex(next) +
                                          ": neither the end of the chain nor the first cluster of a whole group"
                                    : broken_link(last, next));
                return false;
            }
            g = next;
        }
    }

    // Whether group g is among the first count groups of the chain from
    // first, all of them whole and linked as the walk found them: a loop
    // back into the chain itself, not a cross-link with another.
    bool in_chain(uint32_t first, uint32_t count, uint32_t g)
    {
        for (uint32_t x = first, i = 0; i < count; i++, x = entry(x + g_.cpg - 1))
            if (x == g)
                return true;
        return false;
    }

    void claim(uint32_t k, const std::string &name)
    {
        claimed_.set(k);
        if (!naming_ || owner_of_.empty())
            return;
        const auto owner = owner_of_.find(k);
        if (owner != owner_of_.end() && owner->second.empty())
            owner->second = name;
    }

    // Only one bit is kept per group, so a cross-link's other chain is not
    // known when the walk finds it. The tree is walked again, from nothing
    // claimed and with the findings held back, in the same order: the first
    // chain to claim a shared group is the one that claimed it before.
    void name_cross_link_owners()
    {
        if (cross_links_.empty() || stopped_)
            return;
        for (const auto &[group, finding] : cross_links_)
            owner_of_[group];
        const CheckReport kept = r_;
        check_memory_take(findings_bytes_); // the copy, while the tree is walked again
        const struct Release {
            size_t bytes;
            ~Release() { check_memory_give(bytes); }
        } release{findings_bytes_};
        GroupBitmap walked;
        walked.swap(claimed_);
        claimed_.assign(g_.whole_groups);
        naming_ = true;
        directory_tree();
        naming_ = false;
        claimed_.swap(walked);
        r_ = kept;
        for (const auto &[group, finding] : cross_links_)
            r_.findings[finding].what += owner_of_[group];
    }

    void directory_tree()
    {
        std::vector<uint32_t> groups;
        uint32_t walked = 0;
        r_.directories++;
        if (walk_chain("/", g_.root_cluster, &walked, &groups))
            directory("/", groups, walked, 0, 0, 0);
    }

    static uint8_t lfn_checksum(const uint8_t *name_field)
    {
        uint8_t sum = 0;
        for (int i = 0; i < 11; i++)
            sum = uint8_t(((sum & 1) << 7) + (sum >> 1) + name_field[i]);
        return sum;
    }

    // The short name as text for findings: bytes 0x80..0xFF in the OEM code
    // page, as other systems show them.
    static std::string short_text(const uint8_t *slot)
    {
        size_t base = 8, ext = 3;
        while (base > 0 && slot[base - 1] == ' ')
            base--;
        while (ext > 0 && slot[8 + ext - 1] == ' ')
            ext--;
        uint16_t units[13] = {};
        size_t n = 0;
        for (size_t i = 0; i < base; i++)
            units[n++] = name_oem_unit(slot[i]);
        if (ext > 0)
            units[n++] = '.';
        for (size_t i = 0; i < ext; i++)
            units[n++] = name_oem_unit(slot[8 + i]);
        return utf8_of(units);
    }

    static std::string utf8_of(const uint16_t *units)
    {
        char text[64] = {}; // 12 characters of at most three bytes each
        name_from_utf16(text, sizeof text - 1, units);
        return text;
    }

    // The long name of slots [set, set + n) whose last is the short entry,
    // as UTF-8; units that have none (a lone surrogate) give the short name,
    // as the library lists such an entry.
    static std::string long_name(const uint8_t *set, uint32_t lfn_count)
    {
        static const int units[13] = {1, 3, 5, 7, 9, 14, 16, 18, 20, 22, 24, 28, 30};
        std::vector<uint16_t> name;
        for (uint32_t k = 1; k <= lfn_count; k++) {
            const uint8_t *slot = set + (lfn_count - k) * SLOT;
            for (int u : units)
                name.push_back(uint16_t(le16(slot + u)));
        }
        name.push_back(0);
        std::vector<char> text(name.size() * 3 + 1, '\0');
        if (!name_from_utf16(text.data(), text.size() - 1, name.data()))
            return short_text(set + lfn_count * SLOT);
        return text.data();
    }

    static std::string join(const std::string &dir, const std::string &name)
    {
        return dir == "/" ? "/" + name : dir + "/" + name;
    }

    // A directory holds at most 65536 slots, 2 MiB, or one group where a
    // group is larger: writers grow it no further. A longer chain (one run
    // into the free chain) is read no further than that, so that its bytes
    // do not take the memory of a whole volume.
    uint32_t directory_groups_max() const
    {
        return uint32_t(std::max<uint64_t>(DIRECTORY_MAX_BYTES, g_.group) / g_.group);
    }

    void directory(const std::string &path, const std::vector<uint32_t> &groups, uint32_t walked,
                   uint32_t self_first, uint32_t parent_first, int depth)
    {
        if (walked > groups.size())
            fail(path, "directory chain of " + std::to_string(walked * g_.group) + " bytes is longer than the " +
                           std::to_string(groups.size() * g_.group) + " that a directory may hold");
        std::vector<uint64_t> group_pos;
        for (uint32_t first : groups)
            group_pos.push_back(g_.data_pos + uint64_t(group_of(first)) * g_.group);
        DirectoryWindow d(dev_, std::move(group_pos), g_.group);
        const auto unreadable = [&] {
            fail(path, "directory group " + std::to_string(group_of(groups[d.failed_group()])) + " cannot be read");
        };
        const bool root = self_first == 0;
        uint32_t entries = 0;
        for (uint64_t pos = 0; pos + SLOT <= d.size();) {
            const uint8_t *slot = d.at(pos, SLOT);
            if (!slot)
                return unreadable();
            const std::string at = path + " offset " + std::to_string(pos);
            if (slot[0] == SLOT_END) {
                // Readers stop at the first end mark: nothing in use may follow it.
                for (uint64_t p = pos + SLOT; p + SLOT <= d.size(); p += SLOT) {
                    const uint8_t *later = d.at(p, SLOT);
                    if (!later)
                        return unreadable();
                    if (later[0] != SLOT_END && later[0] != SLOT_FREE) {
                        fail(path + " offset " + std::to_string(p), "slot in use after the end-of-directory mark at " +
                                                                        std::to_string(pos));
                        break;
                    }
                }
                break;
            }
            if (slot[0] == SLOT_FREE) {
                pos += SLOT;
                continue;
            }
            uint32_t lfn = 0;
            const uint8_t *set = slot;
            if (slot[11] == ATTR_LONG_NAME) {
                if (!(slot[0] & 0x40)) {
                    fail(at, "long-name slot with ordinal " + hex(slot[0]) + " outside any entry set");
                    pos += SLOT;
                    continue;
                }
                lfn = slot[0] & 0x3F;
                bool formed = lfn >= 1 && lfn <= (variant_ ? VARIANT_LFN_MAX : FAT_LFN_MAX) &&
                              pos + (lfn + 1) * SLOT <= d.size();
                if (formed && !(set = d.at(pos, (lfn + 1) * SLOT)))
                    return unreadable();
                for (uint32_t i = 1; formed && i < lfn; i++)
                    formed = set[i * SLOT + 11] == ATTR_LONG_NAME && set[i * SLOT] == lfn - i;
                const uint8_t *se = formed ? &set[lfn * SLOT] : nullptr;
                if (formed)
                    formed = se[0] != SLOT_END && se[0] != SLOT_FREE && se[11] != ATTR_LONG_NAME;
                if (!formed) {
                    fail(at, "entry set with first ordinal " + hex(set[0]) +
                                 ": the ordinals do not descend to a short entry");
                    pos += SLOT;
                    continue;
                }
                const uint8_t sum = lfn_checksum(se);
                for (uint32_t i = 0; i < lfn; i++)
                    if (set[i * SLOT + 13] != sum) {
                        fail(at, "long-name slot " + std::to_string(i) + " of \"" + long_name(set, lfn) +
                                     "\" has checksum " + hex(set[i * SLOT + 13]) + ", the short name \"" +
                                     short_text(se) + "\" gives " + hex(sum));
                        break;
                    }
            }
            const uint32_t count = lfn + 1;
            const uint64_t end = pos + count * SLOT;
            // FAT32-TAV places each entry set in a power-of-two run of slots.
            uint32_t size = 1;
            while (size < count)
                size *= 2;
            if (variant_ && end % (size * SLOT) != 0)
                fail(at, "entry set of " + std::to_string(count) + " slots does not end on a multiple of " +
                             std::to_string(size * SLOT) + " bytes");
            const uint8_t *se = set + lfn * SLOT;
            pos = end;
            const uint8_t attr = se[11];
            const bool label = variant_ ? attr == ATTR_VOLUME_LABEL
                                        : (attr & (ATTR_VOLUME_LABEL | ATTR_DIRECTORY)) == ATTR_VOLUME_LABEL;
            if (label) {
                if (!root)
                    fail(at, "volume label entry outside the root directory");
                continue;
            }
            const std::string name = lfn ? long_name(set, lfn) : short_text(se);
            const uint32_t first = le16(se + 20) << 16 | le16(se + 26);
            const uint32_t length = le32(se + 28);
            const bool dot = memcmp(se, ".          ", 11) == 0, dotdot = memcmp(se, "..         ", 11) == 0;
            const uint32_t index = entries++;
            if (!root && index == 0) {
                if (!dot || !(attr & ATTR_DIRECTORY) || first != self_first)
                    fail(at, "first entry of a subdirectory is not \".\" naming cluster " +
                                 std::to_string(self_first));
                continue;
            }
            if (!root && index == 1) {
                // Writers of plain FAT32 name the root 0, some its cluster.
                const bool names_parent =
                    first == parent_first || (!variant_ && parent_first == 0 && first == g_.root_cluster);
                if (!dotdot || !(attr & ATTR_DIRECTORY) || !names_parent)
                    fail(at, "second entry of a subdirectory is not \"..\" naming cluster " +
                                 std::to_string(parent_first));
                continue;
            }
            if (dot || dotdot) {
                fail(at, "\"" + short_text(se) + "\" entry out of place");
                continue;
            }
            entry_of_directory(join(path, name), attr, first, length, self_first, depth);
        }
        if (!root && entries < 2)
            fail(path, "subdirectory lacks its \".\" and \"..\" entries");
    }

    void entry_of_directory(const std::string &path, uint8_t attr, uint32_t first, uint32_t length,
                            uint32_t dir_first, int depth)
    {
        std::vector<uint32_t> groups;
        uint32_t walked = 0;
        if (attr == ATTR_PLACEHOLDER && !variant_) {
            // No FAT32 entry has every attribute bit of a long-name slot and
            // more; its chain is still claimed, so that it shows only here.
            fail(path, "unexpected attribute " + hex(attr) + ": a placeholder of FAT32-TAV, no FAT32 entry");
            if (first != 0)
                walk_chain(path, first, &walked);
            return;
        }
        if (attr == ATTR_PLACEHOLDER) {
            r_.placeholders++;
            if (first == 0)
                fail(path, "placeholder owns no groups");
            else if (walk_chain(path, first, &walked) && length > walked * g_.group)
                fail(path, "placeholder's size " + std::to_string(length) + " is beyond its chain of " +
                               std::to_string(walked * g_.group) + " bytes");
            return;
        }
        if (attr & ATTR_DIRECTORY) {
            r_.directories++;
            if (first == 0) {
                fail(path, "directory has no first cluster");
                return;
            }
            if (!walk_chain(path, first, &walked, &groups))
                return;
            if (!variant_ && length != 0)
                fail(path, "directory entry has size " + std::to_string(length) + ", not 0");
            if (depth >= MAX_DEPTH) {
                fail(path, "directories nested deeper than " + std::to_string(MAX_DEPTH));
                return;
            }
            directory(path, groups, walked, first, dir_first, depth + 1);
            return;
        }
        r_.files++;
        if (first == 0) {
            if (length != 0)
                fail(path, "file of " + std::to_string(length) + " bytes owns no clusters");
            return;
        }
        if (!walk_chain(path, first, &walked))
            return;
        if (length > walked * g_.group) {
            fail(path, "size " + std::to_string(length) + " is beyond its chain of " +
                           std::to_string(walked * g_.group) + " bytes");
            return;
        }
        // FAT32-TAV files own whole groups past their length; a plain
        // file's chain has exactly the clusters its size needs.
        const uint64_t needed = (uint64_t(length) + g_.bpc - 1) / g_.bpc;
        if (!variant_ && walked > needed)
            fail(path, "chain of " + std::to_string(walked) + " clusters is longer than the " +
                           std::to_string(needed) + " that its size of " + std::to_string(length) +
                           " bytes needs: the clusters past the size are lost");
    }

    // Plain FAT32: a free cluster is one whose entry is 0, whatever FSInfo
    // hints; an allocated one that no chain reaches is lost (a bad cluster
    // is neither). The free count may be unknown, never wrong.
    void free_and_lost_clusters()
    {
        const uint32_t end = g_.cluster_count + 2;
        const auto lost = [&](uint32_t c) { return !claimed_.test(c - 2) && entry(c) != 0 && entry(c) != FAT_BAD; };
        for (uint32_t c = 2; c < end;) {
            if (!lost(c)) {
                if (claimed_.test(c - 2))
                    r_.groups_used++;
                else if (entry(c) == 0)
                    r_.groups_free++;
                c++;
                continue;
            }
            uint32_t last = c;
            while (last + 1 < end && lost(last + 1))
                last++;
            fail(last == c ? "cluster " + std::to_string(c)
                           : "clusters " + std::to_string(c) + ".." + std::to_string(last),
                 "lost: allocated in the FAT but in no chain");
            c = last + 1;
        }
        if (free_count_ != FREE_COUNT_UNKNOWN && free_count_ != r_.groups_free)
            fail("FSInfo", "free count " + std::to_string(free_count_) + " but the FAT has " +
                               std::to_string(r_.groups_free) + " free clusters");
    }

    void free_chain()
    {
        uint64_t chained = 0;
        if (next_free_ != NO_NEXT_FREE) {
            uint32_t walked = 0;
            walk_chain("free chain", next_free_, &walked);
            chained = uint64_t(walked) * g_.cpg;
            r_.groups_free = walked;
        }
        if (chained != free_count_)
            fail("FSInfo", "free count " + std::to_string(free_count_) + " but the free chain from next free " +
                               hex(next_free_) + " holds " + std::to_string(chained) + " clusters");
        if (free_count_ % g_.cpg != 0)
            fail("FSInfo", "free count " + std::to_string(free_count_) + " is not a whole number of groups");
    }

    void unowned_groups()
    {
        for (uint32_t k = 0; k < g_.whole_groups;) {
            if (claimed_.test(k)) {
                r_.groups_used++;
                k++;
                continue;
            }
            uint32_t end = k;
            while (end < g_.whole_groups && !claimed_.test(end))
                end++;
            fail(end - k == 1 ? "group " + std::to_string(k)
                              : "groups " + std::to_string(k) + ".." + std::to_string(end - 1),
                 "in no chain: neither free nor owned by an entry");
            k = end;
        }
        r_.groups_used -= r_.groups_free;
    }

    // A reserved unit that must be all zeros at rest: false, with scan
    // holding what was seen of it, when it is not (or cannot be read).
    bool unit_zero(uint32_t index, const char *where, UnitScan *scan)
    {
        if (!scan_unit(dev_, index * g_.group, g_.group, scan)) {
            fail(where, "cannot be read");
            return false;
        }
        return scan->zero;
    }

    void journal()
    {
        UnitScan unit;
        if (unit_zero(JOURNAL_UNIT, "journal", &unit) || !unit.read)
            return;
        if (le32(unit.head) == JOURNAL_MAGIC && unit.head[4] != 0)
            fail("journal", "record pending for the group at byte " +
                                std::to_string(le32(unit.head + 8) | uint64_t(le32(unit.head + 12)) << 32) +
                                ": the next mount rolls it back");
        else
            fail("journal", "unit not erased");
    }

    // Unit 7 is zero unless a change spanning more than one group, or one
    // holding unowned groups, was cut off.
    void intent()
    {
        UnitScan unit;
        if (unit_zero(INTENT_UNIT, "intent record", &unit) || !unit.read)
            return;
        fail("intent record", le32(unit.head + INTENT_MAGIC_OFFSET) == INTENT_MAGIC
                                  ? "a cut-off change is recorded: the next write mount finishes it"
                                  : "reserved unit 7 is not zero");
    }

    // Unit 3 is zero at rest. While the drive is open for writing its last
    // sector holds the drive's first sector, which the medium then shows as
    // zeros; a cut leaves either behind, and the next write open mends both.
    void first_sector_copy()
    {
        // A zero first sector with no copy kept is no fault of the volume (a
        // volume formatted after an empty sector has one); `tavfs status`
        // says that the next write open gives it a partition table.
        UnitScan unit;
        if (unit_zero(FIRST_SECTOR_COPY_UNIT, "first sector copy", &unit) || !unit.read)
            return;
        uint8_t first[512] = {};
        const bool after = dev_.volume_after_first_sector();
        if (after && !dev_.read_drive(0, first, sizeof first)) {
            fail("drive's first sector", "cannot be read");
            return;
        }
        const bool first_zero = after && std::all_of(first, first + 512, [](uint8_t b) { return b == 0; });
        if (!unit.zero_before_last_sector || !after) {
            fail("first sector copy", "reserved unit 3 is not zero");
            return;
        }
        if (first_zero)
            fail("drive's first sector", "zero: the copy in reserved unit 3 goes back at the next write open");
        else if (memcmp(first, unit.tail, 512) == 0)
            fail("first sector copy", "left in reserved unit 3 by a cut-off session: the next write open erases it");
        else
            fail("first sector copy", "differs from the drive's first sector: the next write open replaces it");
    }

    const CheckDevice &dev_;
    CheckReport &r_;
    Geometry g_;
    bool variant_ = false; // FAT32-TAV, by its OEM name; else plain FAT32
    std::optional<FatTable> fat_;
    GroupBitmap claimed_; // per whole group: in a chain walked so far
    // Cross-links found: the shared group and the finding that names it;
    // the chain that claimed the group first, once the walk is repeated.
    std::vector<std::pair<uint32_t, size_t>> cross_links_;
    std::map<uint32_t, std::string> owner_of_;
    bool naming_ = false; // walking again only to name those chains
    bool stopped_ = false;  // the FAT's reads reached their bound: no more walks
    bool uncapped_ = false; // the FAT copies' findings, kept past the bound
    size_t findings_bytes_ = 0;
    uint64_t dropped_ = 0;
    uint32_t free_count_ = 0, next_free_ = NO_NEXT_FREE;
};

} // namespace

std::string check_findings_text(const CheckReport &report)
{
    std::string text = report.read ? "" : "not read; ";
    for (const CheckFinding &f : report.findings)
        text += f.where + ": " + f.what + "; ";
    return text;
}

CheckReport check_volume(const std::string &path, uint32_t start_sector)
{
    CheckReport report;
    CheckDevice dev(path, uint64_t(start_sector) * 512);
    if (!dev.ok()) {
        report.findings.push_back({path, "cannot be opened for reading"});
        return report;
    }
    Checker(dev, report).run();
    return report;
}

bool read_journal_state(const std::string &path, uint32_t start_sector, JournalState *state)
{
    CheckDevice dev(path, uint64_t(start_sector) * 512);
    uint8_t b[512];
    if (!dev.ok() || !dev.read(0, b, sizeof b))
        return false;
    const uint32_t bps = le16(b + 11);
    const uint64_t group = uint64_t(bps) * b[13] * (le16(b + 62) ? le16(b + 62) : 1);
    if (!sector_size_supported(bps) || !power_of_two(group) || group > (64u << 20))
        return false;
    UnitScan unit;
    if (!scan_unit(dev, JOURNAL_UNIT * group, group, &unit))
        return false;
    JournalState s;
    s.erased = unit.zero;
    s.pending = le32(unit.head) == JOURNAL_MAGIC && unit.head[4] != 0;
    s.target = le32(unit.head + 8) | uint64_t(le32(unit.head + 12)) << 32;
    *state = s;
    return true;
}
