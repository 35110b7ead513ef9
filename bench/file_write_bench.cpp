// Throughput of writing and reading one file as the installer does: a file
// whose 2048 groups already exist on the card, opened with mode 2 (create or
// truncate) on a volume mounted with the installer's write flags, written in
// 1024-byte pieces and closed, then read back in 1024-byte pieces after a
// fresh mount.
//
// Usage:
//   file_write_bench prepare IMAGE SECTORS_PER_CLUSTER CLUSTERS_PER_GROUP
//     makes the card and the file (written once) and prints its layout;
//   file_write_bench measure IMAGE ENTRY_CLUSTER ENTRY_OFFSET
//     one timed rewrite and one timed read-back of that file.
// Prints one "key value" per line, for bench/file_write.sh, which runs dd
// over the same bytes of the same image between the measurements.
#include "fs/files/file.h"
#include "fs/fs.h"
#include "support/root_entry.h"

#include "direct_io.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

constexpr uint32_t INSTALLER_WRITE_FLAGS = 4050; // 0xFD2
constexpr uint32_t FILE_GROUPS = 2048;           // the most a handle allows
constexpr uint32_t PIECE = 1024;                 // the installer's copy buffer
constexpr uint8_t ATTR_ARCHIVE_BIT = 0x20;

double now_s()
{
    using clock = std::chrono::steady_clock;
    return std::chrono::duration<double>(clock::now().time_since_epoch()).count();
}

bool fail(const char *what, int code)
{
    fprintf(stderr, "%s: %s (%d)\n", what, fs_result_text(code), code);
    return false;
}

struct Prepared {
    RootEntry entry;
    uint64_t data_offset = 0; // image byte of the file's first group
    uint32_t group = 0;
    bool direct = false;
};

// A fresh card holding a file whose groups are allocated, consecutive on the
// medium, and written once.
bool prepare(const char *image, uint32_t spc, uint32_t cpg, const std::vector<uint8_t> &data, Prepared *p)
{
    fs_volume_info params{};
    params.sectors_per_cluster = spc;
    params.clusters_per_group = cpg;
    const uint64_t group = uint64_t(spc) * 512 * cpg;
    const uint64_t size = (FILE_GROUPS + 64) * group + 4 * 1024 * 1024;
    int fd = open(image, O_RDWR | O_CREAT | O_TRUNC, 0644);
    if (fd < 0 || ftruncate(fd, off_t(size)) != 0) {
        perror(image);
        return false;
    }
    close(fd);
    fs_result r = fs_format(image, 0, BLKDEV_ALL_SECTORS, &params, 0);
    if (r != FS_SUCCESS)
        return fail("format", r);

    fs_volume vol;
    if ((r = fs_mount(&vol, image, 0, BLKDEV_ALL_SECTORS, 0)) != FS_SUCCESS)
        return fail("mount", r);
    r = root_entry_make(&vol, "KT4410.brn", ATTR_ARCHIVE_BIT, FILE_GROUPS, 0, &p->entry);
    fs_file f;
    if (r == FS_SUCCESS)
        r = file_open_entry(&f, &vol, p->entry.cluster, p->entry.offset, FS_OPEN_CREATE);
    if (r == FS_SUCCESS) {
        for (size_t at = 0; r == FS_SUCCESS && at < data.size(); at += PIECE)
            r = fs_write(&f, data.data() + at, PIECE);
        // The groups follow each other on the medium, so dd can cover them as one range.
        for (uint32_t i = 1; r == FS_SUCCESS && i < f.groups.count; i++)
            if (f.groups.items[i] != f.groups.items[0] + i * cpg)
                r = FS_INTERNAL;
        fs_result c = fs_close(&f);
        if (r == FS_SUCCESS)
            r = c;
    }
    p->group = vol.bytes_per_group;
    p->data_offset = vol.layout.data_pos + uint64_t(p->entry.first_cluster - 2) * vol.bytes_per_cluster;
    p->direct = uses_direct_io(&vol);
    fs_result u = fs_unmount(&vol);
    if (r != FS_SUCCESS)
        return fail("writing the file once", r);
    if (u != FS_SUCCESS)
        return fail("unmount", u);
    return true;
}

// Open (mode 2) to close, in 1024-byte writes. Mount and unmount are timed apart.
bool timed_write(const char *image, const Prepared &p, const std::vector<uint8_t> &data, double *seconds,
                 double *mount_seconds)
{
    fs_volume vol;
    double t0 = now_s();
    fs_result r = fs_mount(&vol, image, 0, BLKDEV_ALL_SECTORS, INSTALLER_WRITE_FLAGS);
    if (r != FS_SUCCESS)
        return fail("mount 4050", r);
    double t1 = now_s();
    fs_file f;
    r = file_open_entry(&f, &vol, p.entry.cluster, p.entry.offset, FS_OPEN_CREATE);
    for (size_t at = 0; r == FS_SUCCESS && at < data.size(); at += PIECE)
        r = fs_write(&f, data.data() + at, PIECE);
    fs_result c = fs_close(&f);
    double t2 = now_s();
    fs_result u = fs_unmount(&vol);
    double t3 = now_s();
    if (r != FS_SUCCESS || c != FS_SUCCESS || u != FS_SUCCESS)
        return fail("timed write", r != FS_SUCCESS ? r : c != FS_SUCCESS ? c : u);
    *seconds = t2 - t1;
    *mount_seconds = (t1 - t0) + (t3 - t2);
    return true;
}

// A fresh mount (nothing cached), open to close, in 1024-byte reads.
bool timed_read(const char *image, const Prepared &p, const std::vector<uint8_t> &data, double *seconds)
{
    fs_volume vol;
    fs_result r = fs_mount(&vol, image, 0, BLKDEV_ALL_SECTORS, INSTALLER_WRITE_FLAGS);
    if (r != FS_SUCCESS)
        return fail("mount 4050", r);
    std::vector<uint8_t> back(data.size());
    double t0 = now_s();
    fs_file f;
    r = file_open_entry(&f, &vol, p.entry.cluster, p.entry.offset, 0);
    size_t at = 0;
    while (r == FS_SUCCESS && at < back.size()) {
        uint32_t got = 0;
        r = fs_read(&f, back.data() + at, PIECE, &got);
        at += got;
    }
    fs_result c = fs_close(&f);
    double t1 = now_s();
    fs_result u = fs_unmount(&vol);
    if (r != FS_SUCCESS || c != FS_SUCCESS || u != FS_SUCCESS)
        return fail("timed read", r != FS_SUCCESS ? r : c != FS_SUCCESS ? c : u);
    if (back != data) {
        fprintf(stderr, "read back differs from what was written\n");
        return false;
    }
    *seconds = t1 - t0;
    return true;
}

// The bytes each rewrite writes; the first write differs, so a rewrite that
// did not happen shows in the read-back.
std::vector<uint8_t> pattern(size_t bytes, uint32_t seed)
{
    std::vector<uint8_t> data(bytes);
    for (size_t i = 0; i < bytes; i++)
        data[i] = uint8_t((i >> 10) ^ (i * 13) ^ seed);
    return data;
}

int usage(const char *self)
{
    fprintf(stderr,
            "usage: %s prepare IMAGE SECTORS_PER_CLUSTER CLUSTERS_PER_GROUP\n"
            "       %s measure IMAGE ENTRY_CLUSTER ENTRY_OFFSET\n",
            self, self);
    return 2;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 6 && argc != 5)
        return usage(argv[0]);
    const std::string command = argv[1];
    const char *image = argv[2];
    const uint32_t a = uint32_t(strtoul(argv[3], nullptr, 0));
    const uint32_t b = uint32_t(strtoul(argv[4], nullptr, 0));

    if (command == "prepare" && argc == 5) {
        const size_t bytes = size_t(FILE_GROUPS) * a * 512 * b;
        Prepared p;
        if (!prepare(image, a, b, pattern(bytes, 0x11), &p))
            return 1;
        printf("group_bytes %u\n", p.group);
        printf("file_bytes %zu\n", bytes);
        printf("data_offset %llu\n", static_cast<unsigned long long>(p.data_offset));
        printf("direct_io %d\n", p.direct ? 1 : 0);
        printf("entry %u %u\n", p.entry.cluster, p.entry.offset);
        return 0;
    }
    if (command == "measure" && argc == 5) {
        Prepared p;
        p.entry.cluster = a;
        p.entry.offset = b;
        // The file's size comes from the card: the group size of its volume.
        fs_volume vol;
        fs_result r = fs_mount(&vol, image, 0, BLKDEV_ALL_SECTORS, INSTALLER_WRITE_FLAGS);
        if (r != FS_SUCCESS) {
            fail("mount", r);
            return 1;
        }
        const size_t bytes = size_t(FILE_GROUPS) * vol.bytes_per_group;
        fs_unmount(&vol);
        const std::vector<uint8_t> data = pattern(bytes, 0x5A);
        double w = 0, m = 0, rd = 0;
        if (!timed_write(image, p, data, &w, &m) || !timed_read(image, p, data, &rd))
            return 1;
        printf("write_s %.6f write_MBps %.1f mount_unmount_s %.6f\n", w, bytes / w / 1e6, m);
        printf("read_s %.6f read_MBps %.1f\n", rd, bytes / rd / 1e6);
        return 0;
    }
    return usage(argv[0]);
}
