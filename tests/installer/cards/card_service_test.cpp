// The card service of this process: what an install ends with, as a value,
// for each way it can end, with its steps told to the observer; and the
// listing's note of disks that need rights.
#include "installer/support/card_ops_support.h"

#include "installer/cards/card_service.h"
#include "installer/cards/install_batch.h"
#include "support/fault_device.h"
#include "support/volume_check.h"

#include <algorithm>
#include <mutex>
#include <optional>
#include <system_error>

namespace {

constexpr uint64_t SERVICE_CARD_BYTES = 8 * 1024 * 1024;

// The steps an observer was told, as the helper's tests write them.
class Steps : public InstallObserver {
public:
    void attempt_started(int n) override { told.push_back("attempt " + std::to_string(n)); }
    void bytes_written(uint64_t done, uint64_t total) override
    {
        told.push_back(std::to_string(done) + "/" + std::to_string(total));
    }
    void verifying() override { told.push_back("verifying"); }
    void pausing(unsigned ms) override { told.push_back("pause " + std::to_string(ms)); }
    std::vector<std::string> told;
};

enum class CardFault { NONE, REFUSED_WRITES, CHANGED_READS };

struct LocalInstall {
    const char *what;
    bool host_present;
    CardFault fault;
    fs_result code;
    InstallFailure failure;
    std::string text;
    bool hashed; // the host file was read whole: its hash is known
    CardProblemKind problem;
    int attempts; // 1 when waiting cannot change the failure
};
void PrintTo(const LocalInstall &c, std::ostream *os) { *os << c.what; }

class LocalInstallEnds : public ::testing::TestWithParam<LocalInstall> {};

// The host file's problem, the card's and the read-back's are told apart
// by their kind, whatever texts come with them.
TEST_P(LocalInstallEnds, WithTheKindOfItsFailure)
{
    const LocalInstall &c = GetParam();
    PreformattedCard card(card_params(SERVICE_CARD_BYTES, 3, 64));
    ASSERT_EQ(card.made, FS_SUCCESS);
    CardGeometry geo;
    ASSERT_TRUE(card_geometry(card.img, &geo, CARD_VOLUME_POS));
    // 200 KiB in 50 groups of 4 KiB, read back in one read: the directories
    // are read a group at a time.
    const std::vector<uint8_t> bytes = pattern_bytes(200 * 1024, 40);
    InstallRequest request;
    request.disk = image_disk_entry(card.img.path());
    request.host_path = c.host_present ? write_host_file(card.img.dir(), "fw.brn", bytes)
                                       : card.img.dir() + "/missing.brn";
    request.pause_ms = 1;

    Steps steps;
    InstallResult installed;
    ::testing::internal::CaptureStderr();
    {
        std::optional<FaultDevice> refusing;
        std::optional<CorruptingReads> changing;
        if (c.fault == CardFault::REFUSED_WRITES) {
            refusing.emplace();
            refusing->failing_writes_from = geo.fat_pos;
        }
        if (c.fault == CardFault::CHANGED_READS)
            changing.emplace(64 * 1024);
        installed = make_local_card_service()->install(request, steps);
    }
    ::testing::internal::GetCapturedStderr();

    EXPECT_EQ(installed.code, c.code);
    EXPECT_EQ(installed.failure, c.failure);
    EXPECT_EQ(installed.text, c.text);
    EXPECT_FALSE(installed.in_place);
    EXPECT_EQ(installed.hash.size(), c.hashed ? 32u : 0u) << installed.hash;
    if (c.failure == InstallFailure::NONE) {
        const std::string total = "/" + std::to_string(bytes.size());
        EXPECT_EQ(steps.told, (std::vector<std::string>{"attempt 1", std::to_string(bytes.size()) + total, "verifying",
                                                        std::to_string(bytes.size()) + total, "pause 1"}));
        EXPECT_TRUE(read_card_file(card.img.path(), FIRMWARE_MAIN_PATH).bytes == bytes);
    } else {
        EXPECT_EQ(installed.problem.kind, c.problem) << card_problem_word(installed.problem.kind);
        EXPECT_EQ(std::count(steps.told.begin(), steps.told.end(), "pause 1"), c.attempts == 1 ? 0 : c.attempts)
            << "a failure that may pass is followed by its pause, one that cannot ends at once";
        EXPECT_EQ(std::count_if(steps.told.begin(), steps.told.end(),
                                [](const std::string &step) { return step.rfind("attempt ", 0) == 0; }),
                  c.attempts);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, LocalInstallEnds,
    ::testing::Values(
        LocalInstall{"Installed", true, CardFault::NONE, FS_SUCCESS, InstallFailure::NONE, "", true,
                     CardProblemKind::NONE, 1},
        LocalInstall{"HostFileMissing", false, CardFault::NONE, FS_FILE_NOT_FOUND, InstallFailure::HOST_FILE, "",
                     false, CardProblemKind::HOST_FILE_MISSING, 1},
        LocalInstall{"CardRefusesWrites", true, CardFault::REFUSED_WRITES, FS_DEVICE, InstallFailure::CARD,
                     "Error occurred when write device, reason: Input/output error (ERR=5)", false,
                     CardProblemKind::DEVICE_FAILED, INSTALL_ATTEMPTS},
        LocalInstall{"ReadBackDiffers", true, CardFault::CHANGED_READS, FS_DEVICE, InstallFailure::READ_BACK,
                     INSTALL_VERIFY_FAILED_TEXT, true, CardProblemKind::READ_BACK_DIFFERS, INSTALL_ATTEMPTS}),
    [](const ::testing::TestParamInfo<LocalInstall> &info) { return std::string(info.param.what); });

// The devices a listing asked about rights, and the answer it was given.
std::vector<std::string> g_asked;
bool g_answer = false;
bool record_rights_question(const std::string &device)
{
    g_asked.push_back(device);
    return g_answer;
}

// Every disk of the machine is asked, an image never: the user can open
// the files they name. A single disk that needs rights sets the note.
TEST(LocalCardListing, AsksTheMachinesDisksAboutRightsButNotTheImages)
{
    PreformattedCard card(card_params(SERVICE_CARD_BYTES, 1, 2));
    ASSERT_EQ(card.made, FS_SUCCESS);
    std::vector<std::string> machine;
    for (const DiskEntry &disk : list_disks())
        machine.push_back(disk.device_id);
    std::unique_ptr<CardService> service = make_local_card_service(record_rights_question);
    for (bool answer : {false, true}) {
        g_asked.clear();
        g_answer = answer;
        const DiskListing listing = service->list({card.img.path()});
        EXPECT_EQ(g_asked, machine);
        EXPECT_EQ(listing.rights_missing, answer && !machine.empty()) << answer;
        EXPECT_EQ(listing.error, "");
        ASSERT_FALSE(listing.disks.empty());
        EXPECT_EQ(listing.disks.back().device_id, card.img.path());
    }
    g_asked.clear();
    EXPECT_FALSE(make_local_card_service()->list({card.img.path()}).rights_missing) << "nobody to ask";
}

// Thread starts, in order, that throw as std::thread's constructor does
// when the system has no thread to spare; the others start.
std::vector<bool> g_start_throws;
size_t g_starts = 0;
std::thread starved_start(std::function<void()> work)
{
    const size_t start = g_starts++;
    if (start < g_start_throws.size() && g_start_throws[start])
        throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    return std::thread(std::move(work));
}

// Installs that succeed at once, each naming its device in its hash, and
// whose cards' threads start through starved_start.
class InstantInstalls : public CardService {
public:
    explicit InstantInstalls(ThreadStart start) { start_card_thread = start; }
    DiskListing list(const std::vector<std::string> &) override { return {}; }
    DiskStatus status(const std::string &) override { return {}; }
    fs_result uninstall(const std::string &) override { return FS_DEVICE; }
    InstallResult install(const InstallRequest &request, InstallObserver &observer) override
    {
        observer.attempt_started(1);
        InstallResult done;
        done.hash = request.disk.device_id;
        return done;
    }
};

// Each card's results as the batch's observer was told them, from any thread.
class Finished : public BatchObserver {
public:
    explicit Finished(size_t cards) : told(cards) {}
    void finished(size_t card, const InstallResult &result) override
    {
        std::lock_guard<std::mutex> hold(lock);
        told.at(card).push_back(result);
    }
    std::mutex lock;
    std::vector<std::vector<InstallResult>> told;
};

BatchRequest batch_onto(const std::vector<std::string> &devices, const std::string &host = "fw.brn")
{
    BatchRequest request;
    for (const std::string &device : devices) {
        DiskEntry disk;
        disk.device_id = device;
        request.disks.push_back(disk);
    }
    request.host_path = host;
    request.pause_ms = 0;
    return request;
}

// A card whose thread cannot start fails alone, as out of memory; the
// threads started are joined (the process goes on), and every card is told
// its one result.
TEST(CardServiceBatch, ACardWhoseThreadCannotStartFailsAlone)
{
    const struct Case {
        const char *what;
        std::vector<bool> throws;
    } cases[] = {
        {"every thread starts", {false, false, false}},
        {"the second cannot start", {false, true, false}},
        {"the first cannot start", {true, false, false}},
        {"none can start", {true, true, true}},
    };
    for (const Case &c : cases) {
        g_start_throws = c.throws;
        g_starts = 0;
        InstantInstalls service(starved_start);
        const std::vector<std::string> devices = {"/dev/sdx", "/dev/sdy", "/dev/sdz"};
        Finished observer(devices.size());
        const std::vector<InstallResult> results = service.install_many(batch_onto(devices), observer);
        ASSERT_EQ(results.size(), devices.size()) << c.what;
        EXPECT_EQ(g_starts, devices.size()) << c.what;
        for (size_t card = 0; card < devices.size(); card++) {
            ASSERT_EQ(observer.told[card].size(), 1u) << c.what << ", card " << card;
            EXPECT_EQ(observer.told[card][0].code, results[card].code) << c.what << ", card " << card;
            if (c.throws[card]) {
                EXPECT_EQ(results[card].code, FS_NOMEM) << c.what << ", card " << card;
                EXPECT_EQ(results[card].failure, InstallFailure::CARD) << c.what << ", card " << card;
                EXPECT_EQ(results[card].problem.kind, CardProblemKind::OUT_OF_MEMORY) << c.what << ", card " << card;
            } else {
                EXPECT_EQ(results[card].code, FS_SUCCESS) << c.what << ", card " << card;
                EXPECT_EQ(results[card].hash, devices[card]) << c.what << ", card " << card;
            }
        }
    }
}

// A batch of the helper's disks and the window's own images: when the
// images' thread cannot start, they are installed after the disks, on the
// calling thread, and every card ends as it would have.
TEST(CardServiceBatch, TheSplitServiceInstallsItsImagesWithoutAThreadOfTheirOwn)
{
    PreformattedCard card(card_params(SERVICE_CARD_BYTES, 1, 2));
    ASSERT_EQ(card.made, FS_SUCCESS);
    for (const bool starts : {true, false}) {
        // Other bytes each time: the card shows which install it holds.
        const std::vector<uint8_t> firmware = pattern_bytes(3000, starts ? 31 : 32);
        const std::string host = write_host_file(card.img.dir(), "fw.brn", firmware);
        g_start_throws = {!starts};
        g_starts = 0;
        std::unique_ptr<CardService> service = make_split_card_service(
            std::make_unique<InstantInstalls>(plain_thread_start), {card.img.path()}, starved_start);
        const std::vector<std::string> devices = {"/dev/sdx", card.img.path()};
        Finished observer(devices.size());
        const std::vector<InstallResult> results = service->install_many(batch_onto(devices, host), observer);
        ASSERT_EQ(results.size(), 2u);
        EXPECT_EQ(g_starts, 1u) << "the images' thread was asked for";
        EXPECT_EQ(results[0].code, FS_SUCCESS) << starts;
        EXPECT_EQ(results[0].hash, "/dev/sdx") << starts;
        EXPECT_EQ(results[1].code, FS_SUCCESS) << starts << ": " << results[1].text;
        EXPECT_EQ(observer.told[0].size(), 1u) << starts;
        EXPECT_EQ(observer.told[1].size(), 1u) << starts;
        EXPECT_TRUE(read_card_file(card.img.path(), FIRMWARE_MAIN_PATH).bytes == firmware) << starts;
    }
}

} // namespace
