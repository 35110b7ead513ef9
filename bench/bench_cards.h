// Host files and pre-formatted cards for the benchmarks, on image files.
#pragma once
#include <cstdint>
#include <string>

// A host file of bytes bytes in a fixed pattern per seed.
bool write_host_file(const std::string &path, uint64_t bytes, uint32_t seed);
// A sparse card image of 2 x firmware_bytes + 40 MiB, 32 KiB clusters,
// groups of clusters_per_group clusters, and two placeholders each holding
// firmware_bytes.
bool make_card(const std::string &image, uint64_t firmware_bytes, uint32_t clusters_per_group);
// A fresh folder under $BENCH_DIR, or /var/tmp (the device is opened with
// direct I/O, which tmpfs refuses); empty when none could be made.
std::string bench_folder(const char *name);
