// One firmware onto several cards side by side: every card gets the image
// (mtools as the judge), the host file is read once, a card that fails or
// loses its power mid-write fails alone and keeps its old firmware, and the
// shared window of the host file keeps its bounds without holding a card
// back.
#include "installer/support/card_ops_support.h"

#include "installer/cards/install_batch.h"
#include "installer/cards/shared_image.h"
#include "support/environment.h"
#include "support/fault_device.h"
#include "support/peers.h"
#include "support/power_cut.h"
#include "support/sizes.h"

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <thread>

namespace {

std::string hex_hash(const std::vector<uint8_t> &bytes)
{
    const XXH128_hash_t h = XXH3_128bits(bytes.data(), bytes.size());
    XXH128_canonical_t canonical;
    XXH128_canonicalFromHash(&canonical, h);
    std::string text;
    for (unsigned char byte : canonical.digest) {
        static const char digits[] = "0123456789abcdef";
        text += digits[byte >> 4];
        text += digits[byte & 15];
    }
    return text;
}

std::vector<uint8_t> typed_by_mtools(const std::string &image, const char *path)
{
    const std::string out = image + ".mtype";
    const CommandResult typed =
        run_command("mtype -i " + shell_quote(image + "@@1M") + " ::" + path + " > " + shell_quote(out));
    EXPECT_EQ(typed.status, 0) << typed.output;
    std::ifstream in(out, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// Records every step told, and that one card's steps never overlap and
// come in order.
class StepLog : public BatchObserver {
public:
    explicit StepLog(size_t cards) : m_cards(cards) {}

    void attempt_started(size_t card, int attempt) override
    {
        Step step(*this, card);
        m_cards[card].attempts = attempt;
        m_cards[card].done = 0;
    }
    void bytes_written(size_t card, uint64_t done, uint64_t total) override
    {
        Step step(*this, card);
        Card &c = m_cards[card];
        if (done < c.done)
            c.out_of_order = true;
        c.done = done;
        c.total = total;
    }
    void verifying(size_t card) override
    {
        Step step(*this, card);
        m_cards[card].done = 0;
        m_cards[card].verified = true;
    }
    void finished(size_t card, const InstallResult &result) override
    {
        Step step(*this, card);
        m_cards[card].finished++;
        m_cards[card].code = result.code;
    }

    struct Card {
        int attempts = 0;
        uint64_t done = 0, total = 0;
        bool verified = false;
        int finished = 0;
        fs_result code = FS_INTERNAL;
        bool out_of_order = false;
        std::atomic<bool> busy{false};
        std::atomic<bool> overlapped{false};
    };
    std::vector<Card> m_cards;

private:
    struct Step {
        Step(StepLog &log, size_t index) : card(&log.m_cards[index])
        {
            if (card->busy.exchange(true))
                card->overlapped = true;
        }
        ~Step() { card->busy = false; }
        Card *card;
    };
};

// A card whose writes fail with EIO from its n-th write on, every other
// card untouched: the seam picks the victim by its open handle.
std::unique_ptr<FaultDevice> failing_card(const std::string &victim, uint64_t from_write)
{
    auto device = std::make_unique<FaultDevice>();
    device->applies_to = [victim](intptr_t handle) { return handle_is_file(handle, victim); };
    for (uint64_t n = from_write; n < from_write + 100000; n++)
        device->failing_writes.insert(n);
    return device;
}

struct BatchCards {
    std::vector<std::unique_ptr<PreformattedCard>> cards;
    std::vector<DiskEntry> disks;
    BatchCards(size_t count, const PreformattedCardParams &params)
    {
        for (size_t i = 0; i < count; i++) {
            cards.push_back(std::make_unique<PreformattedCard>(params));
            EXPECT_EQ(cards.back()->made, FS_SUCCESS);
            disks.push_back(image_disk_entry(cards.back()->img.path()));
        }
    }
    std::string path(size_t i) const { return cards[i]->img.path(); }
};

BatchRequest request_for(const std::vector<DiskEntry> &disks, const std::string &host)
{
    BatchRequest request;
    request.disks = disks;
    request.host_path = host;
    request.pause_ms = 0;
    return request;
}

TEST(InstallBatch, EveryCardGetsTheImageFromOneReadingAndAFailingCardFailsAlone)
{
    // 800 groups of 4 KiB per placeholder; the image spans three pieces.
    BatchCards cards(4, card_params(MTOOLS_CARD_BYTES, 2, 800));
    const std::vector<uint8_t> old_image = pattern_bytes(40000, 5), image = pattern_bytes(2 * MiB + 12345, 6);
    for (size_t i = 0; i < 4; i++)
        ASSERT_TRUE(put_card_files(cards.path(i), {{FIRMWARE_MAIN_PATH, old_image}}));
    const std::string host = write_host_file(cards.cards[0]->img.dir(), "KT4410.brn", image);
    const size_t victim = 2;
    // Past the mount's writes: the victim fails while its image is written.
    std::unique_ptr<FaultDevice> device = failing_card(cards.path(victim), 6);

    StepLog log(4);
    BatchFigures figures;
    ::testing::internal::CaptureStderr();
    const std::vector<InstallResult> results = install_batch(request_for(cards.disks, host), log, &figures);
    const std::string diagnostics = ::testing::internal::GetCapturedStderr();
    ASSERT_EQ(results.size(), 4u);

    EXPECT_EQ(figures.host_opens, 1u);
    EXPECT_EQ(figures.host_bytes_read, image.size());
    EXPECT_LE(figures.window_peak_bytes, 4 * BATCH_WINDOW_PER_CARD);
    for (size_t i = 0; i < 4; i++) {
        SCOPED_TRACE(cards.path(i));
        EXPECT_EQ(log.m_cards[i].finished, 1);
        EXPECT_FALSE(log.m_cards[i].out_of_order);
        EXPECT_FALSE(log.m_cards[i].overlapped);
        EXPECT_EQ(log.m_cards[i].code, results[i].code);
        if (i == victim) {
            EXPECT_EQ(results[i].code, FS_DEVICE);
            EXPECT_EQ(results[i].failure, InstallFailure::CARD);
            EXPECT_EQ(results[i].problem.kind, CardProblemKind::DEVICE_FAILED);
            EXPECT_EQ(log.m_cards[i].attempts, INSTALL_ATTEMPTS); // a write error is worth another try
            continue;
        }
        EXPECT_EQ(results[i].code, FS_SUCCESS);
        EXPECT_EQ(results[i].failure, InstallFailure::NONE);
        EXPECT_EQ(results[i].hash, hex_hash(image));
        EXPECT_TRUE(log.m_cards[i].verified);
        EXPECT_EQ(log.m_cards[i].attempts, 1);
        EXPECT_TRUE(typed_by_mtools(cards.path(i), FIRMWARE_MAIN_PATH) == image);
    }
    // The victim's next write mount, on a card that works again, repairs it
    // to its old firmware.
    device.reset();
    const FirmwareDir dir = list_firmware_dir(cards.path(victim), WRITE_MOUNT_FLAGS);
    ASSERT_EQ(dir.result, FS_SUCCESS);
    const CardFile left = read_card_file(cards.path(victim), FIRMWARE_MAIN_PATH);
    EXPECT_TRUE(left.bytes == old_image) << fs_result_text(left.result) << " " << left.bytes.size() << " bytes, new "
                                         << (left.bytes == image) << "\n" << diagnostics;
    // It failed while its image was being written.
    EXPECT_NE(diagnostics.find("Error occurred when writing the FW file!"), std::string::npos) << diagnostics;
}

TEST(InstallBatch, ALargeImageStreamsThroughTheWindowAndAFailedCardHoldsNoOneBack)
{
    // 9 MiB onto two cards: more than their window, so the image streams.
    BatchCards cards(3, card_params(MTOOLS_CARD_BYTES, 2, 2400));
    const std::vector<uint8_t> image = pattern_bytes(9 * MiB + 777, 7);
    const std::string host = write_host_file(cards.cards[0]->img.dir(), "big.brn", image);
    // The third card fails at its first write, before it takes any piece.
    const std::unique_ptr<FaultDevice> device = failing_card(cards.path(2), 1);

    BatchObserver quiet;
    BatchFigures figures;
    ::testing::internal::CaptureStderr();
    const std::vector<InstallResult> results = install_batch(request_for(cards.disks, host), quiet, &figures);
    ::testing::internal::GetCapturedStderr();
    ASSERT_EQ(results.size(), 3u);
    for (size_t i = 0; i < 2; i++) {
        EXPECT_EQ(results[i].code, FS_SUCCESS) << i;
        EXPECT_EQ(results[i].hash, hex_hash(image));
        EXPECT_TRUE(read_card_file(cards.path(i), FIRMWARE_MAIN_PATH).bytes == image) << i;
    }
    EXPECT_NE(results[2].code, FS_SUCCESS);
    EXPECT_LE(figures.window_peak_bytes, 3 * BATCH_WINDOW_PER_CARD);
    EXPECT_GE(figures.host_bytes_read, image.size());
}

// The window itself, with small pieces: readers at different paces all get
// every byte of one reading, a reader that stops early frees the window, a
// reader that stops taking (a card that hangs) is cut loose instead of
// holding the others, and gets the rest on its own when it goes on; an
// attempt after the first piece has left reads on its own from the start.
TEST(SharedImageWindow, ReadersAtDifferentPacesGetEveryByteAndAStalledOneHoldsNoOne)
{
    TempImage dir_holder(4096);
    const std::vector<uint8_t> bytes = pattern_bytes(64 * 1024 + 100, 8);
    const std::string path = write_host_file(dir_holder.dir(), "window.bin", bytes);
    constexpr size_t PIECE = 4096;
    const std::shared_ptr<FirmwareIdentity> identity = FirmwareIdentity::open(path.c_str(), PIECE);
    ASSERT_NE(identity, nullptr);
    SharedImage image(identity, 4, 2 * PIECE);
    ASSERT_TRUE(image.ready());
    std::vector<std::unique_ptr<ImageSource>> sources;
    for (size_t card = 0; card < 4; card++) {
        sources.push_back(image.attempt(card));
        ASSERT_NE(sources.back(), nullptr);
    }
    const auto take_all = [](ImageSource &source, std::vector<uint8_t> &got, size_t chunk, size_t stop_after) {
        std::vector<uint8_t> buffer(chunk);
        while (got.size() < stop_after) {
            size_t n = 0;
            if (source.take(buffer.data(), buffer.size(), &n) != SourceTake::OK || n == 0)
                break;
            got.insert(got.end(), buffer.begin(), buffer.begin() + n);
        }
    };
    std::vector<std::vector<uint8_t>> got(4);
    std::mutex stalled;
    std::unique_lock<std::mutex> stall(stalled); // card 3 waits on it after its first piece
    std::vector<std::thread> readers;
    for (size_t card = 0; card < 4; card++)
        readers.emplace_back([&, card] {
            if (card == 2) {
                // Stops a third of the way in; the others must go on.
                take_all(*sources[card], got[card], 1000, bytes.size() / 3);
                sources[card].reset();
                return;
            }
            if (card == 3) {
                take_all(*sources[card], got[card], PIECE, PIECE);
                std::lock_guard<std::mutex> wait(stalled);
            }
            take_all(*sources[card], got[card], 1000 + 700 * card, SIZE_MAX);
        });
    // Cards 0 and 1 finish while card 3 still stalls.
    readers[0].join();
    readers[1].join();
    readers[2].join();
    stall.unlock();
    readers[3].join();

    EXPECT_TRUE(got[0] == bytes);
    EXPECT_TRUE(got[1] == bytes);
    EXPECT_TRUE(got[3] == bytes);
    EXPECT_LT(got[2].size(), bytes.size());
    EXPECT_TRUE(std::equal(got[2].begin(), got[2].end(), bytes.begin()));
    EXPECT_GE(image.cut_loose(), 1u);
    EXPECT_LE(image.peak_bytes(), 2 * PIECE);
    ASSERT_TRUE(identity->complete());
    EXPECT_TRUE(XXH128_isEqual(identity->digest(), XXH3_128bits(bytes.data(), bytes.size())));

    // A retry after the first piece has left the window reads on its own,
    // checked against the first reading.
    std::unique_ptr<ImageSource> retry = image.attempt(2);
    ASSERT_NE(retry, nullptr);
    std::vector<uint8_t> again;
    take_all(*retry, again, 3000, SIZE_MAX);
    EXPECT_TRUE(again == bytes);
}

TEST(InstallBatch, RefusedBatchesAndHostFileProblemsLeaveEveryCardAsItWas)
{
    BatchCards cards(2, card_params(8 * MiB, 2, 4));
    const std::vector<std::vector<uint8_t>> before = {cards.cards[0]->img.snapshot(),
                                                      cards.cards[1]->img.snapshot()};
    const std::string host = write_host_file(cards.cards[0]->img.dir(), "fw.brn", pattern_bytes(5000, 9));
    const std::string empty = write_host_file(cards.cards[0]->img.dir(), "empty.brn", {});
    struct Case {
        const char *what;
        std::vector<DiskEntry> disks;
        std::string host;
        fs_result code;
        CardProblemKind problem;
    } cases[] = {
        {"a card named twice", {cards.disks[0], cards.disks[1], cards.disks[0]}, host, FS_INVALID_PARAM,
         CardProblemKind::UNEXPECTED},
        {"a missing host file", cards.disks, host + ".gone", FS_FILE_NOT_FOUND, CardProblemKind::HOST_FILE_MISSING},
        {"an empty host file", cards.disks, empty, FS_INVALID_PARAM, CardProblemKind::HOST_FILE_EMPTY},
        {"a folder", cards.disks, cards.cards[0]->img.dir(), FS_INTERNAL, CardProblemKind::HOST_FILE_FOLDER},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        StepLog log(c.disks.size());
        ::testing::internal::CaptureStderr();
        const std::vector<InstallResult> results = install_batch(request_for(c.disks, c.host), log);
        ::testing::internal::GetCapturedStderr();
        ASSERT_EQ(results.size(), c.disks.size());
        for (size_t i = 0; i < results.size(); i++) {
            EXPECT_EQ(results[i].code, c.code);
            EXPECT_EQ(results[i].problem.kind, c.problem);
            EXPECT_EQ(log.m_cards[i].finished, 1);
        }
        EXPECT_TRUE(cards.cards[0]->img.snapshot() == before[0]);
        EXPECT_TRUE(cards.cards[1]->img.snapshot() == before[1]);
    }

    std::vector<DiskEntry> many, distinct;
    for (size_t i = 0; i < INSTALL_BATCH_MAX; i++)
        many.emplace_back("/dev/card" + std::to_string(i), "Disk", 1);
    many.push_back(many[3]); // a card chosen twice counts once
    EXPECT_TRUE(batch_distinct_disks(many, distinct));
    EXPECT_EQ(distinct.size(), INSTALL_BATCH_MAX);
    many.emplace_back("/dev/one-more", "Disk", 1);
    EXPECT_FALSE(batch_distinct_disks(many, distinct));
    EXPECT_EQ(distinct.size(), INSTALL_BATCH_MAX + 1);
    EXPECT_NE(batch_too_many_text(17).find("17"), std::string::npos);
}

// The power cut at every write of one card of a batch: that card shows its
// old image or the new one after the repairing mount, and the others of the
// same batch are complete.
class BatchPowerCut : public ::testing::TestWithParam<CutModel> {};

TEST_P(BatchPowerCut, OneCardCutTheOthersComplete)
{
    BatchCards cards(3, card_params(8 * MiB, 2, 2));
    const std::vector<uint8_t> old_image = pattern_bytes(7000, 10), image = pattern_bytes(6000, 11);
    for (size_t i = 0; i < 3; i++)
        ASSERT_TRUE(put_card_files(cards.path(i), {{FIRMWARE_MAIN_PATH, old_image}}));
    std::vector<std::vector<uint8_t>> prepared;
    for (size_t i = 0; i < 3; i++)
        prepared.push_back(cards.cards[i]->img.snapshot());
    const std::string host = write_host_file(cards.cards[0]->img.dir(), "new.brn", image);
    const size_t victim = 1;
    CutOptions options;
    options.applies_to = [&](intptr_t handle) { return handle_is_file(handle, cards.path(victim)); };

    uint64_t old_seen = 0, new_seen = 0;
    const CutStats stats = cut_at_every_write(
        cards.cards[victim]->img, prepared[victim], GetParam(),
        [&] {
            for (size_t i = 0; i < 3; i++)
                if (i != victim)
                    cards.cards[i]->img.write(0, prepared[i]);
            BatchObserver quiet;
            ::testing::internal::CaptureStderr();
            install_batch(request_for(cards.disks, host), quiet);
            ::testing::internal::GetCapturedStderr();
        },
        [&](const CutPoint &) {
            for (size_t i = 0; i < 3; i++) {
                if (i == victim)
                    continue;
                EXPECT_TRUE(read_card_file(cards.path(i), FIRMWARE_MAIN_PATH).bytes == image) << i;
            }
            ASSERT_EQ(list_firmware_dir(cards.path(victim), WRITE_MOUNT_FLAGS).result, FS_SUCCESS);
            const std::vector<uint8_t> shown = read_card_file(cards.path(victim), FIRMWARE_MAIN_PATH).bytes;
            old_seen += shown == old_image;
            new_seen += shown == image;
            EXPECT_TRUE(shown == old_image || shown == image) << "the cut card holds " << shown.size() << " bytes";
        },
        options);
    std::cout << "[          ] " << GetParam() << ": " << stats << "\n";
    EXPECT_GT(stats.writes, 2u);
    EXPECT_GT(old_seen, 0u);
    EXPECT_GT(new_seen, 0u);
}

INSTANTIATE_TEST_SUITE_P(Models, BatchPowerCut, ::testing::Values(CutModel::clean, CutModel::unflushed),
                         [](const auto &info) { return std::string(cut_model_name(info.param)); });

} // namespace
