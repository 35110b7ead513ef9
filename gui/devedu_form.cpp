#include "gui/devedu_form.h"

#include "gui/commit_id.h"
#include "gui/elevation.h"
#include "gui/settings_dialog.h"
#include "holvik_version.h"

#include <wx/aboutdlg.h>
#include <wx/filedlg.h>
#include <wx/filename.h>
#include <wx/intl.h>

namespace {

// The name and build date as the About box has always shown them; the
// version is the project's.
const char *const PRODUCT_NAME = "Holvik";
const char *const PRODUCT_VERSION = "v" HOLVIK_VERSION;
const char *const BUILD_DATE = "2020-11-06";

} // namespace

DeveduForm::DeveduForm(wxWindow *parent, const std::vector<std::string> &images, std::unique_ptr<CardService> service,
                       std::unique_ptr<DiskEventSource> events)
    : DeveduFormInf(parent, wxID_ANY, _("FAT32-TAV FW Installer"), wxDefaultPosition,
                    wxSize(DEVEDU_FORM_WIDTH, DEVEDU_FORM_HEIGHT), DEVEDU_FORM_STYLE),
      m_images(images), m_service(service ? std::move(service) : make_local_card_service(DiskNeedsRights)),
      m_events(std::move(events)), m_runner(this), m_settings(LoadInstallSettings(wxConfigBase::Get()))
{
    SetTitle(PRODUCT_NAME);
    // The information box shows only the guidance line; uninstalling is
    // reached through the double click.
    m_infoText->Hide();
    m_guidanceText->Show();
    m_uninstallButton->Hide();
    // GTK selects a list's first row when the list takes the keyboard focus,
    // which would pick a disk the user never chose: the path field starts
    // with the focus instead.
    m_fileText->SetFocus();
    Bind(wxEVT_CLOSE_WINDOW, &DeveduForm::OnClose, this);
    m_diskList->Bind(wxEVT_LISTBOX, &DeveduForm::OnDiskListSelect, this);

    UpdateGuidance(wxEmptyString);
    StartRefresh(false);
    // Events come on the source's thread: the window lists again on its own.
    if (m_events)
        m_events->start([this]() { CallAfter([this]() { OnDisksChanged(); }); });
}

DeveduForm::~DeveduForm()
{
    // No event and no command may reach a window that is going.
    if (m_events)
        m_events->stop();
    // Going during an install (the tests, the end of a session): the cards
    // stop where they safely can, which bounds the wait.
    if (m_stop)
        m_stop->request();
    m_runner.Wait();
    m_diskList->Unbind(wxEVT_LISTBOX, &DeveduForm::OnDiskListSelect, this);
}

void DeveduForm::UpdateGuidance(const wxString &text)
{
    const size_t chosen = ChosenRows().size();
    const wxString path = m_fileText->GetValue();
    const bool filePresent = !path.empty() && wxFileName::FileExists(path);

    m_severalShown = false;
    if (!text.empty()) {
        m_guidanceText->SetLabel(text);
        return;
    }
    wxString hint;
    if (chosen == 0)
        hint = _("Double click the disk list to select disk");
    else if (filePresent)
        hint = _("Ready to install the upgrade file");
    else
        hint = _("Click the browse button to select the upgrade file");
    // Several cards: the line says how many Install will write.
    if (chosen > 1) {
        hint = wxString::Format(_("%d cards chosen."), int(chosen)) + " " + hint;
        m_severalShown = true;
    }
    m_guidanceText->SetLabel(hint);
}

void DeveduForm::OnFileTextChanged(wxCommandEvent &)
{
    UpdateGuidance(wxEmptyString);
}

void DeveduForm::OnBrowseClick(wxCommandEvent &)
{
    wxFileDialog dialog(this, _("Select the firmware file"), wxEmptyString, wxEmptyString, "*.brn", wxFD_OPEN,
                        wxDefaultPosition, wxDefaultSize, "filedlg");
    if (dialog.ShowModal() == wxID_OK)
        m_fileText->SetValue(dialog.GetPath());
}

void DeveduForm::OnAboutMenu(wxCommandEvent &)
{
    wxAboutDialogInfo info;
    info.SetName(PRODUCT_NAME);
    info.SetVersion(PRODUCT_VERSION);
    info.SetDescription(_("Commit: ") + HOLVIK_COMMIT_ID + "\n" + _("Build date: ") + BUILD_DATE);
    wxAboutBox(info, this);
}

void DeveduForm::OnSettingsMenu(wxCommandEvent &)
{
    SettingsDialog dialog(this, m_settings);
    if (dialog.ShowModal() != wxID_OK)
        return;
    // Taken by the next install; the running one keeps what it began with.
    m_settings = dialog.Settings();
    SaveInstallSettings(wxConfigBase::Get(), m_settings);
}
