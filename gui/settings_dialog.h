// The small dialog behind Cards > Settings: how long a card may make no
// progress before an install gives it up.
#pragma once
#include "gui/install_settings.h"

#include <wx/dialog.h>
#include <wx/spinctrl.h>

class SettingsDialog : public wxDialog {
public:
    SettingsDialog(wxWindow *parent, const InstallSettings &settings);
    // The settings as the dialog's controls hold them now.
    InstallSettings Settings() const;
    wxSpinCtrl *GiveUpControl() const { return m_giveUp; }

private:
    wxSpinCtrl *m_giveUp;
};
