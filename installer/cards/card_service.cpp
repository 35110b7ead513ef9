/*
 * Runs card operations in this process or passes them to another service, chosen by device, and
 * installs one firmware onto several cards at once. A batch enters through install_many: the base
 * class gives each card its own thread, the local service hands the batch to install_batch, and
 * the split service cuts it in two, runs both parts and puts the results back in the request's
 * order. A card is known by its index, which ties together its disk, result slot and observer
 * calls. Threads started here borrow the caller's request and observer, so they are joined before
 * the results are returned.
 */
#include "installer/cards/card_service.h"
#include "installer/cards/install_batch.h"

#include <new>
#include <system_error>
#include <thread>

namespace {

// One card's steps told to the batch's observer under the card's index.
class CardStepsOfBatch : public InstallObserver {
public:
    CardStepsOfBatch(BatchObserver &batch, size_t card) : m_batch(batch), m_card(card) {}
    void attempt_started(int attempt) override { m_batch.attempt_started(m_card, attempt); }
    void bytes_written(uint64_t done, uint64_t total) override { m_batch.bytes_written(m_card, done, total); }
    void verifying() override { m_batch.verifying(m_card); }
    void pausing(unsigned pause_ms) override { m_batch.pausing(m_card, pause_ms); }

private:
    BatchObserver &m_batch;
    size_t m_card;
};

// A card whose thread could not be started: the system is out of threads
// or memory, which waiting may change.
InstallResult no_thread_for_card()
{
    return install_failed(InstallFailure::CARD, FS_NOMEM, "A thread for the card could not be started.",
                          {CardProblemKind::OUT_OF_MEMORY, 0, 0});
}

} // namespace

std::thread plain_thread_start(std::function<void()> work)
{
    return std::thread(std::move(work));
}

bool start_thread_guarded(std::thread &thread, std::function<void()> work, ThreadStart start)
{
    try {
        // The assignment happens only once start has returned, so after an exception thread is
        // still what the caller passed in. It must not be joinable on entry: assigning over a
        // running thread ends the process.
        thread = start(std::move(work));
        return true;
    } catch (const std::system_error &) {
    } catch (const std::bad_alloc &) {
    }
    return false;
}

std::vector<InstallResult> CardService::install_many(const BatchRequest &request, BatchObserver &observer)
{
    // Sized once, before a thread runs: each card's thread writes its own element, and as the
    // vector is never resized no lock is needed.
    std::vector<InstallResult> results(request.disks.size());
    // One slot per card before any starts: a thread that cannot start fails
    // its card alone, and every thread started is joined below.
    std::vector<std::thread> cards(request.disks.size());
    for (size_t card = 0; card < request.disks.size(); card++) {
        // card is captured by value because the loop goes on counting while the thread runs; the
        // rest is captured by reference and stays alive until the joins below.
        const auto one_card = [this, &request, &observer, &results, card] {
            InstallRequest one;
            one.disk = request.disks[card];
            one.host_path = request.host_path;
            one.second_image = request.second_image;
            one.pause_ms = request.pause_ms;
            one.verify = request.verify;
            one.stop = request.stop;
            one.give_up_ms = request.give_up_ms;
            CardStepsOfBatch steps(observer, card);
            results[card] = install(one, steps);
            observer.finished(card, results[card]);
        };
        if (!start_thread_guarded(cards[card], one_card, start_card_thread)) {
            results[card] = no_thread_for_card();
            observer.finished(card, results[card]);
        }
    }
    // A slot whose start failed is not joinable and is skipped. Leaving a started one unjoined
    // would end the process when the vector is destroyed.
    for (std::thread &card : cards)
        if (card.joinable())
            card.join();
    return results;
}

namespace {

class LocalCardService : public CardService {
public:
    explicit LocalCardService(DiskRightsCheck needs_rights = nullptr) : m_needs_rights(needs_rights) {}

    DiskListing list(const std::vector<std::string> &images) override
    {
        DiskListing listing;
        // Asked of the machine's disks only: the images are the user's own files.
        std::vector<DiskEntry> disks = list_disks();
        // Without a check, rights_missing stays false. The test comes before keep_mountable_disks
        // narrows the list, so a disk that cannot be opened counts even if it is then dropped.
        if (m_needs_rights)
            for (const DiskEntry &disk : disks)
                if (m_needs_rights(disk.device_id))
                    listing.rights_missing = true;
        for (const std::string &image : images)
            disks.push_back(image_disk_entry(image));
        listing.disks = keep_mountable_disks(disks);
        return listing;
    }
    DiskStatus status(const std::string &device) override { return get_disk_status(device); }
    InstallResult install(const InstallRequest &request, InstallObserver &observer) override
    {
        // Carries options in and outcomes out: the stop, the time limit and the callbacks are set
        // before the call, and failure, problem and hash are read after it. The reason text and
        // in_place are written straight into the result.
        InstallCheck check;
        check.verify = request.verify;
        check.stop = request.stop;
        check.give_up_ms = request.give_up_ms;
        check.attempt = [&observer](int attempt) { observer.attempt_started(attempt); };
        check.verifying = [&observer]() { observer.verifying(); };
        check.pausing = [&observer](unsigned pause_ms) { observer.pausing(pause_ms); };
        const InstallProgress progress = [&observer](uint64_t done, uint64_t total) {
            observer.bytes_written(done, total);
        };
        InstallResult result;
        result.code = install_firmware_retrying(request.disk, request.host_path, result.text, request.second_image,
                                                request.pause_ms, progress, &result.in_place, &check);
        result.failure = check.failure;
        result.problem = check.problem;
        result.hash = check.hash;
        return result;
    }
    std::vector<InstallResult> install_many(const BatchRequest &request, BatchObserver &observer) override
    {
        return install_batch(request, observer);
    }
    fs_result uninstall(const std::string &device) override { return uninstall_firmware(device.c_str()); }

private:
    DiskRightsCheck m_needs_rights;
};

// The cards of a batch that one service does, told under their indexes in
// the whole batch.
class BatchPart : public BatchObserver {
public:
    // The options are copied, but not the disks, which add brings in one by one. whole and
    // observer are kept by reference and must outlive this object.
    BatchPart(const BatchRequest &whole, BatchObserver &observer) : m_whole(whole), m_observer(observer)
    {
        m_request.host_path = whole.host_path;
        m_request.second_image = whole.second_image;
        m_request.pause_ms = whole.pause_ms;
        m_request.verify = whole.verify;
        m_request.stop = whole.stop;
        m_request.give_up_ms = whole.give_up_ms;
    }
    // Both lists grow together, so position i of this part is card m_cards[i] of the whole batch.
    // If the whole is disk, image, disk, the disks' part holds {0, 2}, and its card 1 is reported
    // as card 2.
    void add(size_t card)
    {
        m_cards.push_back(card);
        m_request.disks.push_back(m_whole.disks[card]);
    }
    bool empty() const { return m_cards.empty(); }
    void run(CardService &service)
    {
        if (!m_cards.empty())
            m_results = service.install_many(m_request, *this);
    }
    void collect(std::vector<InstallResult> &results) const
    {
        for (size_t i = 0; i < m_cards.size() && i < m_results.size(); i++)
            results[m_cards[i]] = m_results[i];
    }

    // m_cards is filled before run and only read from then on, so these calls may come from
    // several threads at once without a lock.
    void attempt_started(size_t card, int attempt) override { m_observer.attempt_started(m_cards[card], attempt); }
    void bytes_written(size_t card, uint64_t done, uint64_t total) override
    {
        m_observer.bytes_written(m_cards[card], done, total);
    }
    void verifying(size_t card) override { m_observer.verifying(m_cards[card]); }
    void pausing(size_t card, unsigned pause_ms) override { m_observer.pausing(m_cards[card], pause_ms); }
    void finished(size_t card, const InstallResult &result) override { m_observer.finished(m_cards[card], result); }

private:
    const BatchRequest &m_whole;
    BatchObserver &m_observer;
    BatchRequest m_request;
    std::vector<size_t> m_cards;
    std::vector<InstallResult> m_results;
};

class SplitCardService : public CardService {
public:
    SplitCardService(std::unique_ptr<CardService> disks, const std::vector<std::string> &images, ThreadStart start)
        : m_disks(std::move(disks)), m_images(images), m_start(start)
    {
    }

    DiskListing list(const std::vector<std::string> &) override
    {
        // The other service's listing is the base, so its error and rights_missing are kept, and
        // the images are still appended when it has failed.
        DiskListing listing = m_disks->list({});
        std::vector<DiskEntry> entries;
        for (const std::string &image : m_images)
            entries.push_back(image_disk_entry(image));
        for (const DiskEntry &entry : keep_mountable_disks(entries))
            listing.disks.push_back(entry);
        return listing;
    }
    DiskStatus status(const std::string &device) override
    {
        return of(device).status(device);
    }
    InstallResult install(const InstallRequest &request, InstallObserver &observer) override
    {
        return of(request.disk.device_id).install(request, observer);
    }
    // The images here and the disks by the helper, both batches at once;
    // each reads the host file for its own cards.
    std::vector<InstallResult> install_many(const BatchRequest &request, BatchObserver &observer) override
    {
        BatchPart images(request, observer), disks(request, observer);
        for (size_t card = 0; card < request.disks.size(); card++)
            (&of(request.disks[card].device_id) == &m_local ? images : disks).add(card);
        // Without a thread of their own the images go after the disks: the
        // batch takes longer, but every card is installed.
        std::thread image_batch;
        // Also true when there are no images, and then no thread exists; false means the start
        // failed and the images are still to be run.
        const bool beside =
            images.empty() || start_thread_guarded(image_batch, [this, &images] { images.run(m_local); }, m_start);
        disks.run(*m_disks);
        if (!beside)
            images.run(m_local);
        // Joined before collecting, because the thread writes the images' results and uses objects
        // on this stack.
        if (image_batch.joinable())
            image_batch.join();
        // Each card was added to exactly one part, so the two fill different slots.
        std::vector<InstallResult> results(request.disks.size());
        images.collect(results);
        disks.collect(results);
        return results;
    }
    fs_result uninstall(const std::string &device) override { return of(device).uninstall(device); }
    void restart() override { m_disks->restart(); }

private:
    // Compares the text exactly: a device counts as an image only when spelled as in m_images, and
    // any other spelling goes to m_disks.
    CardService &of(const std::string &device)
    {
        for (const std::string &image : m_images)
            if (image == device)
                return m_local;
        return *m_disks;
    }

    LocalCardService m_local;
    std::unique_ptr<CardService> m_disks;
    std::vector<std::string> m_images;
    ThreadStart m_start;
};

} // namespace

std::unique_ptr<CardService> make_split_card_service(std::unique_ptr<CardService> disks,
                                                     const std::vector<std::string> &images, ThreadStart start)
{
    return std::make_unique<SplitCardService>(std::move(disks), images, start);
}

std::unique_ptr<CardService> make_local_card_service(DiskRightsCheck needs_rights)
{
    return std::make_unique<LocalCardService>(needs_rights);
}
