// What the helper's fuzz target and the seed maker share: the name the
// fuzzed requests give the one image file the helper serves. The file lies
// in a folder of each process's own; the name is its descriptor's link,
// which resolves to it in every process alike, so that the seeds can name it.
#pragma once

constexpr int FUZZ_HELPER_IMAGE_FD = 199;
constexpr const char *FUZZ_HELPER_IMAGE = "/proc/self/fd/199";
