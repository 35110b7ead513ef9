// Whole-volume subcommands: format, info, mkcard, check.
#include "tools/check/volume_checker.h"
#include "tools/cli.h"
#include "tools/mkcard.h"

#include "fs/device/host_io.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

// Creates path at size bytes when it does not exist; an existing file or
// disk is used as it is.
bool ensure_image(const std::string &path, uint64_t size, std::string *why)
{
    // An existing path is accepted before size is looked at, so a size of 0, which means --sectors
    // was not given, is an error only when there is nothing at the path. An existing image is not
    // resized here either.
    if (host_path_exists(path))
        return true;
    if (size == 0) {
        *why = path + " does not exist (give --sectors to create it)";
        return false;
    }
    return host_file_create(path, size, true, why);
}

// Turns a fixed-width, space-padded field into a string. strnlen stops at cap because such a field
// may fill its width with no terminating NUL. Only trailing spaces go, so "AB CD  " becomes "AB
// CD", and a field of spaces alone becomes empty.
std::string trimmed(const char *text, size_t cap)
{
    std::string s(text, strnlen(text, cap));
    while (!s.empty() && s.back() == ' ')
        s.pop_back();
    return s;
}

} // namespace

// Validates every option before it creates or formats anything, so a bad argument leaves the
// target as it was.
int cmd_format(const Invocation &inv)
{
    int status = EXIT_OK;
    uint64_t sectors, sector_size, cluster_sectors, group_clusters, fats, marker;
    // The chain stops at the first option that fails, and status then holds the exit code to
    // return. An option that is not given comes back as 0. The upper limits keep each value within
    // 32 bits, so the casts below lose nothing.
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
    // Value-initialising zeroes the whole struct, and the strncpy below leaves the last byte of
    // label alone, so the label stays terminated.
    fs_volume_info params{};
    params.bytes_per_sector = uint32_t(sector_size);
    params.sectors_per_cluster = uint32_t(cluster_sectors);
    params.clusters_per_group = uint32_t(group_clusters);
    params.fat_count = uint32_t(fats);
    params.total_sectors = uint32_t(sectors);
    strncpy(params.label, label.c_str(), sizeof params.label - 1);

    const uint32_t start = start_sector_of(inv);
    // The product is taken in 64 bits, since 32 bits would wrap at 4 GiB. A sector size of 0 is
    // counted as BLKDEV_SECTOR_SIZE.
    const uint64_t volume_bytes = sectors * (sector_size ? sector_size : BLKDEV_SECTOR_SIZE);
    // The device range: the volume's own size when given, else its
    // partition's, else all of it.
    uint32_t device_sectors = inv.volume_sectors;
    if (sectors) {
        // Converts the volume's own sectors to device sectors, rounding up so that a partial last
        // one is covered: with 512-byte device sectors, 1000 sectors of 4096 bytes give 8000.
        const uint64_t whole = (volume_bytes + BLKDEV_SECTOR_SIZE - 1) / BLKDEV_SECTOR_SIZE;
        // Compared before narrowing to 32 bits. BLKDEV_ALL_SECTORS itself is refused too, because
        // as a count it would be taken for the whole device.
        if (whole >= BLKDEV_ALL_SECTORS)
            return usage_error(inv, "--sectors reaches beyond 2 TiB");
        device_sectors = uint32_t(whole);
    }
    std::string why;
    // A new image must also hold the space in front of the volume: start 2048 with 1000 sectors of
    // 512 bytes gives 1048576 + 512000 = 1560576 bytes.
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
    // A failed read does not end the command; it is kept and reported in the journal line further
    // down.
    const bool journal_read = read_journal_state(device, start, &journal);
    MountedVolume mv;
    const fs_result r = mv.mount_to_read(device, start, mount_flags_of(inv));
    if (r != FS_SUCCESS)
        return report_failure(inv, "fs_mount " + device, r, mv.vol.dev);
    // This refers to the mounted volume's data, so everything taken from it is printed before the
    // unmount.
    const fs_volume_info &i = *fs_get_volume_info(&mv.vol);
    // Room for 11 label characters and the terminating NUL.
    char label[12];
    // A label that cannot be read is printed as empty and does not fail the command.
    printf("label: %s\n", fs_volume_label(&mv.vol, label) == FS_SUCCESS ? label : "");
    printf("oem_name: %s\n", trimmed(i.oem_name, sizeof i.oem_name).c_str());
    printf("volume_id: %08X\n", i.volume_id);
    printf("bytes_per_sector: %u\n", i.bytes_per_sector);
    printf("sectors_per_cluster: %u\n", i.sectors_per_cluster);
    printf("clusters_per_group: %u\n", i.clusters_per_group);
    printf("bytes_per_group: %u\n", mv.vol.bytes_per_group);
    printf("total_sectors: %u\n", i.total_sectors);
    // Widened before multiplying: 8388608 sectors of 512 bytes are 4 GiB, which would wrap to 0 in
    // 32 bits.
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
    // The read result is tested first, because after a failed read the state's fields say nothing
    // about the volume.
    if (!journal_read)
        printf("journal: unreadable\n");
    else if (journal.pending)
        printf("journal: pending record for the group at byte %llu (before this mount)\n",
               (unsigned long long)journal.target);
    else
        printf("journal: %s\n", journal.erased ? "erased" : "not erased, no valid record");
    // Unmounted explicitly so that a failure here reaches the exit code, even though the report is
    // already printed.
    const fs_result u = mv.unmount();
    if (u != FS_SUCCESS)
        return report_failure(inv, "fs_unmount", u);
    return EXIT_OK;
}

// The existing file is replaced only after all options have passed, so a mistyped option does not
// cost the old image.
int cmd_mkcard(const Invocation &inv)
{
    int status = EXIT_OK;
    CardMakeParams p;
    uint64_t size, placeholders, groups, cluster_sectors, group_clusters;
    if (!inv.has("--size"))
        return usage_error(inv, "--size is required");
    // Options left out take the defaults already in p. The size limit is the byte count of
    // UINT32_MAX device sectors.
    if (!option_number(inv, "--size", 0, uint64_t(UINT32_MAX) * BLKDEV_SECTOR_SIZE, &size, &status) ||
        !option_number(inv, "--placeholders", p.placeholders, 100000, &placeholders, &status) ||
        // A file holds at most 4 GiB: 2^23 groups of the smallest size.
        !option_number(inv, "--placeholder-groups", p.groups_each, uint64_t(1) << 23, &groups, &status) ||
        !option_number(inv, "--cluster-sectors", p.sectors_per_cluster, 128, &cluster_sectors, &status) ||
        !option_number(inv, "--group-clusters", p.clusters_per_group, 0xFFFF, &group_clusters, &status))
        return status;
    p.image_size = size;
    p.placeholders = uint32_t(placeholders);
    p.groups_each = uint32_t(groups);
    p.sectors_per_cluster = uint32_t(cluster_sectors);
    p.clusters_per_group = uint32_t(group_clusters);
    p.label = inv.value("--label", p.label);
    if (p.label.size() > 11)
        return usage_error(inv, "--label takes at most 11 characters");

    // A fresh sparse file of exactly the card's size; an existing one is replaced.
    const std::string &path = inv.args[0];
    std::string why;
    if (!host_file_create(path, size, false, &why))
        return report_message(inv, why);
    const fs_result r = card_make(path, p);
    if (r != FS_SUCCESS)
        return report_failure(inv, "card_make " + path, r);
    return EXIT_OK;
}

// With --repair the volume is mounted and repaired first, so the findings and the exit code
// describe its state after the repair.
int cmd_check(const Invocation &inv)
{
    if (inv.has("--repair")) {
        MountedVolume mv;
        fs_result r = mv.mount(inv.args[0], start_sector_of(inv), 0);
        if (r != FS_SUCCESS)
            return report_failure(inv, "fs_mount " + inv.args[0], r, mv.vol.dev);
        uint32_t reclaimed = 0;
        r = fs_reclaim(&mv.vol, &reclaimed);
        // A tree that cannot be walked is not fatal here: control goes on to the unmount and the
        // check, whose findings can show what is broken.
        if (r == FS_INVALID_FS_FORMAT)
            printf("repair: nothing given back: the tree cannot be walked whole\n");
        else if (r != FS_SUCCESS)
            return report_failure(inv, "fs_reclaim", r); // the volume is unmounted on the way out
        else
            printf("repair: %u unowned group%s given back\n", reclaimed, reclaimed == 1 ? "" : "s");
        // The library must let go of the volume before check_volume opens the same path on its own
        // and reads the bytes directly.
        const fs_result u = mv.unmount();
        if (u != FS_SUCCESS)
            return report_failure(inv, "fs_unmount", u);
    }
    const CheckReport report = check_volume(inv.args[0], start_sector_of(inv));
    for (const CheckFinding &f : report.findings)
        printf("%s: %s\n", f.where.c_str(), f.what.c_str());
    // Without the geometry the counts would be mere zeros, so this message replaces the summary.
    if (!report.read)
        printf("%s: not checked, the volume's geometry cannot be read\n", inv.args[0].c_str());
    else
        printf("%zu problem%s; %u files, %u directories, %u placeholders; groups: %u in use, %u free, %u in all\n",
               report.findings.size(), report.findings.size() == 1 ? "" : "s", report.files, report.directories,
               report.placeholders, report.groups_used, report.groups_free, report.groups);
    // Both conditions are needed: an unreadable volume may have no findings, yet it must not pass
    // as sound.
    return report.findings.empty() && report.read ? EXIT_OK : EXIT_FAILED;
}
