// The window while a command runs on its worker: on a slowed card the
// window keeps handling events and repainting, the progress bar advances,
// the commands that touch a card are disabled and come back, and a close
// waits for the card. The machine's disk events re-list the cards, and the
// selection stays on its card. Screenshots of an install (during and after)
// go into the build tree, in English and, in the German pass, in German.
#include "form_fixture.h"

#include "gui_environment.h"
#include "installer/cards/card.h"
#include "installer/disks/disk_events.h"
#include "support/sd_card_model.h"
#include "support/sizes.h"

#include <cstdlib>
#include <cstring>
#include <set>
#include <unistd.h>
#include <wx/timer.h>
#include <wx/weakref.h>

namespace {

// What a timer on the window's thread saw while the command ran: if the
// worker blocked that thread, it would see nothing.
struct Watch {
    int ticks = 0;
    int paints = 0;
    int disabledTicks = 0;
    std::vector<int> gauge;   // distinct gauge values, in the order seen
    std::set<wxString> texts; // progress texts seen
    bool screenshot = false;
};

class WorkerTest : public FormTest {
protected:
    // Installs a 3 MiB image on a card whose every write takes writeDelayUs,
    // watching the window with a 40 ms timer meanwhile; takes a screenshot
    // once the copy is a third done when shotName is given.
    Watch InstallWatched(PreformattedCard &card, unsigned writeDelayUs, const std::string &shotName,
                         const wxString &done, const wxString &success)
    {
        OpenForm();
        DoubleClickRow(RowOf(card));
        TypePath(HostFile("KT4410.brn", pattern_bytes(3 * MiB, 17)));
        Watch watch;
        wxTimer timer;
        m_form->m_statusBar->Bind(wxEVT_PAINT, [&watch](wxPaintEvent &event) {
            watch.paints++;
            event.Skip();
        });
        timer.Bind(wxEVT_TIMER, [&](wxTimerEvent &) {
            if (!m_form->CommandRunning())
                return;
            watch.ticks++;
            if (!m_form->m_installButton->IsEnabled() && !m_form->m_refreshButton->IsEnabled())
                watch.disabledTicks++;
            const int value = m_form->m_progressGauge->GetValue();
            if (m_form->m_progressGauge->IsShown() && (watch.gauge.empty() || watch.gauge.back() != value))
                watch.gauge.push_back(value);
            watch.texts.insert(m_form->m_progressText->GetLabel());
            m_form->m_statusBar->Refresh();
            if (!shotName.empty() && !watch.screenshot && value > 300 && value < 1000) {
                watch.screenshot = true;
                Screenshot(shotName);
            }
        });
        SdCardModel slowCard(writeDelayUs);
        timer.Start(40);
        wxTEST_DIALOG(ClickButton(m_form->m_installButton), ExpectMessageBox(done, success, wxOK | wxCENTRE));
        timer.Stop();
        return watch;
    }
};

TEST_F(WorkerTest, InstallOnASlowCardKeepsTheWindowDrawingWithProgressAndCommandsDisabled)
{
    PreformattedCard &card = AddCard(ThreePieceCardParams());
    const Watch watch = InstallWatched(card, 60000, "holvik-install-progress.png", "Done!", "Success");

    EXPECT_GT(watch.ticks, 20) << "the window's thread stood still during the install";
    EXPECT_GT(watch.paints, 5) << "the window did not repaint during the install";
    EXPECT_EQ(watch.disabledTicks, watch.ticks) << "a card command was enabled while the install ran";
    // The copy climbs piece by piece (the read-back, not slowed, is over
    // between two ticks).
    int climbs = 0;
    for (size_t i = 1; i < watch.gauge.size(); i++)
        climbs += watch.gauge[i] > watch.gauge[i - 1];
    EXPECT_GE(climbs, 2) << testing::PrintToString(watch.gauge);
    EXPECT_TRUE(watch.screenshot) << "no moment with the bar part way";
    bool attemptShown = false, speedShown = false, settleShown = false;
    for (const wxString &text : watch.texts) {
        attemptShown = attemptShown || text.StartsWith("Attempt 1 of 3: ");
        speedShown = speedShown || text.EndsWith(" MB/s");
        settleShown = settleShown || text == "Attempt 1 of 3: the card settles for 3 s";
    }
    EXPECT_TRUE(attemptShown && speedShown && settleShown) << testing::PrintToString(watch.texts);

    // After it: the commands are back, the bar is gone, the texts are those
    // of before.
    EXPECT_TRUE(m_form->m_installButton->IsEnabled());
    EXPECT_TRUE(m_form->m_refreshButton->IsEnabled());
    EXPECT_FALSE(m_form->m_progressGauge->IsShown());
    EXPECT_EQ(Status(), "Firmware file installed successfully.");
    EXPECT_EQ(Guidance(), "Firmware file installed successfully.");
    m_form->Raise();
    ProcessEventsFor(300);
    Screenshot("holvik-install-done.png");
    const std::vector<CardFile> expected{{"KT4410.brn", pattern_bytes(3 * MiB, 17)}};
    EXPECT_TRUE(FirmwareOnCard(card) == expected);
}

// Closing during an install is held off until the card is consistent;
// then the window closes by itself.
TEST_F(WorkerTest, CloseDuringAnInstallWaitsForTheCard)
{
    PreformattedCard &card = AddCard(ThreePieceCardParams());
    OpenForm();
    DoubleClickRow(RowOf(card));
    TypePath(HostFile("KT4410.brn", pattern_bytes(3 * MiB, 23)));
    bool closeTried = false;
    wxTimer timer;
    timer.Bind(wxEVT_TIMER, [&](wxTimerEvent &) {
        if (!closeTried && m_form->CommandRunning() && m_form->m_progressGauge->GetValue() > 0) {
            closeTried = true;
            EXPECT_FALSE(m_form->Close()) << "the window closed during the install";
            EXPECT_EQ(Status(), "The window closes once the running command has ended.");
        }
    });
    wxWeakRef<FormUnderTest> form(m_form);
    SdCardModel slowCard(40000);
    timer.Start(40);
    wxTEST_DIALOG(ClickButton(m_form->m_installButton), ExpectMessageBox("Done!", "Success", wxOK | wxCENTRE));
    timer.Stop();
    ProcessEventsFor(100);
    ASSERT_TRUE(closeTried);
    EXPECT_FALSE(form) << "the window did not close after the install";
    if (!form)
        m_form = nullptr; // the toolkit deleted it
    const std::vector<CardFile> expected{{"KT4410.brn", pattern_bytes(3 * MiB, 23)}};
    EXPECT_TRUE(FirmwareOnCard(card) == expected);
}

// The rows follow the machine's disk events (fed by hand here); the selected
// card stays selected wherever its row goes.
TEST_F(WorkerTest, DiskEventsAddAndRemoveRowsAndTheSelectionStaysOnItsCard)
{
    PreformattedCard &first = AddCard();
    PreformattedCard &second = AddCard();
    auto events = std::make_unique<ManualDiskEventSource>();
    ManualDiskEventSource *source = events.get();
    OpenForm({}, std::move(events));
    EXPECT_TRUE(source->watching()) << "the window did not start its event source";
    SelectRow(RowOf(second));
    ASSERT_EQ(Chosen(), std::vector<int>{1});
    const std::vector<uint8_t> firstImage = first.img.snapshot();

    auto fire = [&]() {
        source->fire();
        source->flush();      // the source has called the window
        ProcessEventsFor(50); // which lists again on its own thread
        WaitForCommand();
    };
    // The first card is pulled: its row goes, the second moves up, selected.
    ASSERT_EQ(truncate(first.img.c_path(), 0), 0);
    fire();
    ASSERT_EQ(m_form->m_diskList->GetCount(), 1u);
    EXPECT_EQ(m_form->m_disks[0].device_id, second.img.path());
    EXPECT_EQ(Chosen(), std::vector<int>{0});
    // It comes back: its row returns in front, the selection stays behind it.
    first.img.write(0, firstImage);
    fire();
    ASSERT_EQ(m_form->m_diskList->GetCount(), 2u);
    EXPECT_EQ(Chosen(), std::vector<int>{RowOf(second)});
    EXPECT_EQ(RowOf(second), 1);
    EXPECT_EQ(Guidance(), "Click the browse button to select the upgrade file") << "guidance as for a selection";
}

// A helper that could not be asked (the password dialog dismissed): the
// disks are not listed, the status bar says why, and Refresh tries again.
class UnreachableHelper : public CardService {
public:
    DiskListing list(const std::vector<std::string> &) override { return DiskListing{{}, false, REASON}; }
    DiskStatus status(const std::string &) override { return DiskStatus(); }
    InstallResult install(const InstallRequest &, InstallObserver &) override
    {
        return install_failed(InstallFailure::SERVICE, FS_DEVICE, REASON);
    }
    fs_result uninstall(const std::string &) override { return FS_DEVICE; }
    void restart() override { restarts++; }
    static constexpr const char *REASON = "the authentication was dismissed";
    int restarts = 0;
};

TEST_F(WorkerTest, AHelperThatCannotBeAskedIsNamedInTheStatusBar)
{
    auto helper = std::make_unique<UnreachableHelper>();
    UnreachableHelper *asked = helper.get();
    OpenForm({}, nullptr, std::move(helper));
    EXPECT_EQ(m_form->m_diskList->GetCount(), 0u);
    EXPECT_EQ(Status(), "Physical disks are not listed: the authentication was dismissed");
    // Refresh tries the helper again.
    EXPECT_EQ(asked->restarts, 0);
    ClickButton(m_form->m_refreshButton);
    EXPECT_EQ(asked->restarts, 1);
}

// The German pass: the same install, for the German screenshots and texts.
class GermanWorkerTest : public WorkerTest {
protected:
    void SetUp() override
    {
        if (!GermanPass())
            GTEST_SKIP() << "runs with LANGUAGE=de";
    }
};

TEST_F(GermanWorkerTest, InstallShowsGermanProgress)
{
    PreformattedCard &card = AddCard(ThreePieceCardParams());
    const Watch watch = InstallWatched(card, 60000, "holvik-install-progress-de.png", "Fertig!", "Erfolg");
    bool german = false;
    for (const wxString &text : watch.texts)
        german = german || text.StartsWith("Versuch 1 von 3: ");
    EXPECT_TRUE(german) << testing::PrintToString(watch.texts);
    EXPECT_EQ(Status(), "Firmware-Datei erfolgreich installiert.");
    m_form->Raise();
    ProcessEventsFor(300);
    Screenshot("holvik-install-done-de.png");
}

} // namespace
