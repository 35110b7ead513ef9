/*
 * Builds the dialog around one spin control that starts at the given settings and is read back
 * into a fresh settings value. Nothing is written to the store here, so keeping the result after
 * OK is left to the caller.
 */
#include "gui/settings_dialog.h"

#include <wx/intl.h>
#include <wx/sizer.h>
#include <wx/stattext.h>

namespace {

// The explanation wraps at this width rather than widening the dialog.
constexpr int EXPLANATION_WIDTH = 360;

} // namespace

SettingsDialog::SettingsDialog(wxWindow *parent, const InstallSettings &settings)
    : wxDialog(parent, wxID_ANY, _("Settings"))
{
    wxBoxSizer *column = new wxBoxSizer(wxVERTICAL);
    wxStaticText *explanation = new wxStaticText(
        this, wxID_ANY,
        _("An install gives up a card that makes no progress for this long; the other cards go on."));
    // Wrapped before the sizer is fitted below, as the fit takes its width from the text.
    explanation->Wrap(FromDIP(EXPLANATION_WIDTH));
    column->Add(explanation, 0, wxALL, 10);

    wxBoxSizer *row = new wxBoxSizer(wxHORIZONTAL);
    wxStaticText *label = new wxStaticText(this, wxID_ANY, _("Give up on a card after"));
    row->Add(label, 0, wxALIGN_CENTER_VERTICAL | wxRIGHT, 5);
    // The bounds are those the loader clamps to: a stored 5 arrives here as 10.
    m_giveUp = new wxSpinCtrl(this, wxID_ANY, wxEmptyString, wxDefaultPosition, wxDefaultSize, wxSP_ARROW_KEYS,
                              int(GIVE_UP_SECONDS_MIN), int(GIVE_UP_SECONDS_MAX), int(settings.give_up_seconds));
    row->Add(m_giveUp, 0, wxALIGN_CENTER_VERTICAL | wxRIGHT, 5);
    row->Add(new wxStaticText(this, wxID_ANY, _("seconds")), 0, wxALIGN_CENTER_VERTICAL);
    column->Add(row, 0, wxLEFT | wxRIGHT | wxBOTTOM, 10);

    column->Add(CreateStdDialogButtonSizer(wxOK | wxCANCEL), 0, wxEXPAND | wxALL, 10);
    SetSizerAndFit(column);
    m_giveUp->SetFocus();
    CentreOnParent();
}

InstallSettings SettingsDialog::Settings() const
{
    InstallSettings settings;
    // The control holds 10 to 3600, so the cast never meets a negative number.
    settings.give_up_seconds = unsigned(m_giveUp->GetValue());
    return settings;
}
