// Fuzz target: the volume checker on the base image with fuzzed leading
// bytes (boot sector, FSInfo, reserved units, FATs, the first directories),
// and on mkfs.fat's plain FAT32 volumes laid over it. Whatever the bytes
// claim (sector and group sizes, chains, nesting), the checker must end in
// findings within its memory and time (run.sh gives it -rss_limit_mb and
// -timeout), read nothing outside its buffers, and count no more groups
// than the volume has.
#include "fuzz_image.h"
#include "tools/check/check_memory.h"
#include "tools/check/volume_checker.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (!fuzz_prepare_work_image(data, size, true))
        fuzz_fail("the work image cannot be written");
    const std::string &path = fuzz_work_path();
    check_memory_reset_peak();
    const CheckReport report = check_volume(path, 0);
    if (check_memory_peak() > CHECK_MEMORY_BOUND)
        fuzz_fail("the checker held more than its stated bound");
    if (!report.read && report.findings.empty())
        fuzz_fail("a volume the checker could not read gave no finding");
    if (report.read && uint64_t(report.groups_used) + report.groups_free > report.groups)
        fuzz_fail("more groups in use and free than the volume has");
    JournalState journal;
    read_journal_state(path, 0, &journal);
    return 0;
}
