// Power cuts at every write of an install and of an uninstall. After the
// next write mount (which repairs the card) the card mounts, is consistent,
// the firmware directory shows each file as it was before or as the
// operation leaves it, the drive's first sector is the original one, and a
// new install succeeds.
//
// An install writes the image into a spare placeholder's groups and names
// it only when it is whole, so the card shows the old image (or none) or the
// new one, never an empty one. Only with no spare placeholder left is the
// old image rewritten in place, and then one state lies between: from the
// truncation to the close the entry records length 0 (the truncation is
// committed before the bytes are rewritten, so no entry records a length
// over bytes that did not reach the card), which the next install fills.
//
// Each table runs under both cut models of support/power_cut.h: a clean cut,
// and one that loses any of the writes not yet flushed, whole or torn.
#include "installer/support/card_ops_support.h"

#include "support/power_cut.h"
#include "support/volume_check.h"
#include "tools/check/volume_checker.h"

#include <iostream>

#include <cstring>
#include <functional>
#include <set>

namespace {

constexpr uint64_t CUT_CARD_BYTES = 8ull * 1024 * 1024;

using Files = std::map<std::string, std::vector<uint8_t>>; // card path -> bytes

// What a firmware file shows after the repairing mount.
std::string file_state(const std::string &image, const FirmwareDir &dir, const char *path,
                       const Files &before, const Files &after)
{
    const std::string name = std::string(path).substr(strlen(FIRMWARE_DIR) + 1);
    if (!dir.files.count(name))
        return "absent";
    const CardFile got = read_card_file(image, path);
    if (dir.files.at(name) == 0)
        return "empty";
    if (got.result != FS_SUCCESS)
        return std::string("unreadable ") + fs_result_text(got.result);
    std::string state;
    for (const auto &[which, files] : {std::make_pair("before", &before), std::make_pair("after", &after)}) {
        auto it = files->find(path);
        if (it != files->end() && dir.files.at(name) == it->second.size() && got.bytes == it->second)
            state += state.empty() ? which : std::string("/") + which;
    }
    return state.empty() ? "length " + std::to_string(dir.files.at(name)) + " of other bytes" : state;
}

struct CardCutCase {
    const char *what;
    Files before;                            // on the card before the operation
    std::function<fs_result(const std::string &image)> operation;
    Files after;                             // what the operation leaves
    bool empty_between;                      // the main file may show empty in between
    std::set<std::string> states;            // every (main / second) state that must show up
};

// Runs the operation with the power cut after each of its writes and checks
// every card the model can leave there.
void check_cuts(const CardCutCase &c, CutModel model)
{
    SCOPED_TRACE(c.what);
    PreformattedCard card(card_params(CUT_CARD_BYTES, 2, 2));
    ASSERT_EQ(card.made, FS_SUCCESS);
    ASSERT_TRUE(put_card_files(card.img.path(), c.before));
    // A first sector no factory writes (its own disk signature), so that
    // only the card's copy of it can bring it back.
    std::vector<uint8_t> first = card.img.read(0, BLKDEV_SECTOR_SIZE);
    first[440] = 0x48, first[441] = 0x6F, first[442] = 0x6C, first[443] = 0x76;
    card.img.write(0, first);
    const std::vector<uint8_t> prepared = card.img.snapshot();
    ASSERT_EQ(c.operation(card.img.path()), FS_SUCCESS);
    const std::vector<uint8_t> fresh_firmware = pattern_bytes(5555, 77);
    const std::string fresh = write_host_file(card.img.dir(), "fresh.brn", fresh_firmware);

    std::set<std::string> seen;
    uint64_t blanked = 0; // cuts that left the first sector zero
    const CutStats stats = cut_at_every_write(
        card.img, prepared, model,
        [&] {
            ::testing::internal::CaptureStderr();
            c.operation(card.img.path());
            ::testing::internal::GetCapturedStderr();
        },
        [&](const CutPoint &) {
            // A zero first sector is one the card keeps a copy of, as a
            // reading look reports, and the repairing mount puts it back.
            const bool zero = card.img.read(0, BLKDEV_SECTOR_SIZE) == std::vector<uint8_t>(BLKDEV_SECTOR_SIZE, 0);
            blanked += zero;
            fs_first_sector state;
            ASSERT_EQ(fs_first_sector_state(card.img.c_path(), CARD_START_SECTOR, &state), FS_SUCCESS);
            EXPECT_EQ(state, zero ? FS_FIRST_SECTOR_SAVED : FS_FIRST_SECTOR_PRESENT);
            const FirmwareDir dir = list_firmware_dir(card.img.path(), WRITE_MOUNT_FLAGS);
            ASSERT_EQ(dir.result, FS_SUCCESS);
            EXPECT_TRUE(card.img.read(0, BLKDEV_SECTOR_SIZE) == first) << "first sector not the original";
            EXPECT_TRUE(card_consistent(card.img, CARD_VOLUME_POS));
            const CheckReport report = check_volume(card.img.path(), CARD_START_SECTOR);
            EXPECT_TRUE(report.read && report.findings.empty()) << check_findings_text(report);
            const std::string main_state = file_state(card.img.path(), dir, FIRMWARE_MAIN_PATH, c.before, c.after);
            const std::string second_state =
                file_state(card.img.path(), dir, FIRMWARE_SECOND_PATH, c.before, c.after);
            const bool main_done = main_state.find("after") != std::string::npos ||
                                   (main_state == "absent" && !c.after.count(FIRMWARE_MAIN_PATH));
            const bool main_old = main_state.find("before") != std::string::npos ||
                                  (main_state == "absent" && !c.before.count(FIRMWARE_MAIN_PATH));
            const bool second_done = second_state.find("after") != std::string::npos ||
                                     (second_state == "absent" && !c.after.count(FIRMWARE_SECOND_PATH));
            const bool second_old = second_state.find("before") != std::string::npos ||
                                    (second_state == "absent" && !c.before.count(FIRMWARE_SECOND_PATH));
            // Uninstall handles the main file first: the second never changes
            // before it. An install of the main file leaves the second alone.
            const bool main_between = c.empty_between && main_state == "empty";
            EXPECT_TRUE((main_old && second_old) || (main_between && second_old) ||
                        (main_done && (second_old || second_done)))
                << "main " << main_state << ", second " << second_state;
            seen.insert(main_state + " / " + second_state);
            EXPECT_EQ(dir.placeholders + dir.files.size(), 2u) << "a placeholder lost or gained";

            char text[INSTALL_ERROR_TEXT_CAP];
            ASSERT_EQ(install_firmware(card.img.c_path(), fresh.c_str(), nullptr, text, sizeof text), FS_SUCCESS);
            EXPECT_TRUE(read_card_file(card.img.path(), FIRMWARE_MAIN_PATH).bytes == fresh_firmware);
            EXPECT_TRUE(card_consistent(card.img, CARD_VOLUME_POS));
            EXPECT_TRUE(card.img.read(0, BLKDEV_SECTOR_SIZE) == first) << "first sector not the original";
        });
    std::cout << "[          ] " << c.what << ", " << model << ": " << stats << ", " << blanked
              << " images with the first sector zero\n";
    EXPECT_GT(stats.writes, 2u);
    EXPECT_GT(blanked, 0u);
    // The cuts reach every state the operation passes through.
    EXPECT_EQ(seen, c.states);
}

fs_result install_host(const std::string &image, const std::vector<uint8_t> &bytes, bool second)
{
    const std::string host = write_host_file(image.substr(0, image.rfind('/')), "cut.brn", bytes);
    char text[INSTALL_ERROR_TEXT_CAP];
    return install_firmware(image.c_str(), second ? nullptr : host.c_str(), second ? host.c_str() : nullptr, text,
                            sizeof text);
}

class CardPowerCut : public ::testing::TestWithParam<CutModel> {};

TEST_P(CardPowerCut, Install)
{
    const std::vector<uint8_t> old_main = pattern_bytes(7000, 1), new_main = pattern_bytes(6000, 2);
    const std::vector<uint8_t> second = pattern_bytes(3000, 3);
    const CardCutCase cases[] = {
        {"install into a placeholder", {{FIRMWARE_SECOND_PATH, second}},
         [&](const std::string &img) { return install_host(img, new_main, false); },
         {{FIRMWARE_MAIN_PATH, new_main}, {FIRMWARE_SECOND_PATH, second}},
         false,
         {"absent / before/after", "after / before/after"}},
        {"install over the old image", {{FIRMWARE_MAIN_PATH, old_main}},
         [&](const std::string &img) { return install_host(img, new_main, false); },
         {{FIRMWARE_MAIN_PATH, new_main}},
         false,
         {"before / absent", "after / absent"}},
        {"install of the second image over its old one", {{FIRMWARE_SECOND_PATH, second}},
         [&](const std::string &img) { return install_host(img, new_main, true); },
         {{FIRMWARE_SECOND_PATH, new_main}},
         false,
         {"absent / before", "absent / after"}},
        {"install over the old image, no spare placeholder",
         {{FIRMWARE_MAIN_PATH, old_main}, {FIRMWARE_SECOND_PATH, second}},
         [&](const std::string &img) { return install_host(img, new_main, false); },
         {{FIRMWARE_MAIN_PATH, new_main}, {FIRMWARE_SECOND_PATH, second}},
         true,
         {"before / before/after", "empty / before/after", "after / before/after"}},
    };
    for (const CardCutCase &c : cases)
        check_cuts(c, GetParam());
}

TEST_P(CardPowerCut, Uninstall)
{
    const std::vector<uint8_t> main_image = pattern_bytes(7000, 4), second_image = pattern_bytes(3000, 5);
    const CardCutCase c = {"uninstall of both images",
                       {{FIRMWARE_MAIN_PATH, main_image}, {FIRMWARE_SECOND_PATH, second_image}},
                       [](const std::string &img) { return uninstall_firmware(img.c_str()); },
                       {},
                       false,
                       {"before / before", "absent / before", "absent / absent"}};
    check_cuts(c, GetParam());
}

INSTANTIATE_TEST_SUITE_P(Models, CardPowerCut, ::testing::Values(CutModel::clean, CutModel::unflushed),
                         [](const auto &info) { return std::string(cut_model_name(info.param)); });

} // namespace
