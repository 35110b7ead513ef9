// tavfs install onto several cards at once: the batch of the installer,
// one progress line per card on a terminal, then one result line per card.
#include "fs/device/host_io.h"
#include "installer/cards/install_batch.h"
#include "installer/cards/card_watch.h"
#include "installer/words/translate.h"
#include "tools/tavfs/interrupt_stop.h"
#include "tools/tavfs/cli.h"

#include <chrono>
#include <cstdio>
#include <mutex>

namespace {

// One line per card on standard error, drawn only on a terminal and at
// most ten times a second unless a card's step changes, so that many fast
// cards do not flood it.
class CardLines : public BatchObserver {
public:
    // The vector gets its final size here and never grows, so a card's index stays valid for the
    // whole batch and the line count that draw_locked moves back over never changes.
    explicit CardLines(const std::vector<DiskEntry> &disks)
        : m_shown(host_console_redraws()), m_cards(disks.size())
    {
        for (size_t i = 0; i < disks.size(); i++)
            m_cards[i].device = disks[i].device_id;
    }
    // A last draw shows byte counts that bytes_written stored but left undrawn within its 100 ms.
    ~CardLines() override { draw(true); }

    void attempt_started(size_t card, int attempt) override
    {
        // A retry starts the count again from 0 but keeps the total of the attempt before, so the
        // line falls back to 0% instead of losing its size.
        change(card, [attempt](Card &c) {
            c.attempt = attempt;
            c.step = "write";
            c.done = 0;
        });
    }
    void bytes_written(size_t card, uint64_t done, uint64_t total) override
    {
        std::lock_guard<std::mutex> hold(m_lock);
        m_cards[card].done = done;
        m_cards[card].total = total;
        // m_drawn is shared by all cards, so the limit holds for the whole block of lines, not for
        // each card. A skipped draw loses nothing: the counts are stored and appear with the next
        // one.
        if (std::chrono::steady_clock::now() - m_drawn >= std::chrono::milliseconds(100))
            draw_locked();
    }
    void verifying(size_t card) override
    {
        change(card, [](Card &c) {
            c.step = "verify";
            c.done = 0;
        });
    }
    void pausing(size_t card, unsigned) override
    {
        change(card, [](Card &c) { c.step = "settle"; });
    }
    void finished(size_t card, const InstallResult &result) override
    {
        change(card, [&result](Card &c) { c.step = result.code == FS_SUCCESS ? "done" : "failed"; });
    }

private:
    struct Card {
        std::string device;
        std::string step = "wait";
        int attempt = 0;
        uint64_t done = 0, total = 0;
    };

    // Applies one step change under the lock and draws at once, past the time limit of
    // bytes_written. The callable runs with m_lock held, and std::mutex is not recursive, so it
    // must not call change or draw itself.
    template <typename Change> void change(size_t card, Change how)
    {
        std::lock_guard<std::mutex> hold(m_lock);
        how(m_cards[card]);
        draw_locked();
    }
    void draw(bool last)
    {
        std::lock_guard<std::mutex> hold(m_lock);
        draw_locked();
        if (last && m_drawn_once)
            fflush(stderr);
    }
    // The caller holds m_lock. Away from a terminal it returns before writing anything, so
    // redirected output gets no escape codes.
    void draw_locked()
    {
        if (!m_shown)
            return;
        // Back to the first card's line, then every line afresh.
        if (m_drawn_once)
            fprintf(stderr, "\x1b[%uA", unsigned(m_cards.size()));
        for (const Card &c : m_cards) {
            // The total is 0 until the first bytes_written, hence the guard against dividing by
            // zero.
            const int percent = c.total ? int(c.done * 100 / c.total) : 0;
            // Clearing each line first leaves no tail of a longer text behind. The newline parks
            // the cursor below the last card: with 3 cards it rests on the fourth line, and going
            // up 3 reaches the first.
            fprintf(stderr, "\r\x1b[2K%-24s %-6s attempt %d %3d%% %llu/%llu KiB\n", c.device.c_str(), c.step.c_str(),
                    c.attempt, percent, (unsigned long long)(c.done >> 10), (unsigned long long)(c.total >> 10));
        }
        fflush(stderr);
        m_drawn_once = true;
        m_drawn = std::chrono::steady_clock::now();
    }

    const bool m_shown;
    // Guards m_cards, m_drawn_once and m_drawn.
    std::mutex m_lock;
    std::vector<Card> m_cards;
    bool m_drawn_once = false;
    std::chrono::steady_clock::time_point m_drawn;
};

} // namespace

int install_on_cards(const Invocation &inv, const InstallOptions &options)
{
    std::vector<DiskEntry> named;
    if (inv.has("--all-cards")) {
        named = keep_mountable_disks(list_disks());
        if (named.empty())
            return report_message(inv, translate("No card was found. Insert the cards, or name their devices."));
    } else {
        // Stops one short of the end, as the last argument is the HOSTFILE.
        for (size_t i = 0; i + 1 < inv.args.size(); i++)
            named.emplace_back(inv.args[i], "", 0);
    }
    BatchRequest request;
    // Results are matched by index to request.disks, not to named, which may still hold repeats.
    if (!batch_distinct_disks(named, request.disks))
        return report_message(inv, batch_too_many_text(request.disks.size()));
    request.host_path = inv.args.back();
    request.second_image = inv.has("--second");
    request.pause_ms = options.pause_ms;
    request.give_up_ms = options.give_up_ms;
    request.stop = std::make_shared<InstallStop>();
    request.verify = !inv.has("--no-verify");

    std::vector<InstallResult> results;
    {
        // The block ends both objects before any result is printed: first the interrupt handling,
        // then the lines with their final draw, so the results start below the finished block.
        CardLines lines(request.disks);
        const InterruptStop interrupt(request.stop);
        results = install_batch(request, lines);
    }
    if (abandoned_cards_running() > 0)
        abandoned_cards_wait(ABANDONED_CARDS_GRACE_MS);
    const char *target = request.second_image ? FIRMWARE_SECOND_PATH : FIRMWARE_MAIN_PATH;
    size_t installed = 0;
    for (size_t i = 0; i < results.size(); i++) {
        const InstallResult &r = results[i];
        const char *device = request.disks[i].device_id.c_str();
        if (r.code != FS_SUCCESS) {
            printf("%s: not installed: %s (%s)%s%s%s\n", device, card_problem_text(r.problem).c_str(),
                   fs_result_text(r.code), r.text.empty() ? "" : " [", r.text.c_str(), r.text.empty() ? "" : "]");
            continue;
        }
        installed++;
        printf("%s: installed %s as %s, xxh128 %s (%s)%s\n", device, request.host_path.c_str(), target,
               r.hash.c_str(), request.verify ? "read back from the card and compared" : "not verified",
               r.in_place ? "; no spare placeholder held it: rewritten in place" : "");
    }
    // Puts the result lines out before the closing message, even when standard output is buffered
    // into a file or pipe.
    fflush(stdout);
    if (installed == results.size())
        return EXIT_OK;
    return report_message(inv, formatted(translate("%s of %s cards installed"), std::to_string(installed),
                                         std::to_string(results.size())));
}
