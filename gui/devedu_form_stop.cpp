// The Stop of an install and the close that asks for it. Stop is shown in
// place of Install while cards are written; pressing it requests the stop of
// that install, and the button says the stop is under way until every card
// has ended: a card not yet past the switch to its new firmware keeps its
// old one, a card past it finishes. Closing the window during a batch asks
// whether to stop it; a close during any other command waits for it.
#include "gui/devedu_form.h"

#include <wx/intl.h>
#include <wx/msgdlg.h>

std::shared_ptr<InstallStop> DeveduForm::BeginStop(bool batch)
{
    m_stop = std::make_shared<InstallStop>();
    m_stopIsBatch = batch;
    m_stopAndClose = false;
    m_stopButton->SetLabel(_("Stop"));
    m_stopButton->Enable();
    // Stop takes the place of Install, which cannot be pressed meanwhile,
    // so that the path field keeps its room; and it takes the keyboard.
    m_installButton->Hide();
    m_stopButton->Show();
    m_panel->Layout();
    m_stopButton->SetFocus();
    return m_stop;
}

void DeveduForm::RequestStop()
{
    if (!m_stop || m_stop->requested())
        return;
    m_stop->request();
    m_stopButton->SetLabel(_("Stopping..."));
    m_stopButton->Disable();
    m_panel->Layout();
    m_statusBar->SetStatusText(_("Stopping: a card already switching to the new firmware finishes first."), 0);
}

void DeveduForm::EndStop()
{
    m_stop.reset();
    m_stopIsBatch = false;
    if (!m_stopButton->IsShown())
        return;
    const wxWindow *focus = FindFocus();
    m_stopButton->Hide();
    m_installButton->Show();
    m_panel->Layout();
    // The keyboard was on Stop: it goes back to Install, not nowhere.
    if (!focus || focus == m_stopButton)
        m_installButton->SetFocus();
}

void DeveduForm::OnStopClick(wxCommandEvent &)
{
    RequestStop();
}

void DeveduForm::OnClose(wxCloseEvent &event)
{
    if (!m_runner.Busy()) {
        event.Skip();
        return;
    }
    if (!event.CanVeto()) {
        // The system closes the window regardless: the install stops where
        // its cards allow, and the window's end waits for no more than that.
        if (m_stop)
            m_stop->request();
        event.Skip();
        return;
    }
    if (m_stop && m_stopIsBatch && !m_stopAndClose) {
        if (!m_stop->requested()) {
            wxMessageDialog ask(this,
                                _("Cards are still being written. Stop the install and close the window once every "
                                  "card has ended? A card whose new firmware is not yet in place keeps its old "
                                  "firmware."),
                                _("Stop the install?"), wxYES_NO | wxNO_DEFAULT | wxICON_QUESTION);
            ask.SetYesNoLabels(_("Stop and close"), _("Keep writing"));
            if (ask.ShowModal() != wxID_YES) {
                event.Veto();
                return;
            }
        }
        // The batch may have ended while the question was open.
        if (!m_runner.Busy()) {
            event.Skip();
            return;
        }
        m_stopAndClose = true;
        RequestStop();
    }
    // Never half written: the window closes itself when the command ends.
    event.Veto();
    m_closeWhenDone = true;
    m_statusBar->SetStatusText(_("The window closes once the running command has ended."), 0);
}
