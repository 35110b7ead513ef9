// The card commands: Install, the double click that uninstalls, Refresh,
// with their status, guidance and message-box texts, checked on the image.
#include "form_fixture.h"

#include "gui_environment.h"
#include "installer/cards/card.h"
#include "support/fault_device.h"
#include "support/volume_check.h"

namespace {

// Rows follow the order of AddCard, because OpenForm hands the image paths to the window in that
// order. The device id of an image entry is its path, which is also what RowOf searches for.
TEST_F(FormTest, ListsEveryCardImageAsLabelAndVolumes)
{
    PreformattedCard &first = AddCard();
    PreformattedCard &second = AddCard();
    TempImage blank(64ull * 1024 * 1024, "blank.img"); // carries no card: not listed
    FormUnderTest &form = OpenForm();

    // A fatal check, because the lines below index entries 0 and 1 and would read past the end of
    // a shorter list.
    ASSERT_EQ(form.m_disks.size(), 2u);
    EXPECT_EQ(form.m_disks[0].device_id, first.img.path());
    EXPECT_EQ(form.m_disks[1].device_id, second.img.path());
    ASSERT_EQ(form.m_diskList->GetCount(), 2u);
    // Both images are named card.img: their whole paths tell them apart. An
    // image file has no host volumes. The fixture's placeholders are two
    // 4 KiB groups each.
    EXPECT_EQ(form.m_diskList->GetString(0),
              wxString::FromUTF8("HOLVIKCARD \u2014 " + first.img.path() + ", 64 MB - Firmware space: 8.0 KB"));
    EXPECT_EQ(form.m_diskList->GetString(1),
              wxString::FromUTF8("HOLVIKCARD \u2014 " + second.img.path() + ", 64 MB - Firmware space: 8.0 KB"));
    EXPECT_TRUE(Chosen().empty());
}

// The only thing wrong here is the missing selection, so the box, the status line and the guidance
// must all speak of the disk and not of the file.
TEST_F(FormTest, InstallWithoutSelectedDiskReportsItAndWritesNothing)
{
    PreformattedCard &card = AddCard();
    OpenForm();
    TypePath(HostFile("KT4410.brn", pattern_bytes(100, 4)));
    // The snapshot is taken once the window is open, so the comparison covers just what the click
    // does to the image.
    const std::vector<uint8_t> before = card.img.snapshot();

    // The click runs inside wxTEST_DIALOG, which fails if the box never appears. ClickButton
    // returns after the command has ended, so a box shown at the very end of the command is still
    // caught in here.
    wxTEST_DIALOG(ClickButton(m_form->m_installButton),
                  ExpectMessageBox("No disk be selected!", "Error", wxOK | wxCENTRE | wxICON_ERROR));
    EXPECT_EQ(Status(), "ERROR: No disk be selected!");
    EXPECT_EQ(Guidance(), "Double click the disk list to select disk");
    EXPECT_TRUE(card.img.snapshot() == before) << "the card changed";
}

// The card stays chosen through all three cases, so each refusal comes from the path alone. The
// guidance then points back to the file step.
TEST_F(FormTest, InstallOfAMissingFileReportsItAndLeavesTheCardAlone)
{
    PreformattedCard &card = AddCard();
    OpenForm();
    DoubleClickRow(RowOf(card));
    // Taken after the double click, because that also runs an uninstall, which may write to the
    // card. Taken earlier, the snapshot could differ for reasons that have nothing to do with the
    // refused install.
    const std::vector<uint8_t> before = card.img.snapshot();
    const wxString missing = "The firmware file does not exist. Check its name and folder, and choose it again.";
    const wxString folder = "The firmware path names a folder, not a file. Choose the firmware file itself.";
    const struct {
        std::string path;
        wxString shown;
    } cases[] = {{HostDir() + "/missing.brn", missing}, {HostDir(), folder}, {std::string(), missing}};
    // The three paths are a name that does not exist, a folder and an empty text. The empty one is
    // reported like a missing file; only the folder has a message of its own.
    for (const auto &[path, shown] : cases) {
        TypePath(path);
        wxTEST_DIALOG(ClickButton(m_form->m_installButton),
                      ExpectMessageBox(shown, "Error", wxOK | wxCENTRE | wxICON_ERROR));
        EXPECT_EQ(Status(), "ERROR: " + shown) << "'" << path << "'";
        EXPECT_EQ(Guidance(), "Click the browse button to select the upgrade file");
    }
    EXPECT_TRUE(card.img.snapshot() == before) << "the card changed";
}

// A card that takes no writes past its reserved region: every attempt
// fails on its first write there, and the window says so with the result
// code and the device's own reason.
TEST_F(FormTest, InstallOnACardThatRefusesWritesShowsTheDevicesReason)
{
    PreformattedCard &card = AddCard();
    // The byte positions of the regions are computed from this very image, so the fault below
    // starts at the right place whatever layout the fixture's parameters gave.
    CardGeometry geo;
    ASSERT_TRUE(card_geometry(card.img, &geo, card.volume_pos()));
    OpenForm();
    DoubleClickRow(RowOf(card));
    TypePath(HostFile("KT4410.brn", pattern_bytes(3000, 8)));
    // The uninstall of the double click has ended by now and the fault is not yet set, so this is
    // the state the failed install must leave behind.
    const std::vector<uint8_t> before = card.img.snapshot();
    const wxString reason = "Error occurred when write device, reason: Input/output error (ERR=5)";
    const wxString shown = "The card could not be read or written. Insert it again and retry; if it keeps failing, the "
                           "card or the reader may be faulty. (DEVICE: " + reason + ")";
    {
        FaultDevice device;
        // The first position past the reserved region: mounting and any write below it still work,
        // and the install gets as far as its first write from here on.
        device.failing_writes_from = geo.fat_pos;
        ::testing::internal::CaptureStderr();
        wxTEST_DIALOG(ClickButton(m_form->m_installButton),
                      ExpectMessageBox(shown, "Error", wxOK | wxCENTRE | wxICON_ERROR));
        ::testing::internal::GetCapturedStderr();
    }
    EXPECT_EQ(Status(), "ERROR: " + shown);
    // The whole image is compared, including the reserved region where writes still succeeded.
    // Whatever an attempt changed there must have been put back.
    EXPECT_TRUE(card.img.snapshot() == before) << "the card changed";
}

// The second image is chosen by an exact, case-sensitive match of the host name. "KT4410x.brn"
// keeps its name on the card, while "kt4410x.brn" differs in one letter's case and lands in
// KT4410.brn like "release-7.brn" does.
TEST_F(FormTest, InstallPutsOnlyTheExactSecondImageNameIntoTheSecondImage)
{
    struct Case {
        const char *hostName;
        const char *cardName;
    } cases[] = {
        {"KT4410x.brn", "KT4410x.brn"},
        {"kt4410x.brn", "KT4410.brn"},
        {"KT4410.brn", "KT4410.brn"},
        {"release-7.brn", "KT4410.brn"},
    };
    // The seed goes up with each case (10, 11, 12, 13), so the contents differ and bytes from
    // another case could not pass for the right ones.
    uint32_t seed = 10;
    for (const Case &c : cases) {
        PreformattedCard &card = AddCard();
        OpenForm();
        const std::vector<uint8_t> bytes = pattern_bytes(2500, seed++);
        DoubleClickRow(RowOf(card));
        TypePath(HostFile(c.hostName, bytes));
        wxTEST_DIALOG(ClickButton(m_form->m_installButton),
                      ExpectMessageBox("Done!", "Success", wxOK | wxCENTRE));
        EXPECT_EQ(Status(), "Firmware file installed successfully.") << c.hostName;

        // The whole list is compared, not just one name, so a second file left in SYSTEM would
        // fail the case too.
        const std::vector<CardFile> expected{{c.cardName, bytes}};
        EXPECT_TRUE(FirmwareOnCard(card) == expected) << c.hostName << " should be SYSTEM/" << c.cardName;
        // Each case starts from a new card and a new window. The pointer is cleared so that
        // TearDown does not destroy this window again, and the cards are dropped because OpenForm
        // would otherwise list the earlier ones too.
        m_form->Destroy();
        m_form = nullptr;
        m_cards.clear();
    }
}

// With a spare placeholder the install replaces the image whole; without
// one it rewrites it in place, and the status bar tells the user so.
TEST_F(FormTest, InstallWithoutASparePlaceholderSaysItRewroteInPlace)
{
    PreformattedCard &card = AddCard();
    // Files hold every placeholder but one: the first install takes it and
    // the second finds no spare.
    ASSERT_EQ(card.mount(), FS_SUCCESS);
    // Counting from 1 creates one file fewer than there are placeholders: with 4 of them, f1, f2
    // and f3 are made and one stays free.
    for (uint32_t i = 1; i < card.params.placeholders; i++)
        ASSERT_EQ(fs_create(&card.vol, ("SYSTEM/f" + std::to_string(i)).c_str()), FS_SUCCESS);
    // The volume has to be unmounted before the window opens, since the window reads and writes
    // the same image through a mount of its own.
    ASSERT_EQ(card.unmount(), FS_SUCCESS);
    OpenForm();
    DoubleClickRow(RowOf(card));
    const struct Step {
        std::vector<uint8_t> bytes;
        const char *status;
    } steps[] = {{pattern_bytes(2500, 31), "Firmware file installed successfully."},
                 {pattern_bytes(2600, 32), "Firmware file installed in place: the card has no spare placeholder."}};
    // Both steps run on the same card and window, and the second depends on the first having used
    // up the spare. The sizes and seeds differ, so the old image cannot pass for the new one.
    for (const Step &step : steps) {
        TypePath(HostFile("KT4410.brn", step.bytes));
        wxTEST_DIALOG(ClickButton(m_form->m_installButton), ExpectMessageBox("Done!", "Success", wxOK | wxCENTRE));
        EXPECT_EQ(Status(), step.status);
        bool found = false;
        // The filler files are in SYSTEM as well, so the image is looked up by name instead of
        // comparing the whole list.
        for (const CardFile &file : FirmwareOnCard(card))
            if (file.name == "KT4410.brn") {
                found = true;
                EXPECT_TRUE(file.bytes == step.bytes);
            }
        EXPECT_TRUE(found);
    }
}

// The images are put on the card directly through the installer, before the window opens, so the
// window's own part in this test is the uninstall alone.
TEST_F(FormTest, DoubleClickUninstallsBothImagesWithoutAnyBox)
{
    PreformattedCard &card = AddCard();
    std::string error;
    ASSERT_EQ(install_firmware_retrying(image_disk_entry(card.img.path()), HostFile("a.brn", pattern_bytes(900, 5)),
                                        error, false, 0),
              FS_SUCCESS);
    ASSERT_EQ(install_firmware_retrying(image_disk_entry(card.img.path()), HostFile("b.brn", pattern_bytes(700, 6)),
                                        error, true, 0),
              FS_SUCCESS);
    // Shows that the two installs, which differ in the flag before the last argument, made two
    // files and the second did not replace the first. Without this the test could pass with one
    // image removed.
    ASSERT_EQ(FirmwareOnCard(card).size(), 2u);
    OpenForm();

    DoubleClickRow(RowOf(card));
    EXPECT_TRUE(TakeUnexpectedDialogs().empty());
    EXPECT_EQ(Status(), "Firmware files uninstalled successfully.");
    // The card stays chosen after the uninstall and no path was typed, so the next step offered is
    // the file.
    EXPECT_EQ(Guidance(), "Click the browse button to select the upgrade file");
    EXPECT_TRUE(FirmwareOnCard(card).empty());
}

TEST_F(FormTest, DoubleClickOnACardThatCannotBeWrittenReportsInTheStatusBarOnly)
{
    PreformattedCard &card = AddCard();
    OpenForm();
    // The card goes away after it was listed: the write mount fails.
    const int row = RowOf(card);
    // The file keeps its listed path but has no bytes left. The row was looked up before this, and
    // the window still holds the entry from its first listing.
    ASSERT_EQ(truncate(card.img.c_path(), 0), 0);
    DoubleClickRow(row);
    EXPECT_TRUE(TakeUnexpectedDialogs().empty());
    EXPECT_EQ(Status(), "ERROR: The card could not be read or written. Insert it again and retry; if it keeps "
                        "failing, the card or the reader may be faulty. (DEVICE)");
}

TEST_F(FormTest, DoubleClickWithoutARowDoesNothing)
{
    AddCard();
    OpenForm();
    // The event is built by hand because DoubleClickRow selects a row first. Without SetInt it
    // carries 0, which is also the number of the first row, so the window must go by the selection
    // and not by the event.
    wxCommandEvent event(wxEVT_LISTBOX_DCLICK, m_form->m_diskList->GetId());
    event.SetEventObject(m_form->m_diskList);
    m_form->m_diskList->GetEventHandler()->ProcessEvent(event);
    EXPECT_EQ(Status(), "");
    EXPECT_EQ(Guidance(), "Double click the disk list to select disk");
}

TEST_F(FormTest, RefreshClearsTheSelectionAndListsNewCards)
{
    PreformattedCard &card = AddCard();
    FormUnderTest &form = OpenForm();
    DoubleClickRow(RowOf(card));
    TypePath(HostFile("fw.brn", pattern_bytes(10, 7)));
    // The guidance says this once a card is chosen and a file is named. It is checked first so
    // that the change after Refresh is known to come from Refresh.
    ASSERT_EQ(Guidance(), "Ready to install the upgrade file");

    ClickButton(form.m_refreshButton);
    EXPECT_TRUE(Chosen().empty());
    EXPECT_EQ(form.m_diskList->GetCount(), 1u);
    // The guidance falls back to the disk step because that comes before the file step, even
    // though a path had been typed.
    EXPECT_EQ(Guidance(), "Double click the disk list to select disk");
    EXPECT_EQ(form.m_infoText->GetLabel(), "Invalid Disk!");
}

TEST_F(FormTest, DiskInformationDescribesTheSelectedCard)
{
    // Placeholders of 300 groups of 4 KiB: 1.17 MB of firmware space, shown
    // rounded down.
    PreformattedCardParams params;
    // 300 groups of 4 KiB are 1200 KiB, or 1.17 MB. Ordinary rounding would show 1.2, so the
    // expected 1.1 tells the two apart.
    params.groups_each = 300;
    PreformattedCard &card = AddCard(params);
    FormUnderTest &form = OpenForm();
    DoubleClickRow(RowOf(card));
    // The volume runs from sector 2048 to the image's end.
    const uint64_t volumeMib = (card.img.size() - uint64_t(CARD_START_SECTOR) * 512) >> 20;
    char size[32];
    snprintf(size, sizeof size, "%.1f GB", volumeMib / 1024.0);
    EXPECT_EQ(form.m_infoText->GetLabel(), wxString("Caption: Disk image\nDevice: ") + card.img.path() +
                                               "\nVolumes: \nFS Label: HOLVIKCARD\nFS Size: " + size +
                                               "\nFirmware space: 1.1 MB\nFW Upgrade Files: Not found\n");
    // A null entry stands for no single disk to describe and gives the same text as an empty
    // selection.
    EXPECT_EQ(form.BuildDiskInfoText(nullptr), "Invalid Disk!");
}

// A card whose drive lost its first sector to a cut while it was open for
// writing: the copy kept on the card is announced in the row and the
// information, and the double click's uninstall puts it back.
TEST_F(FormTest, ACardMissingItsPartitionTableSaysSoUntilTheUninstallPutsItBack)
{
    PreformattedCard &card = AddCard();
    CardGeometry geo;
    ASSERT_TRUE(card_geometry(card.img, &geo, card.volume_pos()));
    // The sector is read before anything is changed, since it serves both as the copy stored on
    // the card and as the expected result at the end.
    const std::vector<uint8_t> first = card.img.read(0, 512);
    card.img.write(geo.first_sector_copy_pos, first);
    card.img.write(0, std::vector<uint8_t>(512, 0));
    FormUnderTest &form = OpenForm();
    EXPECT_EQ(form.m_diskList->GetString(RowOf(card)),
              wxString::FromUTF8("HOLVIKCARD \u2014 card.img, 64 MB - partition table missing - Firmware space: 8.0 KB"));
    // Copied by value, so the pointer given to BuildDiskInfoText does not depend on the window's
    // list staying as it is while commands run.
    const DiskEntry disk = form.m_disks[RowOf(card)];
    EXPECT_TRUE(form.BuildDiskInfoText(&disk).EndsWith(
        "\nFW Upgrade Files: Not found\nPartition table: missing, the next install or uninstall puts the card's "
        "copy back\n"))
        << form.BuildDiskInfoText(&disk);

    DoubleClickRow(RowOf(card));
    EXPECT_TRUE(card.img.read(0, 512) == first) << "the first sector did not come back";
    // Once the sector is back in place its copy must be gone: the slot holds zeros again, and the
    // information no longer announces a missing table.
    EXPECT_TRUE(card.img.read(geo.first_sector_copy_pos, 512) == std::vector<uint8_t>(512, 0));
    EXPECT_TRUE(form.BuildDiskInfoText(&disk).EndsWith("\nFW Upgrade Files: Not found\n"));
    // Refresh lists the cards anew, so the row is judged as built from the repaired image. RowOf
    // is asked again because the list was rebuilt.
    ClickButton(form.m_refreshButton);
    EXPECT_EQ(form.m_diskList->GetString(RowOf(card)),
              wxString::FromUTF8("HOLVIKCARD \u2014 card.img, 64 MB - Firmware space: 8.0 KB"));
}

} // namespace
