// Stop while cards are written, over a service that holds its install until
// the stop (held_cards.h): the Stop reaches the request's InstallStop, the
// button says the stop is under way until the card past the switch has
// finished, and each row ends with its outcome. A close during a batch asks
// whether to stop it: "stop and close" closes once the worker has ended,
// "keep writing" keeps the window and the install. Screenshots of the
// button in English and, in the German pass, in German.
#include "form_fixture.h"

#include "gui_environment.h"
#include "held_cards.h"
#include "installer/words/card_problem.h"

#include <wx/timer.h>
#include <wx/weakref.h>

namespace {

// The question a close during a batch asks, checked and answered.
class AnswerStopQuestion : public wxExpectModalBase<wxMessageDialog, AnswerStopQuestion> {
public:
    explicit AnswerStopQuestion(int answer) : m_answer(answer) {}

protected:
    int OnInvoked(wxMessageDialog *box) const override
    {
        EXPECT_EQ(box->GetCaption(), "Stop the install?");
        EXPECT_TRUE(box->GetMessage().Contains("keeps its old firmware")) << box->GetMessage();
        EXPECT_EQ(box->GetYesLabel(), "Stop and close");
        EXPECT_EQ(box->GetNoLabel(), "Keep writing");
        EXPECT_TRUE(box->GetMessageDialogStyle() & wxNO_DEFAULT) << "Enter would stop the cards";
        return m_answer;
    }
    wxString GetDefaultDescription() const override { return "the question whether to stop the batch"; }

private:
    int m_answer;
};

class StopTest : public FormTest {
protected:
    // The window over the held cards, every card chosen, a firmware file typed.
    void OpenOverHeldCards()
    {
        auto service = std::make_unique<HeldCards>();
        m_cardsService = service.get();
        OpenForm({}, nullptr, std::move(service));
        ASSERT_EQ(m_form->m_diskList->GetCount(), HeldCards::CARDS);
        EXPECT_FALSE(m_form->m_stopButton->IsShown()) << "Stop shown while nothing is written";
        TypePath(HostFile("KT4410.brn", pattern_bytes(100, 7)));
    }
    // Calls step on the window's thread every 20 ms while a command runs.
    void EveryTick(wxTimer &timer, std::function<void()> step)
    {
        // The window may close meanwhile: the toolkit deletes it.
        wxWeakRef<FormUnderTest> form(m_form);
        timer.Bind(wxEVT_TIMER, [form, step](wxTimerEvent &) {
            if (form && form->CommandRunning())
                step();
        });
        timer.Start(20);
    }
    void PressStop()
    {
        wxCommandEvent event(wxEVT_BUTTON, m_form->m_stopButton->GetId());
        event.SetEventObject(m_form->m_stopButton);
        m_form->m_stopButton->GetEventHandler()->ProcessEvent(event);
    }
    bool RowEnded(size_t card) const
    {
        return m_form->m_cardRows.at(card).text->GetLabel() == StoppedText();
    }
    static wxString StoppedText() { return InstallFailureText(HeldCards::Stopped()); }

    // A batch stopped part way, a screenshot of Stop while the cards are
    // written and one of the stop under way, with the labels the button
    // shows in the language of the pass.
    void StopABatch(const wxString &stopLabel, const wxString &stoppingLabel, const std::string &shot,
                    const std::string &stoppingShot);

    HeldCards *m_cardsService = nullptr;
    bool m_stoppingSeen = false; // the stop under way, with the finishing card not yet done
};

void StopTest::StopABatch(const wxString &stopLabel, const wxString &stoppingLabel, const std::string &shot,
                          const std::string &stoppingShot)
{
    OpenOverHeldCards();
    SelectAllCards();
    bool pressed = false;
    wxTimer timer;
    EveryTick(timer, [&]() {
        wxButton *stop = m_form->m_stopButton;
        if (!pressed && m_cardsService->holding) {
            pressed = true;
            EXPECT_TRUE(stop->IsShown() && stop->IsEnabled()) << "no Stop to press while the cards are written";
            EXPECT_TRUE(stop->AcceptsFocusFromKeyboard()) << "Stop cannot be reached with the keyboard";
            EXPECT_FALSE(m_form->m_installButton->IsShown()) << "Stop does not take Install's place";
            EXPECT_EQ(stop->GetLabel(), stopLabel);
            m_form->Raise();
            ProcessEventsFor(100);
            if (!shot.empty())
                Screenshot(shot);
            PressStop();
        } else if (pressed && !m_stoppingSeen && RowEnded(0) && RowEnded(2)) {
            // The stopped cards have ended; the one past the switch has not.
            m_stoppingSeen = true;
            EXPECT_NE(m_form->m_cardRows[HeldCards::FINISHING].text->GetLabel(), _("done"));
            EXPECT_TRUE(stop->IsShown());
            EXPECT_FALSE(stop->IsEnabled()) << "Stop can be pressed again during the stop";
            EXPECT_EQ(stop->GetLabel(), stoppingLabel);
            ProcessEventsFor(100);
            if (!stoppingShot.empty())
                Screenshot(stoppingShot);
            m_cardsService->Finish();
        }
    });
    wxString message, caption;
    wxTEST_DIALOG(ClickButton(m_form->m_installButton),
                  KeepMessageBox(&message, &caption, wxOK | wxCENTRE | wxICON_ERROR));
    timer.Stop();
    ASSERT_TRUE(pressed) << "the install was never held";
    EXPECT_TRUE(m_stoppingSeen) << "no moment with the stop under way";
}

TEST_F(StopTest, StopDuringABatchReachesItsCardsAndEachRowEndsWithItsOutcome)
{
    StopABatch("Stop", "Stopping...", "", "");
    const BatchRequest &request = m_cardsService->lastBatch;
    ASSERT_TRUE(request.stop) << "the batch was asked without a Stop";
    EXPECT_TRUE(request.stop->requested());
    EXPECT_EQ(request.give_up_ms, INSTALL_GIVE_UP_MS);

    EXPECT_FALSE(m_form->m_stopButton->IsShown()) << "Stop stayed after every card had ended";
    EXPECT_TRUE(m_form->m_installButton->IsShown() && m_form->m_installButton->IsEnabled());
    EXPECT_EQ(Status(), "1 of 3 cards installed");
    ASSERT_EQ(m_form->m_cardRows.size(), HeldCards::CARDS);
    for (size_t card = 0; card < HeldCards::CARDS; card++) {
        const auto &row = m_form->m_cardRows[card];
        if (card == HeldCards::FINISHING) {
            EXPECT_EQ(row.text->GetLabel(), "done");
            EXPECT_EQ(row.gauge->GetValue(), row.gauge->GetRange());
        } else {
            // The sentence alone: a stop has no code to report.
            EXPECT_EQ(row.text->GetLabel(), "The install was stopped before the new firmware was in place; the card "
                                            "keeps its old firmware. Install it again when you are ready.");
            EXPECT_LT(row.gauge->GetValue(), row.gauge->GetRange()) << "a stopped card's bar shows it done";
        }
    }
}

// One card: Stop reaches its request, and its end says the card keeps its
// old firmware.
TEST_F(StopTest, StopDuringOneCardsInstallEndsItAsStopped)
{
    OpenOverHeldCards();
    SelectRow(0);
    wxTimer timer;
    bool pressed = false;
    EveryTick(timer, [&]() {
        if (!pressed && m_cardsService->holding) {
            pressed = true;
            EXPECT_TRUE(m_form->m_stopButton->IsShown() && m_form->m_stopButton->IsEnabled());
            EXPECT_TRUE(m_form->m_progressGauge->IsShown());
            PressStop();
        }
    });
    wxTEST_DIALOG(ClickButton(m_form->m_installButton),
                  ExpectMessageBox(StoppedText(), "Error", wxOK | wxCENTRE | wxICON_ERROR));
    timer.Stop();
    ASSERT_TRUE(pressed);
    ASSERT_TRUE(m_cardsService->lastSingle.stop);
    EXPECT_TRUE(m_cardsService->lastSingle.stop->requested());
    EXPECT_EQ(Status(), "ERROR: " + StoppedText());
    EXPECT_FALSE(m_form->m_stopButton->IsShown());
}

// A close during a batch asks; the answer decides. After Stop there is
// nothing to ask: the window closes once the cards have ended.
struct CloseCase {
    const char *name;
    bool stopFirst; // Stop pressed before the close
    int answer;     // to the question; 0: none may be asked
    bool closes;
};
void PrintTo(const CloseCase &c, std::ostream *out)
{
    *out << c.name;
}

class CloseDuringABatch : public StopTest, public testing::WithParamInterface<CloseCase> {};

TEST_P(CloseDuringABatch, AsksWhetherToStop)
{
    const CloseCase c = GetParam();
    OpenOverHeldCards();
    SelectAllCards();
    wxWeakRef<FormUnderTest> form(m_form);
    const std::shared_ptr<std::atomic<int>> readsAfter = m_cardsService->readsAfter;
    bool closed = false, checkedAfter = false;
    wxTimer timer;
    EveryTick(timer, [&]() {
        if (!closed && m_cardsService->holding) {
            closed = true;
            if (c.stopFirst)
                PressStop();
            EXPECT_FALSE(m_form->Close()) << "the window closed at once during the batch";
            return;
        }
        if (!closed || checkedAfter)
            return;
        checkedAfter = true;
        EXPECT_EQ(m_cardsService->lastBatch.stop->requested(), c.closes);
        // Stopping: the finishing card is still written, and the window
        // waits for it. Writing on: the batch goes on.
        EXPECT_TRUE(form && form->IsShown() && form->CommandRunning());
        EXPECT_EQ(form->m_stopButton->IsEnabled(), !c.closes);
        m_cardsService->Finish();
    });
    if (c.answer == 0) {
        ClickButton(m_form->m_installButton);
    } else if (c.closes) {
        wxTEST_DIALOG(ClickButton(m_form->m_installButton), AnswerStopQuestion(c.answer));
    } else {
        wxTEST_DIALOG(ClickButton(m_form->m_installButton), AnswerStopQuestion(c.answer),
                      ExpectMessageBox("Done!", "Success", wxOK | wxCENTRE));
    }
    timer.Stop();
    ProcessEventsFor(100);
    ASSERT_TRUE(closed && checkedAfter);
    EXPECT_EQ(!form, c.closes);
    if (c.closes) {
        // After the worker had ended, without a box and without asking the
        // cards anything more.
        EXPECT_EQ(*readsAfter, 0);
        m_form = nullptr; // the toolkit deleted it
    } else {
        EXPECT_GT(*readsAfter, 0) << "the statuses were not read again after the batch";
        EXPECT_EQ(Status(), "3 of 3 cards installed");
        EXPECT_FALSE(m_form->m_stopButton->IsShown());
    }
}

INSTANTIATE_TEST_SUITE_P(Answers, CloseDuringABatch,
                         testing::Values(CloseCase{"StopAndClose", false, wxID_YES, true},
                                         CloseCase{"KeepWriting", false, wxID_NO, false},
                                         CloseCase{"AfterStop", true, 0, true}),
                         [](const testing::TestParamInfo<CloseCase> &info) { return std::string(info.param.name); });

TEST_F(StopTest, ScreenshotOfTheStopButton)
{
    StopABatch("Stop", "Stopping...", "holvik-stop.png", "holvik-stopping.png");
}

class GermanStopTest : public StopTest {
protected:
    void SetUp() override
    {
        if (!GermanPass())
            GTEST_SKIP() << "runs with LANGUAGE=de";
    }
};

TEST_F(GermanStopTest, ScreenshotOfTheStopButton)
{
    StopABatch("Anhalten", wxString::FromUTF8("Wird angehalten …"), "holvik-stop-de.png", "holvik-stopping-de.png");
    EXPECT_EQ(Status(), "1 von 3 Karten installiert");
}

} // namespace
