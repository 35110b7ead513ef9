// The helper's batch: one image, received once, onto several cards side by
// side (installer/cards/install_batch.h), each card checked on its own and
// answered under its job.
#include "installer/helper/helper_session.h"

#include <functional>
#include <mutex>
#include <vector>

namespace {

// One card's steps and result as lines tagged with its job; the batch's
// index of an accepted card leads to its job.
class CardLines : public BatchObserver {
public:
    CardLines(std::vector<size_t> jobs, std::function<void(const HelperMessage &)> send)
        : jobs_(std::move(jobs)), send_(std::move(send))
    {
    }

    void attempt_started(size_t card, int attempt) override
    {
        HelperMessage m = line(card, HelperAnswer::ATTEMPT);
        m.attempt = attempt;
        send_(m);
    }
    void bytes_written(size_t card, uint64_t done, uint64_t total) override
    {
        HelperMessage m = line(card, HelperAnswer::PROGRESS);
        m.done = done;
        m.total = total;
        send_(m);
    }
    void verifying(size_t card) override { send_(line(card, HelperAnswer::VERIFYING)); }
    void pausing(size_t card, unsigned pause_ms) override
    {
        HelperMessage m = line(card, HelperAnswer::PAUSE);
        m.pause_ms = pause_ms;
        send_(m);
    }
    void finished(size_t card, const InstallResult &result) override
    {
        {
            std::lock_guard<std::mutex> hold(lock_);
            ended_[card] = true;
        }
        HelperMessage m = helper_result_line(result);
        m.for_card = true;
        m.card = jobs_[card];
        send_(m);
    }
    // Every card not ended so far ends with result.
    void end_rest(const InstallResult &result)
    {
        for (size_t card = 0; card < jobs_.size(); card++) {
            std::unique_lock<std::mutex> hold(lock_);
            const bool ended = ended_[card];
            hold.unlock();
            if (!ended)
                finished(card, result);
        }
    }

private:
    HelperMessage line(size_t card, HelperAnswer kind) const
    {
        HelperMessage m;
        m.kind = kind;
        m.for_card = true;
        m.card = jobs_[card];
        return m;
    }

    std::vector<size_t> jobs_;
    std::function<void(const HelperMessage &)> send_;
    std::mutex lock_; // the cards end on threads of their own
    std::vector<bool> ended_ = std::vector<bool>(jobs_.size(), false);
};

} // namespace

bool HelperSession::batch(const HelperRequest &request)
{
    // Every card line is read and checked before the image; a card's
    // refusal is told once the image is in, like every other answer.
    std::vector<HelperTarget> targets(request.cards);
    std::vector<std::string> refusals(request.cards);
    std::vector<size_t> accepted;
    std::string line, device;
    for (size_t job = 0; job < request.cards; job++) {
        switch (helper_read_line(in_, line)) {
        case HelperLineRead::END:
            refuse(HELPER_CARD_LINES_ENDED);
            return false;
        case HelperLineRead::TOO_LONG:
            refusals[job] = "card line longer than " + std::to_string(HELPER_LINE_MAX) + " bytes";
            continue;
        case HelperLineRead::LINE:
            break;
        }
        if (!helper_parse_batch_card(line, device, refusals[job]) ||
            !find_install_target(device, targets[job], refusals[job]))
            continue;
        // Two writers on one card would wreck it: a card named again, by
        // any name, is refused and the first naming goes on.
        for (size_t earlier : accepted)
            if (targets[earlier].identity == targets[job].identity) {
                refusals[job] = "the batch names this card already, as card " + std::to_string(earlier);
                targets[job] = HelperTarget();
                break;
            }
        if (refusals[job].empty())
            accepted.push_back(job);
    }

    HelperReceivedImage image;
    bool image_changed = false;
    if (accepted.empty()) {
        if (!drop_image(request.length)) {
            refuse(stream_end_reason(request.length));
            return false;
        }
    } else {
        const Receipt receipt = receive_image(request, image);
        if (receipt == Receipt::STREAM_ENDED || receipt == Receipt::REFUSED)
            return receipt == Receipt::REFUSED;
        image_changed = receipt == Receipt::CHANGED;
    }

    HelperMessage refusal;
    refusal.kind = HelperAnswer::REFUSED;
    refusal.for_card = true;
    for (size_t job = 0; job < request.cards; job++)
        if (!refusals[job].empty()) {
            refusal.card = job;
            refusal.text = refusals[job];
            send(refusal);
        }
    if (image_changed) {
        // Not the image announced: no card gets it, each is told so.
        HelperMessage changed = helper_result_line(helper_image_changed());
        changed.for_card = true;
        for (size_t job : accepted) {
            changed.card = job;
            send(changed);
        }
    } else if (!accepted.empty()) {
        install_accepted(request, targets, accepted, image.path);
    }
    HelperMessage end;
    end.kind = HelperAnswer::END;
    send(end);
    return true;
}

void HelperSession::install_accepted(const HelperRequest &request, const std::vector<HelperTarget> &targets,
                                     const std::vector<size_t> &accepted, const std::string &image_path)
{
    // Each card is checked again right before the installer opens it, as
    // an install's device is; one fresh listing serves every disk.
    std::vector<DiskEntry> fresh;
    for (size_t job : accepted)
        if (targets[job].image.path().empty()) {
            fresh = policy_.card_disks();
            break;
        }
    BatchRequest cards;
    std::vector<size_t> kept;
    for (size_t job : accepted) {
        std::string why;
        if (!unchanged(targets[job], &fresh, why)) {
            HelperMessage m = helper_result_line(helper_device_changed(why));
            m.for_card = true;
            m.card = job;
            send(m);
            continue;
        }
        kept.push_back(job);
        cards.disks.push_back(targets[job].disk);
    }
    if (kept.empty())
        return;
    cards.host_path = image_path;
    cards.second_image = request.second_image;
    cards.pause_ms = policy_.pause_ms;
    cards.stop = std::make_shared<InstallStop>();
    cards.give_up_ms = request.give_up_ms;
    CardLines lines(kept, [this](const HelperMessage &m) { send(m); });
    const bool ran = run_watching(
        [&] {
            if (!helper_installer_ran([&] { policy_.installs->install_many(cards, lines); }))
                lines.end_rest(helper_no_thread());
        },
        *cards.stop);
    if (!ran)
        lines.end_rest(helper_no_thread());
}
