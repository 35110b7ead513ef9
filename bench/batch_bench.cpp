// One firmware onto many cards: the batch install (installer/cards/install_batch.h)
// of a 32 MiB image, with its read-back, onto 1, 2, 4, 8 and 16 simulated SD
// cards (tests/support/sd_card_model.h: each card on its own clock, working
// side by side), once without a shared bus and once behind a USB 2.0 hub
// that carries 35 MB/s for all its cards. Each row runs in a child process
// of its own. Cards of 256 KiB groups;
// no settle pause. Modelled figures are the same on every machine; the
// bytes still really go through the library onto image files.
//
// Columns:
//   cards       cards in the batch
//   model_s     modelled seconds until the last card is done, no bus limit
//   x_one       model_s over the one-card row's
//   bus_s       the same behind the 35 MB/s hub
//   bus_floor_s every byte the cards moved (writes and read-backs) at 35 MB/s
//   x_floor     bus_s over bus_floor_s
//   host_reads  times the host file was opened and read (both runs)
//   host_MiB    MiB read from it, per run
//   window_MiB  the largest size of the shared window of the host file
//   peak_MiB    the process's peak resident memory during the batch (the
//               larger of the two runs; making the cards is left out)
//
// Then real image files, wall-clock seconds, no model: 4 cards installed
// one after the other (install_firmware_retrying each) beside the same 4 in
// one batch, medians of RUNS (default 3), taking turns.
//
// Last, a hung card: the same 4-card batch of real image files with one
// card's first image write blocked for HANG_S seconds (a reader that stops
// answering), beside the batch without it: when each of the other cards
// was done, and when the batch came back, once with the card given up
// after GIVE_UP_S seconds and once with a give-up time longer than the hang.
//
// Images go in a temporary folder under $BENCH_DIR, or /var/tmp.
#include "bench/bench_cards.h"
#include "installer/cards/card_watch.h"
#include "installer/cards/install_batch.h"
#include "support/environment.h"
#include "support/sd_card_model.h"

#include <atomic>
#include <mutex>
#include <thread>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

constexpr uint64_t MiB = 1024 * 1024;
constexpr uint64_t FIRMWARE_BYTES = 32 * MiB;
constexpr uint32_t CLUSTERS_PER_GROUP = 8; // 256 KiB groups
const size_t CARD_COUNTS[] = {1, 2, 4, 8, 16};

std::string card_path(const std::string &folder, size_t i) { return folder + "/card" + std::to_string(i) + ".img"; }

bool make_cards(const std::string &folder, size_t count, std::vector<DiskEntry> &disks)
{
    disks.clear();
    for (size_t i = 0; i < count; i++) {
        if (!make_card(card_path(folder, i), FIRMWARE_BYTES, CLUSTERS_PER_GROUP))
            return false;
        disks.emplace_back(card_path(folder, i), "Disk image", 0);
    }
    return true;
}

struct Run {
    double seconds = 0;
    uint64_t bus_bytes = 0;
    BatchFigures figures;
    double peak_mib = 0; // the process's peak resident memory during the batch
};

// The kernel's peak resident size (VmHWM) starts again from the current one.
void reset_peak_memory()
{
    if (FILE *f = fopen("/proc/self/clear_refs", "w")) {
        fputs("5", f);
        fclose(f);
    }
}

double peak_memory_mib()
{
    double kib = 0;
    if (FILE *f = fopen("/proc/self/status", "r")) {
        char line[256];
        while (fgets(line, sizeof line, f))
            if (sscanf(line, "VmHWM: %lf kB", &kib) == 1)
                break;
        fclose(f);
    }
    return kib / 1024;
}

// One batch on fresh cards behind the model; false when a card failed.
bool modelled_batch(const std::string &folder, const std::string &host, size_t count, double bus, Run &run)
{
    BatchRequest request;
    if (!make_cards(folder, count, request.disks))
        return false;
    request.host_path = host;
    request.pause_ms = 0;
    SdCardModel model;
    std::vector<std::string> paths;
    for (const DiskEntry &d : request.disks)
        paths.push_back(d.device_id);
    model.set_cards(count, [paths](intptr_t handle) {
        for (size_t i = 0; i < paths.size(); i++)
            if (handle_is_file(handle, paths[i]))
                return i;
        return paths.size();
    });
    model.set_bus_bytes_per_s(bus);
    BatchObserver quiet;
    reset_peak_memory();
    const std::vector<InstallResult> results = install_batch(request, quiet, &run.figures);
    run.peak_mib = peak_memory_mib();
    for (const InstallResult &r : results)
        if (r.code != FS_SUCCESS) {
            fprintf(stderr, "install: %s (%s)\n", fs_result_text(r.code), r.text.c_str());
            return false;
        }
    run.seconds = model.batch_seconds();
    for (size_t i = 0; i < count; i++) {
        const SdCardCounts c = model.card_counts(i);
        run.bus_bytes += c.bytes_written + c.bytes_read;
    }
    return true;
}

// The row of count cards, in this (child) process.
int model_row(const std::string &folder, const std::string &host, size_t count, double one_card_s)
{
    Run free_run, hub_run;
    if (!modelled_batch(folder, host, count, 0, free_run) ||
        !modelled_batch(folder, host, count, SD_USB2_HUB_BYTES_PER_S, hub_run))
        return 1;
    const double floor_s = double(hub_run.bus_bytes) / SD_USB2_HUB_BYTES_PER_S;
    printf("%5zu %9.3f %6.2f %8.3f %11.3f %7.2f %10u %9.1f %10.1f %8.1f\n", count, free_run.seconds,
           one_card_s > 0 ? free_run.seconds / one_card_s : 1.0, hub_run.seconds, floor_s, hub_run.seconds / floor_s,
           free_run.figures.host_opens + hub_run.figures.host_opens, double(free_run.figures.host_bytes_read) / MiB,
           double(std::max(free_run.figures.window_peak_bytes, hub_run.figures.window_peak_bytes)) / MiB,
           std::max(free_run.peak_mib, hub_run.peak_mib));
    fflush(stdout);
    // The one-card time for the rows after it, through the exit status's
    // channel would be too narrow: the parent reads it from a file.
    if (count == 1) {
        FILE *f = fopen((folder + "/one_card_s").c_str(), "w");
        if (!f)
            return 1;
        fprintf(f, "%.9f\n", free_run.seconds);
        fclose(f);
    }
    for (size_t i = 0; i < count; i++)
        remove(card_path(folder, i).c_str());
    return 0;
}

double read_one_card_s(const std::string &folder)
{
    double s = 0;
    if (FILE *f = fopen((folder + "/one_card_s").c_str(), "r")) {
        if (fscanf(f, "%lf", &s) != 1)
            s = 0;
        fclose(f);
    }
    return s;
}

double seconds_since(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// Wall-clock seconds of 4 real installs one after the other, and in one batch.
bool real_images(const std::string &folder, const std::string &host, int runs)
{
    std::vector<double> one_by_one, batched;
    for (int run = 0; run < runs; run++) {
        BatchRequest request;
        if (!make_cards(folder, 4, request.disks))
            return false;
        auto start = std::chrono::steady_clock::now();
        for (const DiskEntry &disk : request.disks) {
            std::string reason;
            if (install_firmware_retrying(disk, host, reason, false, 0) != FS_SUCCESS) {
                fprintf(stderr, "install: %s\n", reason.c_str());
                return false;
            }
        }
        one_by_one.push_back(seconds_since(start));
        if (!make_cards(folder, 4, request.disks))
            return false;
        request.host_path = host;
        request.pause_ms = 0;
        BatchObserver quiet;
        start = std::chrono::steady_clock::now();
        for (const InstallResult &r : install_batch(request, quiet))
            if (r.code != FS_SUCCESS)
                return false;
        batched.push_back(seconds_since(start));
    }
    printf("\n4 image files, 32 MiB each with its read-back, wall-clock medians of %d runs:\n", runs);
    printf("  one after the other  %.3f s\n  side by side         %.3f s  (%.2fx)\n", median(one_by_one),
           median(batched), median(one_by_one) / median(batched));
    for (size_t i = 0; i < 4; i++)
        remove(card_path(folder, i).c_str());
    return true;
}

// Blocks card 0's first write of image bytes for hang_s, every other
// transfer straight through.
class HangingCard : public blkdev_seam {
public:
    HangingCard(std::string victim, double hang_s)
        : blkdev_seam{do_read, do_write, do_flush}, victim_(std::move(victim)), hang_s_(hang_s)
    {
        blkdev_set_seam(this);
    }
    ~HangingCard() { blkdev_set_seam(nullptr); }

private:
    static blkdev_io do_read(blkdev_seam *, intptr_t handle, void *buf, size_t len, uint64_t pos)
    {
        return blkdev_sys_read(handle, buf, len, pos);
    }
    static blkdev_io do_write(blkdev_seam *seam, intptr_t handle, const void *buf, size_t len, uint64_t pos)
    {
        auto *self = static_cast<HangingCard *>(seam);
        if (len >= 256 * 1024 && handle_is_file(handle, self->victim_) && !self->hung_.exchange(true))
            std::this_thread::sleep_for(std::chrono::duration<double>(self->hang_s_));
        return blkdev_sys_write(handle, buf, len, pos);
    }
    static blkdev_error do_flush(blkdev_seam *, intptr_t handle) { return blkdev_sys_flush(handle); }

    std::string victim_;
    double hang_s_;
    std::atomic<bool> hung_{false};
};

// When each card was done, from the batch's start.
class FinishTimes : public BatchObserver {
public:
    explicit FinishTimes(size_t cards) : seconds(cards, 0), start_(std::chrono::steady_clock::now()) {}
    void finished(size_t card, const InstallResult &) override
    {
        std::lock_guard<std::mutex> guard(lock_);
        seconds[card] = seconds_since(start_);
    }
    std::vector<double> seconds;

private:
    std::mutex lock_;
    std::chrono::steady_clock::time_point start_;
};

bool hung_card(const std::string &folder, const std::string &host)
{
    const double hang_s = getenv("HANG_S") ? atof(getenv("HANG_S")) : 8.0;
    const double give_up_s = getenv("GIVE_UP_S") ? atof(getenv("GIVE_UP_S")) : 2.0;
    printf("\n4 image files, 32 MiB each with its read-back; card 0's first image write blocked %.1f s:\n", hang_s);
    printf("  %-34s %8s %8s %8s %8s %9s\n", "batch", "card0_s", "card1_s", "card2_s", "card3_s", "return_s");
    struct Variant {
        const char *name;
        double hang_s;
        double give_up_s;
    } variants[] = {{"no hung card", 0, 60}, {"hung, give-up after the hang", hang_s, hang_s + 60},
                    {"hung, given up", hang_s, give_up_s}};
    for (const Variant &v : variants) {
        BatchRequest request;
        if (!make_cards(folder, 4, request.disks))
            return false;
        request.host_path = host;
        request.pause_ms = 0;
        request.give_up_ms = unsigned(v.give_up_s * 1000);
        FinishTimes times(4);
        double returned = 0;
        {
            HangingCard seam(card_path(folder, 0), v.hang_s);
            const auto start = std::chrono::steady_clock::now();
            install_batch(request, times);
            returned = seconds_since(start);
            // The given-up card ends once its device answers; its files go after.
            abandoned_cards_wait(unsigned((v.hang_s + 60) * 1000));
        }
        printf("  %-34s %8.3f %8.3f %8.3f %8.3f %9.3f\n", v.name, times.seconds[0], times.seconds[1],
               times.seconds[2], times.seconds[3], returned);
        fflush(stdout);
    }
    for (size_t i = 0; i < 4; i++)
        remove(card_path(folder, i).c_str());
    return true;
}

} // namespace

int main()
{
    const std::string folder = bench_folder("holvik-batch-bench");
    if (folder.empty())
        return 1;
    const std::string host = folder + "/fw.brn";
    if (!write_host_file(host, FIRMWARE_BYTES, 32))
        return 1;
    printf("%5s %9s %6s %8s %11s %7s %10s %9s %10s %8s\n", "cards", "model_s", "x_one", "bus_s", "bus_floor_s",
           "x_floor", "host_reads", "host_MiB", "window_MiB", "peak_MiB");
    fflush(stdout);
    bool ok = true;
    for (size_t count : CARD_COUNTS) {
        const double one_card_s = read_one_card_s(folder);
        const pid_t child = fork();
        if (child == 0)
            _exit(model_row(folder, host, count, one_card_s));
        int status = 0;
        ok = child > 0 && waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0 && ok;
    }
    const char *runs = getenv("RUNS");
    ok = real_images(folder, host, runs ? std::max(1, atoi(runs)) : 3) && ok;
    ok = hung_card(folder, host) && ok;
    remove(host.c_str());
    remove((folder + "/one_card_s").c_str());
    rmdir(folder.c_str());
    return ok ? 0 : 1;
}
