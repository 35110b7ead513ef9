/*
 * Makes the benchmarks' inputs on disk: a patterned host file, an image file sized first and
 * formatted second, and a unique folder for them; whatever a failed call has already created stays
 * there.
 */
#include "bench/bench_cards.h"

#include "support/image.h"
#include "support/preformatted_card.h"

#include <cstdio>
#include <cstdlib>
#include <unistd.h>
#include <vector>

namespace {
constexpr uint64_t MiB = 1024 * 1024;
constexpr uint64_t CARD_MARGIN = 40 * MiB; // FATs, directory and free room beside the placeholders
constexpr uint32_t SECTORS_PER_CLUSTER = 64; // 32 KiB clusters
} // namespace

bool write_host_file(const std::string &path, uint64_t bytes, uint32_t seed)
{
    const std::vector<uint8_t> content = pattern_bytes(size_t(bytes), seed);
    FILE *f = fopen(path.c_str(), "wb");
    if (!f)
        return false;
    const bool ok = fwrite(content.data(), 1, content.size(), f) == content.size();
    // fclose comes first so the file is closed even after a short write, and an error flushing the
    // last buffered bytes also counts as failure.
    return fclose(f) == 0 && ok;
}

bool make_card(const std::string &image, uint64_t firmware_bytes, uint32_t clusters_per_group)
{
    const uint64_t image_bytes = 2 * firmware_bytes + CARD_MARGIN;
    FILE *f = fopen(image.c_str(), "wb");
    if (!f)
        return false;
    fclose(f);
    if (truncate(image.c_str(), off_t(image_bytes)) != 0)
        return false;
    PreformattedCardParams p;
    p.image_size = image_bytes;
    p.sectors_per_cluster = SECTORS_PER_CLUSTER;
    p.clusters_per_group = clusters_per_group;
    const uint64_t group_bytes = uint64_t(SECTORS_PER_CLUSTER) * 512 * clusters_per_group;
    // Rounds up so a partial last group still gets room: 32 MiB in 256 KiB groups gives 128, one
    // byte more gives 129.
    p.groups_each = uint32_t((firmware_bytes + group_bytes - 1) / group_bytes);
    p.placeholders = 2;
    const fs_result r = preformatted_card_make(image, p);
    if (r != FS_SUCCESS)
        fprintf(stderr, "making the card: %s\n", fs_result_text(r));
    return r == FS_SUCCESS;
}

std::string bench_folder(const char *name)
{
    const char *base = getenv("BENCH_DIR");
    std::string folder = std::string(base && *base ? base : "/var/tmp") + "/" + name + ".XXXXXX";
    // mkdtemp overwrites the XXXXXX in place, so it needs this writable string.
    if (!mkdtemp(folder.data())) {
        perror("mkdtemp");
        return "";
    }
    return folder;
}
