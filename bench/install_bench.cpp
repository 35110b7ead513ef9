// Install benchmark: makes a pre-formatted card image with 32 KiB groups and
// times install_firmware (one attempt, so no pause) of a host file onto it.
// Plain program; bench/install.sh runs it beside dd.
//
//   install_bench prepare <image> <image_bytes> <placeholder_bytes>
//       writes the card; prints group_bytes and direct_io
//   install_bench measure <image> <host_file>
//       one install; prints install_s, then data_offset and contiguous: where
//       the installed bytes lie in the image, for dd to write the same range
#include "installer/card.h"
#include "support/preformatted_card.h"

#include "direct_io.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <unistd.h>

namespace {

// 32 KiB groups: 64 sectors of 512 bytes per cluster, one cluster per group.
constexpr uint32_t BENCH_SECTORS_PER_CLUSTER = 64;
constexpr uint32_t BENCH_CLUSTERS_PER_GROUP = 1;

int usage(const char *self)
{
    fprintf(stderr,
            "usage: %s prepare <image> <image_bytes> <placeholder_bytes>\n"
            "       %s measure <image> <host_file>\n",
            self, self);
    return 2;
}

int prepare(const char *image, uint64_t image_bytes, uint64_t placeholder_bytes)
{
    FILE *f = fopen(image, "wb");
    if (!f)
        return 1;
    fclose(f);
    if (truncate(image, off_t(image_bytes)) != 0)
        return 1;
    PreformattedCardParams p;
    p.image_size = image_bytes;
    p.sectors_per_cluster = BENCH_SECTORS_PER_CLUSTER;
    p.clusters_per_group = BENCH_CLUSTERS_PER_GROUP;
    const uint32_t group = BENCH_SECTORS_PER_CLUSTER * BLKDEV_SECTOR_SIZE * BENCH_CLUSTERS_PER_GROUP;
    p.groups_each = uint32_t((placeholder_bytes + group - 1) / group);
    p.placeholders = 2;
    const fs_result r = preformatted_card_make(image, p);
    if (r != FS_SUCCESS) {
        fprintf(stderr, "making the card: %s\n", fs_result_text(r));
        return 1;
    }
    fs_volume vol;
    if (fs_mount(&vol, image, CARD_START_SECTOR, CARD_SECTOR_COUNT, WRITE_MOUNT_FLAGS) != FS_SUCCESS)
        return 1;
    printf("group_bytes %u\n", vol.bytes_per_group);
    printf("direct_io %d\n", uses_direct_io(&vol) ? 1 : 0);
    fs_unmount(&vol);
    return 0;
}

// Where the main image's groups lie in the image file.
int report_layout(const char *image)
{
    fs_volume vol;
    if (fs_mount(&vol, image, CARD_START_SECTOR, CARD_SECTOR_COUNT, STATUS_MOUNT_FLAGS) != FS_SUCCESS)
        return 1;
    fs_file file;
    int status = 1;
    if (fs_open(&vol, FIRMWARE_MAIN_PATH, FS_OPEN_READONLY, &file) == FS_SUCCESS) {
        fs_tell(&file); // loads the chain
        bool contiguous = file.groups.count > 0;
        for (uint32_t i = 1; i < file.groups.count; i++)
            contiguous = contiguous && file.groups.items[i] == file.groups.items[0] + i * BENCH_CLUSTERS_PER_GROUP;
        if (file.groups.count > 0) {
            const uint64_t offset = uint64_t(CARD_START_SECTOR) * BLKDEV_SECTOR_SIZE + vol.layout.data_pos +
                                    uint64_t(file.groups.items[0] - 2) * vol.bytes_per_cluster;
            printf("data_offset %llu\ncontiguous %d\n", static_cast<unsigned long long>(offset), contiguous ? 1 : 0);
            status = 0;
        }
        fs_close(&file);
    }
    fs_unmount(&vol);
    return status;
}

int measure(const char *image, const char *host)
{
    char reason[INSTALL_ERROR_TEXT_CAP] = {};
    const auto start = std::chrono::steady_clock::now();
    const fs_result r = install_firmware(image, host, nullptr, reason, sizeof reason);
    const auto end = std::chrono::steady_clock::now();
    if (r != FS_SUCCESS) {
        fprintf(stderr, "install: %s (%s)\n", fs_result_text(r), reason);
        return 1;
    }
    printf("install_s %.6f\n", std::chrono::duration<double>(end - start).count());
    return report_layout(image);
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 4)
        return usage(argv[0]);
    const std::string command = argv[1];
    if (command == "prepare" && argc == 5)
        return prepare(argv[2], strtoull(argv[3], nullptr, 0), strtoull(argv[4], nullptr, 0));
    if (command == "measure" && argc == 4)
        return measure(argv[2], argv[3]);
    return usage(argv[0]);
}
