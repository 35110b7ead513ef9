/*
 * Starts the toolkit once for the whole test program and takes it down after the last test. The
 * tests run without the application's main loop, so an event loop is made active here and
 * ProcessEventsFor turns it whenever a test has to let the window work. Dialogs that no test
 * expected are answered by a hook and noted in a list, which TakeUnexpectedDialogs hands over and
 * empties. Settings go to a file in a temporary folder.
 */
#include "gui_environment.h"

#include "gui/devedu_app.h"

#include <gtest/gtest.h>
#include <cstdio>
#include <cstdlib>
#include <unistd.h>
#include <wx/evtloop.h>
#include <wx/fileconf.h>
#include <wx/log.h>
#include <wx/modalhook.h>
#include <wx/msgdlg.h>
#include <wx/stopwatch.h>

namespace {

std::vector<std::string> g_unexpectedDialogs;
std::string g_settingsDir;

// Answers every dialog that no expectation claimed, so that nothing waits
// for a click; the test sees it through TakeUnexpectedDialogs and fails.
class CatchAllDialogHook : public wxModalDialogHook {
protected:
    // Returning a button id keeps the dialog from being shown and becomes the result of ShowModal.
    // Cancel is the answer least likely to start something further.
    int Enter(wxDialog *dialog) override
    {
        std::string text = std::string(wxString(dialog->GetClassInfo()->GetClassName()).utf8_str());
        if (auto *box = dynamic_cast<wxMessageDialog *>(dialog))
            text += std::string(": ") + box->GetMessage().utf8_str().data();
        g_unexpectedDialogs.push_back(text);
        ADD_FAILURE() << "unexpected modal dialog " << text;
        return wxID_CANCEL;
    }
    void Exit(wxDialog *) override {}
};

// Reports a toolkit assertion as a test failure at the place that raised it, instead of opening
// the assertion dialog.
void AssertAsFailure(const wxString &file, int line, const wxString &func, const wxString &cond,
                     const wxString &msg)
{
    ADD_FAILURE_AT(file.utf8_str().data(), line)
        << "wx assertion in " << func.utf8_str().data() << ": " << cond.utf8_str().data() << " "
        << msg.utf8_str().data();
}

class GuiEnvironment : public testing::Environment {
public:
    void SetUp() override
    {
        // Static, so that the arguments outlive SetUp for whatever the toolkit keeps of them.
        static int argc = 1;
        static char name[] = "test_gui";
        static char *argv[] = {name, nullptr};
        // Must come before wxEntryStart, which uses the instance it finds.
        wxApp::SetInstance(new DeveduApp);
        ASSERT_TRUE(wxEntryStart(argc, argv)) << "no display: run under xvfb-run";
        wxLog::SetActiveTarget(new wxLogStderr);
        wxSetAssertHandler(AssertAsFailure);
        // wxEntryStart does not call OnInit, so the translations are loaded here.
        static_cast<DeveduApp *>(wxTheApp)->InitLocalization();
        m_loop = new wxEventLoop;
        wxEventLoopBase::SetActive(m_loop);
        // Registered before any test runs. The newest hook is asked first, so a test's own
        // expectations get their dialogs before this one.
        m_hook.Register();
        char dir[] = "/tmp/holvik-gui-settings-XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        g_settingsDir = dir;
        // Set returns the previous configuration, which is deleted; deleting null does nothing.
        delete wxConfigBase::Set(new wxFileConfig("holvik", wxEmptyString, SettingsFilePath(), wxEmptyString,
                                                  wxCONFIG_USE_LOCAL_FILE));
    }
    void TearDown() override
    {
        // Deleting the configuration may still write the file, so this comes before the file and
        // its folder are removed.
        delete wxConfigBase::Set(nullptr);
        remove(SettingsFilePath().c_str());
        rmdir(g_settingsDir.c_str());
        m_hook.Unregister();
        wxEventLoopBase::SetActive(nullptr);
        delete m_loop;
        wxEntryCleanup();
    }

private:
    CatchAllDialogHook m_hook;
    wxEventLoop *m_loop = nullptr;
};

// Initialised before main, so the environment is known when the tests start. The test framework
// owns and deletes it.
testing::Environment *const g_environment = testing::AddGlobalTestEnvironment(new GuiEnvironment);

} // namespace

std::vector<std::string> TakeUnexpectedDialogs()
{
    std::vector<std::string> dialogs;
    dialogs.swap(g_unexpectedDialogs);
    return dialogs;
}

std::string SettingsFilePath()
{
    return g_settingsDir + "/holvik.conf";
}

void ProcessEventsFor(int milliseconds)
{
    wxStopWatch watch;
    // At least one round runs, even for 0 milliseconds.
    do {
        wxTheApp->ProcessPendingEvents();
        wxEventLoopBase::GetActive()->YieldFor(wxEVT_CATEGORY_ALL);
        wxMilliSleep(10);
    } while (watch.Time() < milliseconds);
}
