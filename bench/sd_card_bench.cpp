// Install on a simulated SD card: what one install_firmware (one attempt, no
// retries, no pause) would cost on a card behind a USB reader, from the
// simulated card of tests/support/sd_card_model.h. The model charges each
// write command 1.5 ms + bytes / 19 MB/s, each read command 0.85 ms +
// bytes / 22 MB/s, each flush 5 ms, and 25 ms for a write entering a 4 MiB
// allocation unit other than the two most recently written (the first two
// units opened are free, and a stream of writes pays none). The figures are modelled, not timed, so they are
// the same on every machine and every run; the files still really go
// through the library onto an image file.
//
// For firmware of 4, 32 and 128 MiB, on pre-formatted cards with 32 KiB and
// with 256 KiB groups: two placeholders each holding the firmware (the main
// image goes through the first, the second stays spare), on an image of
// 2 x firmware + 40 MiB. Host files are a fixed pattern per size.
//
// Columns:
//   fw_MiB     firmware size
//   group_KiB  group size of the card
//   model_s    modelled seconds of the install, mount and unmount included
//   ideal_s    the firmware's bytes in 1 MiB write commands
//              (ceil(bytes / 1 MiB) x 1.5 ms + bytes / 19e6), plus, for each
//              flush the install made (the flushes column), one 512-byte
//              metadata write command and one 5 ms flush; no reads, no switches
//   ratio      model_s / ideal_s
//   writes     write commands
//   flushes    flushes made, the count the ideal uses
//   switches   allocation-unit switches (25 ms each)
//   reads      read commands
//   MiB_out    bytes written, all commands together
//   verified_s modelled seconds of the same install with its read-back
//              (tavfs install's default), on a fresh card
// All columns but verified_s are of the install without the read-back
// (tavfs install --no-verify).
//
// Images go in a temporary folder under $BENCH_DIR, or /var/tmp: the device
// is opened with direct I/O, which tmpfs refuses.
#include "bench/bench_cards.h"
#include "installer/cards/card.h"
#include "support/image.h"
#include "support/preformatted_card.h"
#include "support/sd_card_model.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

constexpr uint64_t MiB = 1024 * 1024;
constexpr uint64_t IDEAL_COMMAND_BYTES = MiB;
constexpr uint64_t IDEAL_METADATA_BYTES = 512;
constexpr uint32_t SECTORS_PER_CLUSTER = 64; // 32 KiB clusters

struct GroupSize {
    uint32_t clusters_per_group;
    uint32_t kib() const { return SECTORS_PER_CLUSTER * BLKDEV_SECTOR_SIZE * clusters_per_group / 1024; }
};
const GroupSize GROUP_SIZES[] = {{1}, {8}}; // 32 KiB and 256 KiB
const uint64_t FIRMWARE_MIB[] = {4, 32, 128};

double ideal_seconds(uint64_t bytes, uint64_t flushes)
{
    const uint64_t commands = (bytes + IDEAL_COMMAND_BYTES - 1) / IDEAL_COMMAND_BYTES;
    const double data = double(commands) * SD_WRITE_COMMAND_S + double(bytes) / SD_WRITE_BYTES_PER_S;
    const double per_flush = SD_WRITE_COMMAND_S + double(IDEAL_METADATA_BYTES) / SD_WRITE_BYTES_PER_S + SD_FLUSH_S;
    return data + double(flushes) * per_flush;
}

// One install with the simulated card in place; prints its row. The card
// is installed only around install_firmware: making the card is not counted.
bool install_row(const std::string &image, const std::string &host, uint64_t mib, const GroupSize &g)
{
    const uint64_t bytes = mib * MiB;
    if (!write_host_file(host, bytes, uint32_t(mib)) || !make_card(image, bytes, g.clusters_per_group)) {
        fprintf(stderr, "preparing %llu MiB on %u KiB groups failed\n", static_cast<unsigned long long>(mib),
                g.kib());
        return false;
    }
    // Without the read-back, the install the ideal describes; then with it,
    // on a fresh card again.
    SdCardCounts c, verified;
    for (const bool verify : {false, true}) {
        if (verify && !make_card(image, bytes, g.clusters_per_group))
            return false;
        SdCardModel card;
        char reason[INSTALL_ERROR_TEXT_CAP] = {};
        InstallCheck check;
        check.verify = verify;
        const fs_result r =
            install_firmware(image.c_str(), host.c_str(), nullptr, reason, sizeof reason, {}, nullptr, &check);
        (verify ? verified : c) = card.counts();
        if (r != FS_SUCCESS) {
            fprintf(stderr, "install: %s (%s)\n", fs_result_text(r), reason);
            return false;
        }
    }
    const double ideal = ideal_seconds(bytes, c.flushes);
    printf("%6llu %9u %10.3f %9.3f %7.2f %8llu %8llu %9llu %8llu %8.2f %10.3f\n", static_cast<unsigned long long>(mib),
           g.kib(), c.seconds, ideal, c.seconds / ideal, static_cast<unsigned long long>(c.write_commands),
           static_cast<unsigned long long>(c.flushes), static_cast<unsigned long long>(c.unit_switches),
           static_cast<unsigned long long>(c.read_commands), double(c.bytes_written) / double(MiB),
           verified.seconds);
    fflush(stdout);
    return true;
}

// Each row on a fresh card and host file, removed afterwards.
bool measure(const std::string &folder, uint64_t mib, const GroupSize &g)
{
    const std::string image = folder + "/card.img";
    const std::string host = folder + "/fw.brn";
    const bool ok = install_row(image, host, mib, g);
    remove(image.c_str());
    remove(host.c_str());
    return ok;
}

} // namespace

int main()
{
    const std::string folder = bench_folder("holvik-sd-card-bench");
    if (folder.empty())
        return 1;
    printf("%6s %9s %10s %9s %7s %8s %8s %9s %8s %8s %10s\n", "fw_MiB", "group_KiB", "model_s", "ideal_s", "ratio",
           "writes", "flushes", "switches", "reads", "MiB_out", "verified_s");
    bool ok = true;
    for (uint64_t mib : FIRMWARE_MIB)
        for (const GroupSize &g : GROUP_SIZES)
            ok = measure(folder, mib, g) && ok;
    rmdir(folder.c_str());
    return ok ? 0 : 1;
}
