// The give-up time: read from the settings store within its bounds, set in
// the Settings dialog of the Cards menu, kept in the store for the next
// window, and put into every install request the window builds. A
// screenshot of the dialog in English and, in the German pass, in German.
#include "form_fixture.h"

#include "gui/settings_dialog.h"
#include "gui_environment.h"
#include "held_cards.h"

#include <wx/fileconf.h>
#include <wx/sstream.h>

namespace {

struct StoredCase {
    const char *stored; // the store's text; null: no entry at all
    unsigned seconds;   // what the window takes
};
void PrintTo(const StoredCase &c, std::ostream *out)
{
    *out << (c.stored ? std::string("\"") + c.stored + "\"" : std::string("no entry")) << " -> " << c.seconds;
}

class StoredGiveUpTime : public testing::TestWithParam<StoredCase> {};

TEST_P(StoredGiveUpTime, IsTakenWithinItsBounds)
{
    const StoredCase c = GetParam();
    wxStringInputStream text(c.stored ? wxString("[Install]\nGiveUpSeconds=") + c.stored + "\n" : wxString());
    wxFileConfig store(text);
    EXPECT_EQ(LoadInstallSettings(&store).give_up_seconds, c.seconds);
}

INSTANTIATE_TEST_SUITE_P(Cases, StoredGiveUpTime,
                         testing::Values(StoredCase{nullptr, 60}, StoredCase{"120", 120}, StoredCase{"10", 10},
                                         StoredCase{"9", 10}, StoredCase{"-5", 10}, StoredCase{"3600", 3600},
                                         StoredCase{"3601", 3600}, StoredCase{"99999999999", 3600},
                                         StoredCase{"ten", 60}, StoredCase{"", 60}));

TEST(StoredGiveUpTimeWithoutAStore, IsTheDefault)
{
    EXPECT_EQ(LoadInstallSettings(nullptr).give_up_seconds, INSTALL_GIVE_UP_MS / 1000);
}

// The dialog as it opens: checked, its value changed, answered.
class AnswerSettings : public wxExpectModalBase<SettingsDialog, AnswerSettings> {
public:
    AnswerSettings(int shown, int set, int answer) : m_shown(shown), m_set(set), m_answer(answer) {}

protected:
    int OnInvoked(SettingsDialog *dialog) const override
    {
        wxSpinCtrl *giveUp = dialog->GiveUpControl();
        EXPECT_EQ(giveUp->GetValue(), m_shown);
        EXPECT_EQ(giveUp->GetMin(), int(GIVE_UP_SECONDS_MIN));
        EXPECT_EQ(giveUp->GetMax(), int(GIVE_UP_SECONDS_MAX));
        giveUp->SetValue(m_set);
        return m_answer;
    }
    wxString GetDefaultDescription() const override { return "the settings dialog"; }

private:
    int m_shown, m_set, m_answer;
};

class SettingsTest : public FormTest {
protected:
    void TearDown() override
    {
        // The next test's window starts from the defaults.
        wxConfigBase::Get()->DeleteGroup("/Install");
        wxConfigBase::Get()->Flush();
        FormTest::TearDown();
    }
    HeldCards &OpenOverCards()
    {
        auto service = std::make_unique<HeldCards>();
        service->hold = false;
        HeldCards &cards = *service;
        OpenForm({}, nullptr, std::move(service));
        return cards;
    }
    // Cards > Settings..., as its menu item sends it.
    void OpenSettings()
    {
        const int id = m_form->m_cardsMenu->FindItem(_("Settings..."));
        ASSERT_NE(id, wxNOT_FOUND);
        wxCommandEvent event(wxEVT_MENU, id);
        event.SetEventObject(m_form);
        m_form->GetEventHandler()->ProcessEvent(event);
    }
    void InstallExpectingSuccess()
    {
        wxTEST_DIALOG(ClickButton(m_form->m_installButton), ExpectMessageBox("Done!", "Success", wxOK | wxCENTRE));
    }
};

TEST_F(SettingsTest, GiveUpTimeIsKeptAndReachesEveryRequest)
{
    HeldCards &cards = OpenOverCards();
    // Cancel keeps the default; OK takes the new value and writes it.
    wxTEST_DIALOG(OpenSettings(), AnswerSettings(60, 30, wxID_CANCEL));
    wxTEST_DIALOG(OpenSettings(), AnswerSettings(60, 120, wxID_OK));
    {
        wxFileConfig stored("holvik", wxEmptyString, SettingsFilePath(), wxEmptyString, wxCONFIG_USE_LOCAL_FILE);
        EXPECT_EQ(stored.ReadLong("/Install/GiveUpSeconds", 0), 120);
    }

    TypePath(HostFile("KT4410.brn", pattern_bytes(100, 4)));
    SelectAllCards();
    InstallExpectingSuccess();
    EXPECT_EQ(cards.lastBatch.give_up_ms, 120000u);
    SelectRow(0);
    InstallExpectingSuccess();
    EXPECT_EQ(cards.lastSingle.give_up_ms, 120000u);
    // Each install has a Stop of its own, never requested here.
    ASSERT_TRUE(cards.lastBatch.stop && cards.lastSingle.stop);
    EXPECT_NE(cards.lastBatch.stop, cards.lastSingle.stop);
    EXPECT_FALSE(cards.lastBatch.stop->requested() || cards.lastSingle.stop->requested());

    // A window opened later starts from the stored value.
    m_form->Destroy();
    ProcessEventsFor(20);
    HeldCards &later = OpenOverCards();
    wxTEST_DIALOG(OpenSettings(), AnswerSettings(120, 120, wxID_CANCEL));
    TypePath(HostFile("KT4410.brn", pattern_bytes(100, 4)));
    SelectRow(1);
    InstallExpectingSuccess();
    EXPECT_EQ(later.lastSingle.give_up_ms, 120000u);
}

// The dialog shown as a person sees it, for the picture.
void ScreenshotOfTheSettingsDialog(wxWindow *parent, const std::string &name)
{
    SettingsDialog *dialog = new SettingsDialog(parent, InstallSettings());
    dialog->Show();
    dialog->Raise();
    ProcessEventsFor(300);
    Screenshot(name);
    dialog->Destroy();
    ProcessEventsFor(20);
}

TEST_F(SettingsTest, ScreenshotOfTheSettingsDialog)
{
    OpenOverCards();
    ScreenshotOfTheSettingsDialog(m_form, "holvik-settings.png");
}

class GermanSettingsTest : public SettingsTest {
protected:
    void SetUp() override
    {
        if (!GermanPass())
            GTEST_SKIP() << "runs with LANGUAGE=de";
    }
};

TEST_F(GermanSettingsTest, ScreenshotOfTheSettingsDialog)
{
    OpenOverCards();
    EXPECT_NE(m_form->m_cardsMenu->FindItem(wxString::FromUTF8("Einstellungen …")), wxNOT_FOUND);
    ScreenshotOfTheSettingsDialog(m_form, "holvik-settings-de.png");
}

} // namespace
