// What the window shows while a command runs on the worker: the commands
// that would touch a card are disabled, and an install shows a progress bar
// with its attempt, bytes and speed, then its read-back, then the pause
// after it; on several cards a row of these per card.
#include "gui/devedu_form.h"

#include <algorithm>
#include <wx/intl.h>

namespace {

constexpr int GAUGE_RANGE = 1000;
// Rows of several cards shown without scrolling; more scroll.
constexpr int CARD_ROWS_SHOWN = 4;

double Megabytes(uint64_t bytes)
{
    return double(bytes) / (1024.0 * 1024.0);
}

int GaugeValue(uint64_t done, uint64_t total)
{
    if (total == 0)
        return 0;
    return int(done >= total ? GAUGE_RANGE : done * GAUGE_RANGE / total);
}

// "12.3 of 32.0 MB" and the speed since the copy or read-back began (empty
// at its very start).
void ProgressFigures(uint64_t done, uint64_t total, std::chrono::steady_clock::time_point phaseStart,
                     wxString &bytes, wxString &speed)
{
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - phaseStart).count();
    speed = seconds > 0 ? wxString::Format(_("%.1f MB/s"), Megabytes(done) / seconds) : wxString();
    bytes = wxString::Format(_("%.1f of %.1f MB"), Megabytes(done), Megabytes(total));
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
    EndStop();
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
        m_progressGauge->SetValue(GaugeValue(done, total));
    wxString bytes, speed;
    ProgressFigures(done, total, m_phaseStart, bytes, speed);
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

void DeveduForm::ShowCardRows(const std::vector<wxString> &names)
{
    HideCardRows();
    for (const wxString &name : names) {
        CardRow row;
        // A card's name and a failure's sentences can be long: the row
        // shows what fits, the tooltip and the box at the end the rest.
        row.name = new wxStaticText(m_batchRows, wxID_ANY, name, wxDefaultPosition, wxDefaultSize,
                                    wxST_ELLIPSIZE_MIDDLE | wxST_NO_AUTORESIZE);
        row.name->SetMinSize(wxSize(1, -1));
        row.name->SetToolTip(name);
        row.gauge = new wxGauge(m_batchRows, wxID_ANY, GAUGE_RANGE);
        row.text = new wxStaticText(m_batchRows, wxID_ANY, _("waiting"), wxDefaultPosition, wxDefaultSize,
                                    wxST_ELLIPSIZE_END | wxST_NO_AUTORESIZE);
        row.text->SetMinSize(wxSize(1, -1));
        m_batchGrid->Add(row.name, 1, wxEXPAND | wxALL, 3);
        m_batchGrid->Add(row.gauge, 1, wxEXPAND | wxALL, 3);
        m_batchGrid->Add(row.text, 1, wxEXPAND | wxALL, 3);
        m_cardRows.push_back(row);
    }
    const int rows = int(m_cardRows.size());
    const int rowHeight = rows > 0 ? m_batchGrid->GetMinSize().GetHeight() / rows : 0;
    m_batchRows->SetMinSize(wxSize(-1, std::min(rows, CARD_ROWS_SHOWN) * rowHeight));
    m_batchRows->FitInside();
    m_batchRows->Show();
    // Room for the rows: the window grows rather than squeezing the list.
    const wxSize need = GetSizer()->GetMinSize();
    const wxSize has = GetClientSize();
    if (has.GetHeight() < need.GetHeight())
        SetClientSize(has.GetWidth(), need.GetHeight());
    m_panel->Layout();
}

void DeveduForm::HideCardRows()
{
    if (m_cardRows.empty())
        return;
    m_batchGrid->Clear(true);
    m_cardRows.clear();
    m_batchRows->Hide();
    m_panel->Layout();
}

void DeveduForm::SetCardRowText(CardRow &row, const wxString &text)
{
    if (row.text->GetLabel() == text)
        return;
    row.text->SetLabel(text);
    row.text->SetToolTip(text);
}

void DeveduForm::ShowCardAttempt(size_t card, int attempt)
{
    CardRow &row = m_cardRows.at(card);
    row.attempt = attempt;
    row.verifying = false;
    row.phaseStart = std::chrono::steady_clock::now();
    row.gauge->SetValue(0);
}

void DeveduForm::ShowCardBytes(size_t card, uint64_t done, uint64_t total)
{
    CardRow &row = m_cardRows.at(card);
    row.gauge->SetValue(GaugeValue(done, total));
    wxString bytes, speed;
    ProgressFigures(done, total, row.phaseStart, bytes, speed);
    wxString text = row.verifying ? wxString::Format(_("verifying %s"), bytes) : bytes;
    if (!speed.empty())
        text += ", " + speed;
    // The first attempt goes without saying; a retry is worth knowing.
    if (row.attempt > 1)
        text += ", " + wxString::Format(_("attempt %d"), row.attempt);
    SetCardRowText(row, text);
}

void DeveduForm::ShowCardVerifying(size_t card)
{
    CardRow &row = m_cardRows.at(card);
    row.verifying = true;
    row.phaseStart = std::chrono::steady_clock::now();
    row.gauge->SetValue(0);
    SetCardRowText(row, _("verifying"));
}

void DeveduForm::ShowCardPause(size_t card)
{
    SetCardRowText(m_cardRows.at(card), _("settling"));
}

void DeveduForm::ShowCardStep(size_t card, const wxString &text)
{
    SetCardRowText(m_cardRows.at(card), text);
}

void DeveduForm::ShowCardEnd(size_t card, bool done, const wxString &text)
{
    CardRow &row = m_cardRows.at(card);
    if (done)
        row.gauge->SetValue(GAUGE_RANGE);
    SetCardRowText(row, text);
}
