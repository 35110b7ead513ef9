// Several cards chosen at once: rows that tell cards of one label apart,
// Ctrl+A choosing every card, the double click on the clicked card alone, an
// install onto four cards of which one fails midway (the other three hold
// the image as mtools reads it, the failed one its old firmware, the box and
// the status bar say so), Stop while four are written (each keeps its old
// firmware), a batch over the limit refused before anything starts, and
// screenshots of the rows in English and German.
#include "form_fixture.h"

#include "fs/device/blkdev_seam.h"
#include "gui_environment.h"
#include "installer/cards/card.h"
#include "installer/cards/card_row.h"
#include "installer/cards/install_batch.h"
#include "support/peers.h"
#include "support/sizes.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <unistd.h>
#include <wx/timer.h>

namespace {

std::string RealPath(const std::string &path)
{
    char real[PATH_MAX];
    return realpath(path.c_str(), real) ? std::string(real) : path;
}

// Every transfer passes on to the file, but the writes to one card image
// (its handle's file, found through /proc/self/fd) fail with EIO once that
// card has taken failAfter bytes, as a card that breaks midway; and with
// holdAfter, the other cards' writes past that many bytes each wait until
// Release(), so that the window can be seen with them part way. The seam
// is process-wide and the cards are written from threads of their own.
class CardBreaksMidway : public blkdev_seam {
public:
    CardBreaksMidway(const std::string &victim, uint64_t failAfter, uint64_t holdAfter = UINT64_MAX)
        : blkdev_seam{Read, Write, Flush}, m_victim(RealPath(victim)), m_failAfter(failAfter), m_holdAfter(holdAfter)
    {
        blkdev_set_seam(this);
    }
    ~CardBreaksMidway()
    {
        Release();
        blkdev_set_seam(nullptr);
    }
    CardBreaksMidway(const CardBreaksMidway &) = delete;
    CardBreaksMidway &operator=(const CardBreaksMidway &) = delete;

    uint64_t failedWrites() const { return m_failed; }
    void Release()
    {
        std::lock_guard<std::mutex> lock(m_lock);
        m_released = true;
        m_go.notify_all();
    }

private:
    static std::string FileOf(intptr_t handle)
    {
        char link[PATH_MAX];
        const std::string fd = "/proc/self/fd/" + std::to_string(handle);
        const ssize_t n = readlink(fd.c_str(), link, sizeof link - 1);
        return n > 0 ? std::string(link, size_t(n)) : std::string();
    }
    static blkdev_io Read(blkdev_seam *, intptr_t handle, void *buf, size_t len, uint64_t pos)
    {
        return blkdev_sys_read(handle, buf, len, pos);
    }
    static blkdev_io Write(blkdev_seam *seam, intptr_t handle, const void *buf, size_t len, uint64_t pos)
    {
        auto *self = static_cast<CardBreaksMidway *>(seam);
        const std::string file = FileOf(handle);
        std::unique_lock<std::mutex> lock(self->m_lock);
        const uint64_t taken = self->m_written[file] += len;
        if (file == self->m_victim) {
            if (taken > self->m_failAfter) {
                self->m_failed++;
                return blkdev_io_errno(EIO);
            }
        } else if (taken > self->m_holdAfter) {
            // Bounded, so that a test whose moment never comes fails
            // instead of hanging.
            self->m_go.wait_for(lock, std::chrono::seconds(60), [self]() { return self->m_released; });
        }
        lock.unlock();
        return blkdev_sys_write(handle, buf, len, pos);
    }
    static blkdev_error Flush(blkdev_seam *, intptr_t handle) { return blkdev_sys_flush(handle); }

    const std::string m_victim;
    const uint64_t m_failAfter;
    const uint64_t m_holdAfter;
    std::mutex m_lock;
    std::condition_variable m_go;
    bool m_released = false;
    std::map<std::string, uint64_t> m_written;
    std::atomic<uint64_t> m_failed{0};
};

class BatchTest : public FormTest {
protected:
    // Four cards, each holding an old image; the form open over them.
    void FourCardsWithOldFirmware()
    {
        for (int i = 0; i < 4; i++) {
            PreformattedCard &card = AddCard(ThreePieceCardParams());
            std::string reason;
            ASSERT_EQ(install_firmware_retrying(image_disk_entry(card.img.path()), HostFile("old.brn", OldImage()),
                                                reason, false, 0),
                      FS_SUCCESS)
                << reason;
        }
        OpenForm();
        ASSERT_EQ(m_form->m_diskList->GetCount(), 4u);
    }
    static std::vector<uint8_t> OldImage() { return pattern_bytes(300 * 1024, 41); }
    static std::vector<uint8_t> NewImage() { return pattern_bytes(2 * MiB, 42); }

    // The card's name in its row of several and in the failures' box.
    wxString CardName(int row) const
    {
        const DiskEntry &disk = m_form->m_disks[size_t(row)];
        return wxString::FromUTF8(card_identity_text(disk, get_disk_status(disk.device_id), m_form->m_disks));
    }

    // Four cards written at once, the third breaking midway, a screenshot
    // taken while it settles and the others are part way.
    void ScreenshotOfFourCardsBeingInstalled(const std::string &name, const wxString &settling,
                                            const wxString &summary);
};

TEST_F(BatchTest, RowsOfCardsWithOneLabelDifferAndCtrlAChoosesThemAll)
{
    AddCard();
    AddCard();
    // A third image of another name, of the same label and size.
    TempImage other(64 * MiB, "kt4410-spare.img");
    ASSERT_EQ(preformatted_card_make(other.path(), PreformattedCardParams{}), FS_SUCCESS);
    FormUnderTest &form = OpenForm({other.path()});
    ASSERT_EQ(form.m_diskList->GetCount(), 3u);
    for (unsigned i = 0; i < 3; i++) {
        EXPECT_TRUE(form.m_diskList->GetString(i).StartsWith("HOLVIKCARD \u2014 ")) << form.m_diskList->GetString(i);
        for (unsigned j = i + 1; j < 3; j++)
            EXPECT_NE(form.m_diskList->GetString(i), form.m_diskList->GetString(j));
    }
    // The two card.img by their whole paths, the other by its name alone.
    EXPECT_EQ(form.m_diskList->GetString(2),
              wxString::FromUTF8("HOLVIKCARD \u2014 kt4410-spare.img, 64 MB - Firmware space: 8.0 KB"));

    TypePath(HostFile("KT4410.brn", pattern_bytes(100, 3)));
    SelectAllCards();
    EXPECT_EQ(Chosen(), (std::vector<int>{0, 1, 2}));
    EXPECT_EQ(Guidance(), "3 cards chosen. Ready to install the upgrade file");
    EXPECT_TRUE(form.m_infoText->GetLabel().StartsWith("3 cards chosen.\n")) << form.m_infoText->GetLabel();
    EXPECT_TRUE(form.m_infoText->GetLabel().Contains(form.m_diskList->GetString(2)));
}

// The double click uninstalls the card clicked, never the others chosen
// with it, and leaves that card alone chosen.
TEST_F(BatchTest, DoubleClickActsOnTheClickedCardOnly)
{
    FourCardsWithOldFirmware();
    SelectAllCards();
    ASSERT_EQ(Chosen().size(), 4u);
    // As a double click with Ctrl held sends it: the choice stays as it was.
    wxCommandEvent event(wxEVT_LISTBOX_DCLICK, m_form->m_diskList->GetId());
    event.SetEventObject(m_form->m_diskList);
    event.SetInt(2);
    m_form->m_diskList->GetEventHandler()->ProcessEvent(event);
    WaitForCommand();

    EXPECT_EQ(Chosen(), std::vector<int>{2});
    EXPECT_EQ(Status(), "Firmware files uninstalled successfully.");
    EXPECT_EQ(Guidance(), "Click the browse button to select the upgrade file");
    for (int row = 0; row < 4; row++) {
        const size_t card = size_t(row);
        ASSERT_EQ(m_cards[card]->img.path(), m_form->m_disks[card].device_id);
        const std::vector<CardFile> expected =
            row == 2 ? std::vector<CardFile>{} : std::vector<CardFile>{{"KT4410.brn", OldImage()}};
        EXPECT_TRUE(FirmwareOnCard(*m_cards[card]) == expected) << "row " << row;
    }
}

// Four cards at once, the third breaking midway through its copy: three
// hold the new image, the third its old one; its row and the one box name
// it with the reason, the status bar counts the cards installed.
TEST_F(BatchTest, FourCardsInstalledAtOnceOneBreakingMidway)
{
    FourCardsWithOldFirmware();
    TypePath(HostFile("KT4410.brn", NewImage()));
    SelectAllCards();
    const std::vector<wxString> names{CardName(0), CardName(1), CardName(2), CardName(3)};

    bool disabledThroughout = true, rowsShown = false;
    wxTimer timer;
    timer.Bind(wxEVT_TIMER, [&](wxTimerEvent &) {
        if (!m_form->CommandRunning())
            return;
        rowsShown = rowsShown || (m_form->m_batchRows->IsShown() && m_form->m_cardRows.size() == 4);
        disabledThroughout = disabledThroughout && !m_form->m_installButton->IsEnabled() &&
                             !m_form->m_refreshButton->IsEnabled();
    });
    wxString message, caption;
    {
        CardBreaksMidway breaks(m_cards[2]->img.path(), MiB + MiB / 2);
        timer.Start(40);
        wxTEST_DIALOG(ClickButton(m_form->m_installButton),
                      KeepMessageBox(&message, &caption, wxOK | wxCENTRE | wxICON_ERROR));
        timer.Stop();
        EXPECT_GT(breaks.failedWrites(), 0u) << "the card never broke";
    }
    EXPECT_TRUE(rowsShown) << "no row per card while they were written";
    EXPECT_TRUE(disabledThroughout) << "a card command was enabled while the cards were written";
    EXPECT_TRUE(m_form->m_installButton->IsEnabled());

    EXPECT_EQ(Status(), "3 of 4 cards installed");
    EXPECT_EQ(caption, "Error");
    EXPECT_TRUE(message.StartsWith("The firmware file was not installed on these cards:\n\n" + names[2] + ": "))
        << message;
    for (int row : {0, 1, 3})
        EXPECT_FALSE(message.Contains(names[size_t(row)])) << message;

    ASSERT_EQ(m_form->m_cardRows.size(), 4u);
    for (size_t card = 0; card < 4; card++) {
        EXPECT_EQ(m_form->m_cardRows[card].name->GetLabel(), names[card]);
        std::string typed;
        const std::vector<uint8_t> onCard = mtype_bytes(m_cards[card]->img.path(), FIRMWARE_MAIN_PATH, &typed);
        if (card == 2) {
            EXPECT_TRUE(onCard == OldImage()) << "the broken card lost its old firmware: " << typed;
            // The row ends with the reason the box gives.
            EXPECT_EQ(message.AfterFirst('\n').AfterFirst('\n'),
                      names[card] + ": " + m_form->m_cardRows[card].text->GetLabel());
        } else {
            EXPECT_TRUE(onCard == NewImage()) << "card " << card << ": " << typed;
            EXPECT_EQ(m_form->m_cardRows[card].text->GetLabel(), "done");
            EXPECT_EQ(m_form->m_cardRows[card].gauge->GetValue(), m_form->m_cardRows[card].gauge->GetRange());
        }
    }
    // The statuses were read again for every card: the rows of the list
    // are not, as after one card.
    EXPECT_TRUE(m_form->m_batchRows->IsShown()) << "the rows went before the user saw how each card ended";
}

// Stop while four image cards are written through the installer itself:
// every card, held part way through its copy, ends as stopped, its row and
// the box say it keeps its old firmware, and it does.
TEST_F(BatchTest, StopWhileFourCardsAreWrittenLeavesEachItsOldFirmware)
{
    FourCardsWithOldFirmware();
    TypePath(HostFile("KT4410.brn", NewImage()));
    SelectAllCards();
    const std::vector<wxString> names{CardName(0), CardName(1), CardName(2), CardName(3)};
    // No card breaks; each waits past its first piece until released.
    CardBreaksMidway held("", UINT64_MAX, MiB + MiB / 4);
    bool pressed = false;
    wxTimer timer;
    timer.Bind(wxEVT_TIMER, [&](wxTimerEvent &) {
        if (pressed || !m_form->CommandRunning() || m_form->m_cardRows.size() != 4)
            return;
        for (const auto &row : m_form->m_cardRows)
            if (row.gauge->GetValue() == 0)
                return;
        pressed = true;
        wxCommandEvent event(wxEVT_BUTTON, m_form->m_stopButton->GetId());
        event.SetEventObject(m_form->m_stopButton);
        m_form->m_stopButton->GetEventHandler()->ProcessEvent(event);
        held.Release();
    });
    wxString message, caption;
    timer.Start(20);
    wxTEST_DIALOG(ClickButton(m_form->m_installButton),
                  KeepMessageBox(&message, &caption, wxOK | wxCENTRE | wxICON_ERROR));
    timer.Stop();
    ASSERT_TRUE(pressed) << "no moment with every card part way";

    EXPECT_EQ(Status(), "0 of 4 cards installed");
    const wxString stopped = wxString::FromUTF8(
        "The install was stopped before the new firmware was in place; the card keeps its old firmware.");
    for (size_t card = 0; card < 4; card++) {
        EXPECT_TRUE(m_form->m_cardRows[card].text->GetLabel().StartsWith(stopped))
            << m_form->m_cardRows[card].text->GetLabel();
        EXPECT_TRUE(message.Contains(names[card] + ": " + stopped)) << message;
        std::string typed;
        EXPECT_TRUE(mtype_bytes(m_cards[card]->img.path(), FIRMWARE_MAIN_PATH, &typed) == OldImage())
            << "card " << card << ": " << typed;
    }
}

// A service that lists seventeen cards and must never be asked to write one.
class SeventeenCards : public CardService {
public:
    DiskListing list(const std::vector<std::string> &) override
    {
        DiskListing listing;
        for (int i = 0; i < 17; i++)
            listing.disks.emplace_back("/dev/sd" + std::string(1, char('b' + i)), "Generic SD Reader", 7577);
        return listing;
    }
    DiskStatus status(const std::string &device) override
    {
        DiskStatus status;
        status.valid = true;
        status.device = device;
        status.label = "KT4410";
        return status;
    }
    InstallResult install(const InstallRequest &, InstallObserver &) override
    {
        installs++;
        return InstallResult();
    }
    fs_result uninstall(const std::string &) override { return FS_SUCCESS; }
    std::atomic<int> installs{0};
};

TEST_F(BatchTest, MoreCardsThanABatchTakesAreRefusedBeforeAnyIsWritten)
{
    auto service = std::make_unique<SeventeenCards>();
    SeventeenCards *asked = service.get();
    OpenForm({}, nullptr, std::move(service));
    ASSERT_EQ(m_form->m_diskList->GetCount(), 17u);
    EXPECT_EQ(m_form->m_diskList->GetString(16),
              wxString::FromUTF8("KT4410 \u2014 /dev/sdr, 7.3 GB - Firmware space: 0.0 KB"));
    TypePath(HostFile("KT4410.brn", pattern_bytes(100, 5)));
    SelectAllCards();
    const wxString refusal = wxString::FromUTF8(batch_too_many_text(17));
    wxTEST_DIALOG(ClickButton(m_form->m_installButton), ExpectMessageBox(refusal, "Error", wxOK | wxCENTRE | wxICON_ERROR));
    EXPECT_EQ(Status(), "ERROR: " + refusal);
    EXPECT_EQ(asked->installs, 0);
    EXPECT_FALSE(m_form->m_batchRows->IsShown());
}

void BatchTest::ScreenshotOfFourCardsBeingInstalled(const std::string &name, const wxString &settling,
                                                    const wxString &summary)
{
    FourCardsWithOldFirmware();
    TypePath(HostFile("KT4410.brn", NewImage()));
    SelectAllCards();
    // The broken card fails at its first piece of firmware; the others
    // write their first piece and wait until the picture is taken.
    CardBreaksMidway breaks(m_cards[2]->img.path(), 256 * 1024, MiB + MiB / 4);
    bool shot = false;
    wxTimer timer;
    timer.Bind(wxEVT_TIMER, [&](wxTimerEvent &) {
        if (shot || !m_form->CommandRunning() || m_form->m_cardRows.size() != 4)
            return;
        if (m_form->m_cardRows[2].text->GetLabel() == settling && m_form->m_cardRows[0].gauge->GetValue() > 0) {
            shot = true;
            m_form->Raise();
            ProcessEventsFor(50);
            Screenshot(name);
            breaks.Release();
        }
    });
    wxString message, caption;
    timer.Start(20);
    wxTEST_DIALOG(ClickButton(m_form->m_installButton),
                  KeepMessageBox(&message, &caption, wxOK | wxCENTRE | wxICON_ERROR));
    timer.Stop();
    EXPECT_TRUE(shot) << "no moment with the broken card settling and the others part way";
    EXPECT_EQ(Status(), summary);
}

// The rows while four cards are written, one of them broken: in English,
// and in the German pass in German.
TEST_F(BatchTest, ScreenshotOfFourCardsBeingInstalled)
{
    ScreenshotOfFourCardsBeingInstalled("holvik-batch.png", "settling", "3 of 4 cards installed");
}

class GermanBatchTest : public BatchTest {
protected:
    void SetUp() override
    {
        if (!GermanPass())
            GTEST_SKIP() << "runs with LANGUAGE=de";
    }
};

TEST_F(GermanBatchTest, ScreenshotOfFourCardsBeingInstalled)
{
    ScreenshotOfFourCardsBeingInstalled("holvik-batch-de.png", "Ruhepause", "3 von 4 Karten installiert");
}

} // namespace
