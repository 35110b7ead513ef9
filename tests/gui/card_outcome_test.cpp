// What the worker reads of the cards after an install: the status of each,
// the listing only when one failed (to tell a card pulled out), and nothing
// of a card given up, which may not answer these reads either.
#include "gui/card_outcome.h"

#include <cctype>
#include <gtest/gtest.h>

namespace {

// Counts what it is asked.
class AskedCards : public CardService {
public:
    DiskListing list(const std::vector<std::string> &) override
    {
        listings++;
        return DiskListing();
    }
    DiskStatus status(const std::string &device) override
    {
        statuses.push_back(device);
        return DiskStatus();
    }
    InstallResult install(const InstallRequest &, InstallObserver &) override { return InstallResult(); }
    fs_result uninstall(const std::string &) override { return FS_SUCCESS; }

    int listings = 0;
    std::vector<std::string> statuses;
};

enum class Ended { DONE, FAILED, GIVEN_UP };

InstallResult ResultOf(Ended ended)
{
    CardProblem problem;
    if (ended == Ended::DONE)
        return InstallResult();
    problem.kind = ended == Ended::FAILED ? CardProblemKind::DEVICE_FAILED : CardProblemKind::CARD_NOT_ANSWERING;
    return install_failed(InstallFailure::CARD, FS_DEVICE, "", problem);
}

struct ReadCase {
    const char *what;
    std::vector<Ended> cards; // the cards /dev/sdb, /dev/sdc, ... in order
    int listings;
    std::vector<std::string> statuses;
};
void PrintTo(const ReadCase &c, std::ostream *out)
{
    *out << c.what;
}

class ReadAfterInstall : public testing::TestWithParam<ReadCase> {};

TEST_P(ReadAfterInstall, AsksOnlyTheCardsThatAnswer)
{
    const ReadCase c = GetParam();
    std::vector<std::string> devices;
    std::vector<InstallResult> results;
    for (size_t i = 0; i < c.cards.size(); i++) {
        devices.push_back("/dev/sd" + std::string(1, char('b' + i)));
        results.push_back(ResultOf(c.cards[i]));
    }
    AskedCards asked;
    const CardAfter after = ReadCardsAfterInstall(&asked, {}, devices, results);
    EXPECT_EQ(asked.listings, c.listings);
    EXPECT_EQ(asked.statuses, c.statuses);
    EXPECT_EQ(after.statuses.size(), c.statuses.size());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ReadAfterInstall,
    testing::Values(ReadCase{"all done", {Ended::DONE, Ended::DONE}, 0, {"/dev/sdb", "/dev/sdc"}},
                    ReadCase{"one failed", {Ended::DONE, Ended::FAILED}, 1, {"/dev/sdb", "/dev/sdc"}},
                    ReadCase{"one given up", {Ended::FAILED, Ended::GIVEN_UP, Ended::DONE}, 0,
                             {"/dev/sdb", "/dev/sdd"}},
                    ReadCase{"the one card given up", {Ended::GIVEN_UP}, 0, {}}),
    [](const testing::TestParamInfo<ReadCase> &info) {
        std::string name;
        for (const char *c = info.param.what; *c; c++)
            if (isalnum(static_cast<unsigned char>(*c)))
                name += *c;
        return name;
    });

} // namespace
