// The card operations of the installer, as the window runs them: the disk
// listing with its trial mount, a disk's status, install and uninstall, all
// at start sector 2048 with the installer's own mount flags.
#include "installer/cards/card.h"
#include "installer/cards/card_row.h"
#include "tools/tavfs/cli.h"
#include "installer/cards/card_watch.h"
#include "tools/tavfs/interrupt_stop.h"

#include <algorithm>
#include <filesystem>

#include <cstdio>

namespace {

// What a drive whose first sector reads zero will get back.
const char *first_sector_text(fs_first_sector state)
{
    switch (state) {
    case FS_FIRST_SECTOR_SAVED:
        return "missing, the card's copy is put back at the next write";
    case FS_FIRST_SECTOR_FACTORY:
        return "missing, a factory partition table is written at the next write";
    case FS_FIRST_SECTOR_LOST:
        return "missing";
    default:
        return "present";
    }
}

} // namespace

int cmd_disks(const Invocation &inv)
{
    const std::vector<DiskEntry> disks = keep_mountable_disks(list_disks(inv.args));
    // The path to give the other commands, the firmware files on the card
    // ("?" when it cannot be read), then the window's row.
    printf("%-24s %-8s %s\n", "DEVICE", "FIRMWARE", "CARD");
    for (const DiskEntry &d : disks) {
        const DiskStatus s = get_disk_status(d.device_id);
        printf("%-24s %-8s %s\n", d.device_id.c_str(), s.valid ? std::to_string(s.fw_count).c_str() : "?",
               card_row_text(d, s, disks).c_str());
    }
    return EXIT_OK;
}

int cmd_status(const Invocation &inv)
{
    const std::string &device = inv.args[0];
    // The status mount first, for the result code that DiskStatus does not keep.
    fs_volume vol;
    const fs_result r = fs_mount(&vol, device.c_str(), CARD_START_SECTOR, CARD_SECTOR_COUNT, STATUS_MOUNT_FLAGS);
    if (r != FS_SUCCESS)
        return report_failure(inv, "fs_mount " + device, r, vol.dev);
    fs_unmount(&vol); // read-only: nothing to write back
    const DiskStatus s = get_disk_status(device);
    printf("device: %s\n", s.device.c_str());
    printf("label: %s\n", s.label.c_str());
    printf("size_mib: %u\n", s.size_mib);
    printf("volumes: %s\n", s.volumes.c_str());
    printf("firmware_files: %d\n", s.fw_count);
    // The largest image an install can put on the card now.
    printf("firmware_space: %s\n", size_text(s.fw_space).c_str());
    if (s.fw_empty != 0)
        printf("empty_firmware_files: %d\n", s.fw_empty);
    if (s.first_sector != FS_FIRST_SECTOR_PRESENT)
        printf("partition_table: %s\n", first_sector_text(s.first_sector));
    if (!s.valid)
        return report_message(inv, "get_disk_status " + device + ": " +
                                       card_problem_text({CardProblemKind::NOT_A_CARD, 0, 0}));
    return EXIT_OK;
}

int cmd_install(const Invocation &inv)
{
    int status = EXIT_OK;
    uint64_t pause_ms, give_up_s;
    if (!option_number(inv, "--pause-ms", INSTALL_PAUSE_MS, 600000, &pause_ms, &status) ||
        !option_number(inv, "--give-up", INSTALL_GIVE_UP_MS / 1000, 3600, &give_up_s, &status))
        return status;
    if (give_up_s == 0)
        return usage_error(inv, "--give-up takes 1 to 3600 seconds");
    InstallOptions options;
    options.pause_ms = unsigned(pause_ms);
    options.give_up_ms = unsigned(give_up_s * 1000);
    if (inv.has("--all-cards") ? inv.args.size() != 1 : inv.args.size() < 2)
        return usage_error(inv, inv.has("--all-cards") ? "with --all-cards give only HOSTFILE"
                                                       : "give at least one DEVICE and the HOSTFILE");
    // Several cards go side by side; one card (named once or more) as always.
    const std::vector<std::string> devices(inv.args.begin(), inv.args.end() - 1);
    if (inv.has("--all-cards") || std::count(devices.begin(), devices.end(), devices[0]) != long(devices.size()))
        return install_on_cards(inv, options);
    DiskEntry disk;
    disk.device_id = inv.args[0];
    const std::string &host = inv.args.back();
    std::string error_text;
    const bool second = inv.has("--second");
    std::error_code unknown;
    const uintmax_t host_size = std::filesystem::file_size(std::filesystem::u8path(host), unknown);
    ProgressBar bar("install", unknown ? 0 : uint64_t(host_size));
    bool in_place = false;
    InstallCheck check;
    check.verify = !inv.has("--no-verify");
    check.verifying = [&bar]() { bar.phase("verify"); };
    check.give_up_ms = options.give_up_ms;
    check.stop = std::make_shared<InstallStop>();
    fs_result r;
    {
        const InterruptStop interrupt(check.stop);
        r = install_firmware_retrying(disk, host, error_text, second, options.pause_ms,
                                      [&bar](uint64_t done, uint64_t) { bar.update(done); }, &in_place, &check);
    }
    if (check.problem.kind == CardProblemKind::CARD_NOT_ANSWERING)
        abandoned_cards_wait(ABANDONED_CARDS_GRACE_MS);
    const char *target = second ? FIRMWARE_SECOND_PATH : FIRMWARE_MAIN_PATH;
    // Said whatever the outcome: a cut during such an install can leave the
    // card without a whole image.
    if (in_place)
        printf("no spare placeholder holds the image: %s was rewritten in place\n", target);
    if (r != FS_SUCCESS)
        return report_failure(inv, "install_firmware " + host + (error_text.empty() ? "" : " (" + error_text + ")"),
                              r, check.problem);
    printf("installed %s as %s\n", host.c_str(), target);
    printf("xxh128: %s (%s)\n", check.hash.c_str(), check.verify ? "read back from the card and compared" : "not verified");
    return EXIT_OK;
}

int cmd_uninstall(const Invocation &inv)
{
    const fs_result r = uninstall_firmware(inv.args[0].c_str());
    if (r != FS_SUCCESS)
        return report_failure(inv, "uninstall_firmware " + inv.args[0], r);
    return EXIT_OK;
}
