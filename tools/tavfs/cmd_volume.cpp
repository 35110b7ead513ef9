// Whole-volume subcommands: format, info, mkcard, check.
#include "tools/mkcard/card_geometry.h"
#include "tools/check/volume_checker.h"
#include "tools/tavfs/cli.h"
#include "tools/mkcard/mkcard.h"

#include "fs/device/host_io.h"
#include "installer/cards/card.h"
#include "installer/words/translate.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

// Creates path at size bytes when it does not exist; an existing file or
// disk is used as it is.
bool ensure_image(const std::string &path, uint64_t size, std::string *why)
{
    if (host_path_exists(path))
        return true;
    // A size of 0 is how cmd_format says that --sectors was not given, so there is nothing to size
    // a new file by.
    if (size == 0) {
        *why = path + " does not exist (give --sectors to create it)";
        return false;
    }
    return host_file_create(path, size, true, why);
}

// Sectors of the volume on an existing image from start on; 0 when the
// system cannot tell (a disk, whose file size reads 0).
uint32_t image_volume_sectors(const std::string &path, uint32_t start)
{
    FILE *f = host_fopen(path.c_str(), "rb");
    uint64_t size = 0;
    // A file that did not open leaves f null; the && then keeps host_file_size from being called
    // on it.
    const bool known = f && host_file_size(f, &size);
    if (f)
        fclose(f);
    const uint64_t sectors = known ? size / BLKDEV_SECTOR_SIZE : 0;
    // The comparison comes before the subtraction because the unsigned difference would wrap for a
    // start at or past the end. An image of 131072 sectors with start 2048 gives 129024; one of
    // 2048 sectors gives 0, the same answer as an unknown size. A count beyond 32 bits is capped.
    return sectors > start ? uint32_t(std::min<uint64_t>(sectors - start, UINT32_MAX)) : 0;
}

// The sentence that refuses a geometry whose cluster count FAT32 cannot
// hold; empty when it can. Too few are refused only when asked: format
// still makes the small volumes this system reads itself.
std::string cluster_count_refusal(uint32_t clusters, const fs_volume_info &planned, bool refuse_too_few)
{
    const std::string cluster_bytes = std::to_string(planned.bytes_per_sector * planned.sectors_per_cluster);
    switch (fat32_cluster_fit(clusters)) {
    case ClusterCountFit::TOO_FEW:
        // cmd_format passes false and lets a small volume through; cmd_mkcard passes true.
        if (!refuse_too_few)
            return "";
        // Clusters of one sector cannot be made smaller: only the size helps.
        return formatted(planned.sectors_per_cluster == 1
                             ? translate("the volume would have %s clusters of %s bytes, too few for FAT32, which "
                                         "needs at least %s (other systems would read it as FAT16); give a larger "
                                         "--size")
                             : translate("the volume would have %s clusters of %s bytes, too few for FAT32, which "
                                         "needs at least %s (other systems would read it as FAT16); give a larger "
                                         "--size or a smaller --cluster-sectors"),
                         std::to_string(clusters), cluster_bytes, std::to_string(FAT32_MIN_CLUSTERS));
    // Refused whatever refuse_too_few says, since the cluster numbers themselves run out.
    case ClusterCountFit::TOO_MANY:
        return formatted(translate("the volume would have %s clusters of %s bytes, more than FAT32 can number (at "
                                   "most %s); give a larger --cluster-sectors"),
                         std::to_string(clusters), cluster_bytes, std::to_string(FAT32_MAX_CLUSTERS));
    default:
        return "";
    }
}

// Text of a fixed-width field without its trailing spaces. The field may fill its array with no
// terminating zero, so strnlen keeps the read within cap.
std::string trimmed(const char *text, size_t cap)
{
    std::string s(text, strnlen(text, cap));
    while (!s.empty() && s.back() == ' ')
        s.pop_back();
    return s;
}

} // namespace

// Works in three stages: read the options into params, plan the geometry and refuse one that
// cannot work, and only then create the image and format it. A refusal during planning leaves the
// disk or file untouched.
int cmd_format(const Invocation &inv)
{
    int status = EXIT_OK;
    uint64_t sectors, sector_size, cluster_sectors, group_clusters, fats, marker;
    // The default 0 stands for "not given" and is passed on as 0 in params. The chain stops at the
    // first bad option, whose exit code is then in status.
    if (!option_number(inv, "--sectors", 0, UINT32_MAX, &sectors, &status) ||
        !option_number(inv, "--sector-size", 0, 0xFFFF, &sector_size, &status) ||
        !option_number(inv, "--cluster-sectors", 0, 128, &cluster_sectors, &status) ||
        !option_number(inv, "--group-clusters", 0, 0xFFFF, &group_clusters, &status) ||
        !option_number(inv, "--fats", 0, 255, &fats, &status) ||
        !option_number(inv, "--preformat-marker", 0, UINT32_MAX, &marker, &status))
        return status;
    const std::string label = inv.value("--label");
    if (label.size() > 11)
        return usage_error(inv, "--label takes at most 11 characters");
    fs_volume_info params{};
    params.bytes_per_sector = uint32_t(sector_size);
    params.sectors_per_cluster = uint32_t(cluster_sectors);
    params.clusters_per_group = uint32_t(group_clusters);
    params.fat_count = uint32_t(fats);
    params.total_sectors = uint32_t(sectors);
    // params starts zeroed and the copy stops one byte short of the field, so the label stays
    // terminated.
    strncpy(params.label, label.c_str(), sizeof params.label - 1);

    const uint32_t start = start_sector_of(inv);
    // --sectors counts sectors of --sector-size, while the device range counts BLKDEV_SECTOR_SIZE
    // units, so both are brought to bytes first. The largest product, 2^32 sectors of 64 KiB,
    // stays well inside 64 bits.
    const uint64_t volume_bytes = sectors * (sector_size ? sector_size : BLKDEV_SECTOR_SIZE);
    // The device range: the volume's own size when given, else its
    // partition's, else all of it.
    uint32_t device_sectors = inv.volume_sectors;
    if (sectors) {
        // Rounds up, so that a volume ending inside a device sector still has that sector in its
        // range. With 512-byte device sectors, 1000 sectors of 4096 bytes become 8000.
        const uint64_t whole = (volume_bytes + BLKDEV_SECTOR_SIZE - 1) / BLKDEV_SECTOR_SIZE;
        // BLKDEV_ALL_SECTORS is a marker for "the whole device", so a real count must stay below
        // it or it would be taken for the marker.
        if (whole >= BLKDEV_ALL_SECTORS)
            return usage_error(inv, "--sectors reaches beyond 2 TiB");
        device_sectors = uint32_t(whole);
    }
    // Without --cluster-sectors the size chooses; an explicit value wins.
    // A size the system cannot tell leaves the library's default.
    const uint32_t plan_sectors =
        device_sectors != BLKDEV_ALL_SECTORS ? device_sectors : image_volume_sectors(inv.args[0], start);
    // Tests whether the option is present, not its value: an explicit --cluster-sectors 0 also
    // switches off the choice by size.
    if (!inv.has("--cluster-sectors") && plan_sectors != 0)
        params.sectors_per_cluster = card_cluster_sectors_for(plan_sectors, params);
    fs_volume_info planned;
    uint32_t clusters = 0;
    // A geometry the library refuses is its to report, as before.
    if (plan_sectors != 0 && fs_format_plan(plan_sectors, &params, &planned, &clusters) == FS_SUCCESS) {
        const std::string refusal = cluster_count_refusal(clusters, planned, false);
        if (!refusal.empty())
            return usage_error(inv, refusal);
    }
    std::string why;
    // A new file must also cover the sectors before the volume, so start is added in bytes,
    // widened first to keep the product from wrapping at 32 bits.
    if (!ensure_image(inv.args[0], sectors ? uint64_t(start) * BLKDEV_SECTOR_SIZE + volume_bytes : 0, &why))
        return report_message(inv, why);
    const fs_result r = fs_format(inv.args[0].c_str(), start, device_sectors, &params, uint32_t(marker));
    if (r != FS_SUCCESS)
        return report_failure(inv, "fs_format " + inv.args[0], r);
    return EXIT_OK;
}

int cmd_info(const Invocation &inv)
{
    const std::string &device = inv.args[0];
    const uint32_t start = start_sector_of(inv);
    // Read before mounting: a writable mount replays a pending record.
    JournalState journal;
    // A failed read does not end the command: it is remembered and printed as "unreadable" with
    // the other fields, and the mount is still tried.
    const bool journal_read = read_journal_state(device, start, &journal);
    MountedVolume mv;
    const fs_result r = mv.mount_to_read(device, start, mount_flags_of(inv));
    if (r != FS_SUCCESS)
        return report_failure(inv, "fs_mount " + device, r, mv.vol.dev);
    // This refers to the mounted volume's own data, so every use of it comes before the unmount
    // below.
    const fs_volume_info &i = *fs_get_volume_info(&mv.vol);
    char label[12];
    // The buffer holds the 11 characters of a FAT label and the terminating zero. A label that
    // cannot be read prints as empty and does not fail the command.
    printf("label: %s\n", fs_volume_label(&mv.vol, label) == FS_SUCCESS ? label : "");
    printf("oem_name: %s\n", trimmed(i.oem_name, sizeof i.oem_name).c_str());
    printf("volume_id: %08X\n", i.volume_id);
    printf("bytes_per_sector: %u\n", i.bytes_per_sector);
    printf("sectors_per_cluster: %u\n", i.sectors_per_cluster);
    printf("clusters_per_group: %u\n", i.clusters_per_group);
    printf("bytes_per_group: %u\n", mv.vol.bytes_per_group);
    printf("total_sectors: %u\n", i.total_sectors);
    // Widened before multiplying: 8388608 sectors of 512 bytes are exactly 4 GiB, which would wrap
    // to 0 in 32 bits.
    printf("volume_bytes: %llu\n", (unsigned long long)(uint64_t(i.total_sectors) * i.bytes_per_sector));
    printf("reserved_sectors: %u\n", unsigned(i.reserved_sectors));
    printf("fat_count: %u\n", i.fat_count);
    printf("fat_sectors: %u\n", i.fat_sectors);
    printf("clusters: %u\n", mv.vol.cluster_count);
    printf("root_cluster: %u\n", i.root_cluster);
    const uint64_t free_bytes = fs_free_bytes(&mv.vol);
    if (free_bytes == FS_FREE_BYTES_UNKNOWN)
        printf("free_bytes: unknown\n");
    else
        printf("free_bytes: %llu\n", (unsigned long long)free_bytes);
    printf("preformat_marker: 0x%08X (%s)\n", mv.vol.fsinfo.preformat_marker,
           mv.vol.fsinfo.preformat_marker ? "pre-format dirty" : "intact");
    // The order matters: an unreadable journal leaves nothing to say about its state, and a
    // pending record is reported ahead of the erased test. What remains is a journal with content
    // but no valid record.
    if (!journal_read)
        printf("journal: unreadable\n");
    else if (journal.pending)
        printf("journal: pending record for the group at byte %llu (before this mount)\n",
               (unsigned long long)journal.target);
    else
        printf("journal: %s\n", journal.erased ? "erased" : "not erased, no valid record");
    const fs_result u = mv.unmount();
    if (u != FS_SUCCESS)
        return report_failure(inv, "fs_unmount", u);
    return EXIT_OK;
}

// Everything that can be refused is settled first: options, geometry, FAT32 cluster count and
// placeholder size. Only then is the file created, filled by card_make and read back through
// count_firmware_files, so a refused request leaves an existing image as it was.
int cmd_mkcard(const Invocation &inv)
{
    int status = EXIT_OK;
    // The struct's own initial values serve as defaults for the placeholder count, the clusters
    // per group and the label.
    CardMakeParams p;
    uint64_t size, placeholders, groups, cluster_sectors, group_clusters;
    if (!inv.has("--size"))
        return usage_error(inv, "--size is required");
    // The default of 0 for --size is never used, since a missing --size was turned away just
    // above.
    if (!option_number(inv, "--size", 0, UINT64_MAX, &size, &status) ||
        !option_number(inv, "--placeholders", p.placeholders, 100000, &placeholders, &status) ||
        // A file holds at most 4 GiB: 2^23 groups of the smallest size. Left
        // out (or 0), this and --cluster-sectors follow the card's size.
        !option_number(inv, "--placeholder-groups", 0, uint64_t(1) << 23, &groups, &status) ||
        !option_number(inv, "--cluster-sectors", 0, 128, &cluster_sectors, &status) ||
        !option_number(inv, "--group-clusters", p.clusters_per_group, 0xFFFF, &group_clusters, &status))
        return status;
    if (size > CARD_MAX_BYTES)
        return usage_error(inv, formatted(translate("--size %s is beyond the largest card FAT32 can address: %s "
                                                    "bytes, 2 TiB less one 512-byte sector, as sectors are "
                                                    "counted in 32 bits"),
                                          inv.value("--size"), std::to_string(CARD_MAX_BYTES)));
    p.image_size = size;
    p.placeholders = uint32_t(placeholders);
    p.clusters_per_group = uint32_t(group_clusters);
    p.label = inv.value("--label", p.label);
    if (p.label.size() > 11)
        return usage_error(inv, "--label takes at most 11 characters");

    // The card's geometry is settled before the image is touched: by the
    // size, unless the options say otherwise.
    p.sectors_per_cluster = uint32_t(cluster_sectors);
    // A 0 here or in sectors_per_cluster leaves the choice to card_choose_geometry, which takes p
    // by pointer and fills it in. Read both only after that call, as the placeholder size below
    // does.
    p.groups_each = uint32_t(groups);
    fs_volume_info planned;
    uint32_t clusters = 0;
    const fs_result planned_result = card_choose_geometry(&p, &planned, &clusters);
    if (planned_result != FS_SUCCESS)
        return report_failure(inv, "fs_format " + inv.args[0], planned_result);
    // A card goes to other systems, which take it as FAT32 only by its count.
    const std::string refusal = cluster_count_refusal(clusters, planned, true);
    if (!refusal.empty())
        return usage_error(inv, refusal);
    const uint32_t group_bytes = card_group_bytes(planned);
    // Multiplied in 64 bits so that the test below sees the true size. With groups of 32768 bytes,
    // 131071 groups make 4294934528 bytes and pass; 131072 make 4294967296, one byte more than a
    // FAT32 file can record, and are refused.
    const uint64_t placeholder_bytes = uint64_t(p.groups_each) * group_bytes;
    if (placeholder_bytes > UINT32_MAX)
        return usage_error(inv, formatted(translate("a placeholder of %s groups of %s bytes is larger than a FAT32 "
                                                    "file can be (4 GiB less one byte); give fewer "
                                                    "--placeholder-groups"),
                                          std::to_string(p.groups_each), std::to_string(group_bytes)));

    // A fresh sparse file of exactly the card's size; an existing one is replaced.
    const std::string &path = inv.args[0];
    std::string why;
    if (!host_file_create(path, size, false, &why))
        return report_message(inv, why);
    const fs_result r = card_make(path, p);
    if (r != FS_SUCCESS)
        return report_failure(inv, "card_make " + path, r);
    uint64_t space = 0;
    // Reads the finished image back by its path, as a card. A negative result means it was not
    // recognised as one, and the command fails although card_make succeeded. The same call yields
    // the space printed at the end.
    if (count_firmware_files(path.c_str(), nullptr, &space) < 0)
        return report_message(inv, "count_firmware_files " + path + ": " +
                                       card_problem_text({CardProblemKind::NOT_A_CARD, 0, 0}));
    printf("cluster_bytes: %u\n", planned.bytes_per_sector * planned.sectors_per_cluster);
    printf("group_bytes: %u\n", group_bytes);
    printf("placeholders: %u, %s each\n", p.placeholders, size_text(placeholder_bytes).c_str());
    // As tavfs status says it: the largest image an install can put on the card.
    printf("firmware_space: %s\n", size_text(space).c_str());
    return EXIT_OK;
}

// With --repair the volume is first mounted and its unowned groups given back, then unmounted; the
// check follows in either case. The exit code therefore tells the state after the repair, not
// before it.
int cmd_check(const Invocation &inv)
{
    if (inv.has("--repair")) {
        MountedVolume mv;
        // Flags of 0 instead of mount_flags_of(inv): mount options from the command line do not
        // apply to the repair.
        fs_result r = mv.mount(inv.args[0], start_sector_of(inv), 0);
        if (r != FS_SUCCESS)
            return report_failure(inv, "fs_mount " + inv.args[0], r, mv.vol.dev);
        uint32_t reclaimed = 0;
        r = fs_reclaim(&mv.vol, &reclaimed);
        // Not treated as a failure: the command goes on to unmount and check, so the findings can
        // still be listed.
        if (r == FS_INVALID_FS_FORMAT)
            printf("repair: nothing given back: the tree cannot be walked whole\n");
        else if (r != FS_SUCCESS)
            return report_failure(inv, "fs_reclaim", r); // the volume is unmounted on the way out
        else
            printf("repair: %u unowned group%s given back\n", reclaimed, reclaimed == 1 ? "" : "s");
        // Unmounting writes the cache back, so it has to succeed before check_volume opens the
        // same device, or the check would judge a volume without the repair.
        const fs_result u = mv.unmount();
        if (u != FS_SUCCESS)
            return report_failure(inv, "fs_unmount", u);
    }
    const CheckReport report = check_volume(inv.args[0], start_sector_of(inv));
    for (const CheckFinding &f : report.findings)
        printf("%s: %s\n", f.where.c_str(), f.what.c_str());
    // Without a readable geometry the counts would mean nothing, so this line takes the place of
    // the summary. Findings gathered up to then are printed above it all the same.
    if (!report.read)
        printf("%s: not checked, the volume's geometry cannot be read\n", inv.args[0].c_str());
    else
        printf("%zu problem%s; %u files, %u directories, %u placeholders; groups: %u in use, %u free, %u in all\n",
               report.findings.size(), report.findings.size() == 1 ? "" : "s", report.files, report.directories,
               report.placeholders, report.groups_used, report.groups_free, report.groups);
    // Both conditions are needed: a volume that could not be read may have no findings, and must
    // not pass for one without problems.
    return report.findings.empty() && report.read ? EXIT_OK : EXIT_FAILED;
}
