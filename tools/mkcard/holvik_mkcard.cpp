// holvik-mkcard IMAGE [SIZE_MIB] [FIRMWARE]: writes a pre-formatted card into
// a new image file (label, "SYSTEM" with placeholders, as cards come from
// the factory) and, when asked, a demo firmware file to install onto it.
#include "support/preformatted_card.h"

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <unistd.h>

namespace {

constexpr uint64_t MIB = 1024 * 1024;
constexpr size_t DEMO_FIRMWARE_BYTES = 4096; // fits a placeholder of any card

bool make_image_file(const char *path, uint64_t size)
{
    const int fd = open(path, O_CREAT | O_RDWR | O_EXCL, 0644);
    if (fd < 0)
        return false;
    const bool sized = ftruncate(fd, off_t(size)) == 0;
    return close(fd) == 0 && sized;
}

bool make_demo_firmware(const char *path)
{
    FILE *f = fopen(path, "wb");
    if (!f)
        return false;
    bool written = true;
    for (size_t i = 0; i < DEMO_FIRMWARE_BYTES && written; i++)
        written = fputc(int((i * 7 + 3) & 0xFF), f) != EOF;
    return fclose(f) == 0 && written;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 2 || argc > 4) {
        fprintf(stderr, "usage: %s IMAGE [SIZE_MIB] [FIRMWARE]\n", argv[0]);
        return 2;
    }
    PreformattedCardParams params;
    params.label = "DEMOCARD";
    if (argc >= 3)
        params.image_size = strtoull(argv[2], nullptr, 10) * MIB;
    // Clusters and placeholders by the card's size, as tavfs mkcard makes it.
    params.sectors_per_cluster = 0;
    params.groups_each = 0;
    fs_volume_info planned;
    uint32_t clusters = 0;
    const fs_result chosen = card_choose_geometry(&params, &planned, &clusters);
    if (chosen != FS_SUCCESS) {
        fprintf(stderr, "%s: no card of that size can be made: %s\n", argv[0], fs_result_text(chosen));
        return 1;
    }
    if (!make_image_file(argv[1], params.image_size)) {
        fprintf(stderr, "%s: cannot create %s (it must not exist yet)\n", argv[0], argv[1]);
        return 1;
    }
    const fs_result made = preformatted_card_make(argv[1], params);
    if (made != FS_SUCCESS) {
        fprintf(stderr, "%s: making the card failed: %s\n", argv[0], fs_result_text(made));
        unlink(argv[1]);
        return 1;
    }
    if (argc == 4 && !make_demo_firmware(argv[3])) {
        fprintf(stderr, "%s: cannot write %s\n", argv[0], argv[3]);
        return 1;
    }
    return 0;
}
