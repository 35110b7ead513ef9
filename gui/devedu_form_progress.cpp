// What the window shows while a command runs on the worker: the commands
// that would touch a card are disabled, and an install shows a progress bar
// with its attempt, bytes and speed, then its read-back, then the pause
// after it. Closing the window meanwhile waits for the command to end.
#include "gui/devedu_form.h"

#include <wx/intl.h>

namespace {

constexpr int GAUGE_RANGE = 1000;

double Megabytes(uint64_t bytes)
{
    return double(bytes) / (1024.0 * 1024.0);
}

} // namespace

// The text takes the room it needs; the bar gives way.
void DeveduForm::SetProgressText(const wxString &text)
{
    if (m_progressText->GetLabel() == text)
        return;
    m_progressText->SetLabel(text);
    m_panel->Layout();
}

void DeveduForm::BeginCommand(bool withProgress)
{
    m_installButton->Disable();
    m_refreshButton->Disable();
    m_uninstallButton->Disable();
    m_attempt = 0;
    m_verifying = false;
    if (withProgress) {
        m_progressGauge->SetRange(GAUGE_RANGE);
        m_progressGauge->SetValue(0);
        m_progressText->SetLabel(wxEmptyString);
        m_progressGauge->Show();
        m_progressText->Show();
        m_panel->Layout();
    }
}

void DeveduForm::EndCommand()
{
    m_installButton->Enable();
    m_refreshButton->Enable();
    m_uninstallButton->Enable();
    if (m_progressGauge->IsShown()) {
        m_progressGauge->Hide();
        m_progressText->Hide();
        m_panel->Layout();
    }
    // Closed during the command: now that the card is consistent, after what
    // the command still has to say.
    if (m_closeWhenDone)
        CallAfter([this]() { Close(); });
}

void DeveduForm::ShowAttempt(int attempt)
{
    m_attempt = attempt;
    m_verifying = false;
    m_phaseStart = std::chrono::steady_clock::now();
    m_progressGauge->SetValue(0);
    SetProgressText(wxString::Format(_("Attempt %d of %d"), attempt, INSTALL_ATTEMPTS));
}

void DeveduForm::ShowBytes(uint64_t done, uint64_t total)
{
    if (total > 0)
        m_progressGauge->SetValue(int(done >= total ? GAUGE_RANGE : done * GAUGE_RANGE / total));
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - m_phaseStart).count();
    const wxString speed = seconds > 0 ? wxString::Format(_("%.1f MB/s"), Megabytes(done) / seconds) : wxString();
    const wxString bytes = wxString::Format(_("%.1f of %.1f MB"), Megabytes(done), Megabytes(total));
    const wxString what = m_verifying ? wxString::Format(_("Attempt %d of %d: verifying %s, %s"), m_attempt,
                                                         INSTALL_ATTEMPTS, bytes, speed)
                                      : wxString::Format(_("Attempt %d of %d: %s, %s"), m_attempt,
                                                         INSTALL_ATTEMPTS, bytes, speed);
    SetProgressText(what);
}

void DeveduForm::ShowVerifying()
{
    m_verifying = true;
    m_phaseStart = std::chrono::steady_clock::now();
    m_progressGauge->SetValue(0);
    // The status line of before: the read-back is a step the user waits for.
    m_statusBar->SetStatusText(_("Verifying..."), 0);
}

void DeveduForm::ShowPause(unsigned pauseMs)
{
    SetProgressText(wxString::Format(_("Attempt %d of %d: the card settles for %u s"), m_attempt,
                                     INSTALL_ATTEMPTS, (pauseMs + 999) / 1000));
}

void DeveduForm::OnClose(wxCloseEvent &event)
{
    if (m_runner.Busy() && event.CanVeto()) {
        // Never half written: the window closes itself when the command ends.
        event.Veto();
        m_closeWhenDone = true;
        m_statusBar->SetStatusText(_("The window closes once the running command has ended."), 0);
        return;
    }
    event.Skip();
}
