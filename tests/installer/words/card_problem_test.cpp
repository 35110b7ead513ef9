// The classification of a failure into a problem: its result code, the
// step it ended in and the device layer's condition, as a table; whether
// waiting can change it; the sizes of a file too large, as they are shown;
// and the words the helper's protocol carries.
#include "installer/words/card_problem.h"

#include <gtest/gtest.h>

#include <set>

namespace {

struct Classified {
    fs_result code;
    CardStage stage;
    DeviceCondition device;
    CardProblemKind kind;
    bool waiting_helps;
};
void PrintTo(const Classified &c, std::ostream *os)
{
    *os << fs_result_text(c.code) << " at stage " << int(c.stage) << ", device " << int(c.device) << " -> "
        << card_problem_word(c.kind);
}

class Classification : public ::testing::TestWithParam<Classified> {};

TEST_P(Classification, GivesTheProblemAndWhetherWaitingHelps)
{
    const Classified &c = GetParam();
    const CardProblem problem = card_problem_classify(c.code, c.stage, c.device);
    EXPECT_EQ(problem.kind, c.kind) << card_problem_word(problem.kind);
    EXPECT_EQ(card_problem_waiting_helps(problem), c.waiting_helps);
    EXPECT_EQ(card_problem_text(problem).empty(), c.kind == CardProblemKind::NONE);
}

INSTANTIATE_TEST_SUITE_P(
    Table, Classification,
    ::testing::Values(
        Classified{FS_SUCCESS, CardStage::WRITE, DeviceCondition::NONE, CardProblemKind::NONE, false},
        // The device's own word decides a DEVICE failure, whatever the step.
        Classified{FS_DEVICE, CardStage::VOLUME, DeviceCondition::WRITE_PROTECTED, CardProblemKind::WRITE_PROTECTED,
                   false},
        Classified{FS_DEVICE, CardStage::WRITE, DeviceCondition::NO_RIGHTS, CardProblemKind::READ_ONLY, false},
        Classified{FS_DEVICE, CardStage::VOLUME, DeviceCondition::GONE, CardProblemKind::CARD_GONE, true},
        Classified{FS_DEVICE, CardStage::WRITE, DeviceCondition::NOT_READY, CardProblemKind::CARD_NOT_READY, true},
        Classified{FS_DEVICE, CardStage::VOLUME, DeviceCondition::BUSY, CardProblemKind::CARD_BUSY, true},
        Classified{FS_DEVICE, CardStage::WRITE, DeviceCondition::OTHER, CardProblemKind::DEVICE_FAILED, true},
        Classified{FS_DEVICE, CardStage::VOLUME, DeviceCondition::NONE, CardProblemKind::DEVICE_FAILED, true},
        Classified{FS_BUSY, CardStage::VOLUME, DeviceCondition::NONE, CardProblemKind::CARD_BUSY, true},
        // The card's volume.
        Classified{FS_NOT_FAT32, CardStage::VOLUME, DeviceCondition::NONE, CardProblemKind::NOT_A_CARD, false},
        Classified{FS_NOT_THIS_CREATOR, CardStage::VOLUME, DeviceCondition::NONE, CardProblemKind::NOT_A_CARD, false},
        Classified{FS_PREFMT_DIRTY, CardStage::VOLUME, DeviceCondition::NONE, CardProblemKind::CARD_DAMAGED, false},
        Classified{FS_INVALID_FS_FORMAT, CardStage::WRITE, DeviceCondition::NONE, CardProblemKind::CARD_DAMAGED,
                   false},
        Classified{FS_NON_GROUPED_CLUSTER, CardStage::VOLUME, DeviceCondition::NONE, CardProblemKind::CARD_DAMAGED,
                   false},
        // No room: in the firmware folder a missing placeholder, elsewhere a full card.
        Classified{FS_NOSPACE, CardStage::FIRMWARE, DeviceCondition::NONE, CardProblemKind::NO_PLACEHOLDER, false},
        Classified{FS_NOSPACE, CardStage::VOLUME, DeviceCondition::NONE, CardProblemKind::CARD_FULL, false},
        // A card without its firmware folder is none of this system's.
        Classified{FS_FILE_NOT_FOUND, CardStage::FIRMWARE, DeviceCondition::NONE, CardProblemKind::NOT_A_CARD, false},
        Classified{FS_FILE_NOT_FOUND, CardStage::VOLUME, DeviceCondition::NONE, CardProblemKind::NO_SUCH_NAME, false},
        Classified{FS_NOT_DIR, CardStage::VOLUME, DeviceCondition::NONE, CardProblemKind::NOT_A_FOLDER, false},
        Classified{FS_FILE_DUPLICATED, CardStage::VOLUME, DeviceCondition::NONE, CardProblemKind::NAME_TAKEN, false},
        Classified{FS_INVALID_NAME, CardStage::VOLUME, DeviceCondition::NONE, CardProblemKind::BAD_NAME, false},
        Classified{FS_NOT_FILE, CardStage::VOLUME, DeviceCondition::NONE, CardProblemKind::NOT_A_FILE, false},
        Classified{FS_DIR_NOT_EMPTY, CardStage::VOLUME, DeviceCondition::NONE, CardProblemKind::FOLDER_NOT_EMPTY,
                   false},
        Classified{FS_READONLY, CardStage::VOLUME, DeviceCondition::NONE, CardProblemKind::READ_ONLY, false},
        Classified{FS_NOMEM, CardStage::WRITE, DeviceCondition::NONE, CardProblemKind::OUT_OF_MEMORY, true},
        Classified{FS_INTERNAL, CardStage::WRITE, DeviceCondition::NONE, CardProblemKind::UNEXPECTED, true}),
    [](const ::testing::TestParamInfo<Classified> &info) { return "Case" + std::to_string(info.index); });

// The host file's problems are found before anything else: none of them
// passes with waiting.
TEST(CardProblem, HostFileProblemsDoNotPassWithWaiting)
{
    for (CardProblemKind kind : {CardProblemKind::HOST_FILE_MISSING, CardProblemKind::HOST_FILE_UNREADABLE,
                                 CardProblemKind::HOST_FILE_EMPTY, CardProblemKind::HOST_FILE_FOLDER,
                                 CardProblemKind::IMAGE_TOO_LARGE})
        EXPECT_FALSE(card_problem_waiting_helps({kind, 0, 0})) << card_problem_word(kind);
    EXPECT_TRUE(card_problem_waiting_helps({CardProblemKind::READ_BACK_DIFFERS, 0, 0}));
}

// Sizes in megabytes with one decimal: a file never shows as small as a
// space it does not fit.
TEST(CardProblem, SizesShowTheFileRoundedUpAndTheSpaceDown)
{
    constexpr uint64_t MB = 1024 * 1024;
    EXPECT_EQ(size_text(0), "0.0 KB");
    EXPECT_EQ(size_text(12 * MB), "12.0 MB");
    EXPECT_EQ(size_text(12 * MB, true), "12.0 MB");
    EXPECT_EQ(size_text(8180000), "7.8 MB");
    EXPECT_EQ(size_text(8 * MB - 1), "7.9 MB");
    EXPECT_EQ(size_text(8 * MB - 1, true), "8.0 MB");
    EXPECT_EQ(size_text(MB + 1, true), "1.1 MB");
    // Below a megabyte in kilobytes: a card's few groups never read as 0.0 MB.
    EXPECT_EQ(size_text(8192), "8.0 KB");
    EXPECT_EQ(size_text(40000, true), "39.1 KB");
    EXPECT_EQ(card_problem_text(image_too_large(12 * MB, 8180000)),
              "The firmware file is 12.0 MB, but this card's firmware space is 7.8 MB. Use a card prepared for larger "
              "firmware, or the firmware file meant for this card.");
    EXPECT_EQ(card_problem_text(image_too_large(MB + 1, MB)),
              "The firmware file is 1.1 MB, but this card's firmware space is 1.0 MB. Use a card prepared for larger "
              "firmware, or the firmware file meant for this card.");
}

// Every kind has a word of its own that reads back as that kind.
TEST(CardProblem, WordsReadBackAsTheirKinds)
{
    std::set<std::string> words;
    for (int k = int(CardProblemKind::NONE); k <= int(CardProblemKind::UNEXPECTED); k++) {
        const auto kind = CardProblemKind(k);
        const std::string word = card_problem_word(kind);
        EXPECT_TRUE(words.insert(word).second) << word << " twice";
        CardProblemKind back = CardProblemKind::NONE;
        ASSERT_TRUE(card_problem_from_word(word, back)) << word;
        EXPECT_EQ(back, kind) << word;
    }
    CardProblemKind untouched = CardProblemKind::CARD_FULL;
    EXPECT_FALSE(card_problem_from_word("Too-Large", untouched));
    EXPECT_FALSE(card_problem_from_word("", untouched));
    EXPECT_EQ(untouched, CardProblemKind::CARD_FULL);
}

} // namespace
