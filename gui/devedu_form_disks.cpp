// The disk list and the commands that touch a card. Each command calls one
// card operation and waits for it; a failure becomes a runtime error inside
// the command, caught at its end and shown in the status bar (and, for
// Install, in an error box).
#include "gui/devedu_form.h"

#include "gui/elevation.h"
#include "installer/card.h"

#include <cstdio>
#include <cstring>
#include <libintl.h>
#include <stdexcept>
#include <wx/filename.h>
#include <wx/intl.h>
#include <wx/msgdlg.h>

namespace {

// Only this exact name installs as the second image; "kt4410x.brn" and every
// other name install as the main image.
const char *const SECOND_IMAGE_FILE_NAME = "KT4410x.brn";

// Row and information texts are formatted into fixed buffers, so overlong
// labels or volume lists are cut rather than widening the list.
constexpr size_t DISK_ROW_BUFFER = 512;
constexpr size_t DISK_INFO_BUFFER = 1024;

std::string Narrow(const wxString &text)
{
    return std::string(text.mb_str());
}

[[noreturn]] void Fail(const wxString &message)
{
    throw std::runtime_error(Narrow(message));
}

// The drive's first sector when a cut left it zero: what the next write
// open of the card does about it. Empty when it is present.
std::string PartitionTableLine(fs_first_sector state)
{
    const char *what = nullptr;
    if (state == FS_FIRST_SECTOR_SAVED)
        what = gettext("missing, the next install or uninstall puts the card's copy back");
    else if (state == FS_FIRST_SECTOR_FACTORY)
        what = gettext("missing, the next install or uninstall writes a new one");
    else if (state == FS_FIRST_SECTOR_LOST)
        what = gettext("missing");
    return what ? std::string(gettext("Partition table:")) + " " + what : std::string();
}

bool IsDevicePath(const std::string &device)
{
    return device.compare(0, 5, "/dev/") == 0;
}

} // namespace

void DeveduForm::RefreshDiskList()
{
    const std::vector<DiskEntry> listed = list_disks(m_images);
    m_disksNeedRights = false;
    for (const DiskEntry &disk : listed)
        if (IsDevicePath(disk.device_id) && DiskNeedsRights(disk.device_id))
            m_disksNeedRights = true;
    m_disks = keep_mountable_disks(listed);
}

void DeveduForm::FillDiskList()
{
    m_diskList->Clear();
    for (const DiskEntry &disk : m_disks) {
        const DiskStatus status = get_disk_status(disk.device_id);
        char row[DISK_ROW_BUFFER];
        if (status.first_sector == FS_FIRST_SECTOR_PRESENT)
            snprintf(row, sizeof row, "%s(%s)", status.label.c_str(), status.volumes.c_str());
        else
            snprintf(row, sizeof row, "%s(%s) - %s", status.label.c_str(), status.volumes.c_str(),
                     gettext("partition table missing"));
        m_diskList->Append(wxString(row));
    }
}

void DeveduForm::UpdateDiskInfo()
{
    const unsigned int selection = static_cast<unsigned int>(m_diskList->GetSelection());
    m_infoText->SetLabel(BuildDiskInfoText(selection < m_disks.size() ? &m_disks[selection] : nullptr));
}

wxString DeveduForm::BuildDiskInfoText(const DiskEntry *disk) const
{
    // These labels go through the C library's catalog lookup, like the
    // result-code names.
    const DiskStatus status = get_disk_status(disk ? disk->device_id : std::string());
    char text[DISK_INFO_BUFFER];
    const std::string partitions = PartitionTableLine(status.first_sector);
    if (!status.valid) {
        snprintf(text, sizeof text, "%s%s%s", gettext("Invalid Disk!"), partitions.empty() ? "" : "\n",
                 partitions.c_str());
        return wxString(text);
    }
    char count[64];
    if (status.fw_empty != 0)
        snprintf(count, sizeof count, "%u (%u %s)", unsigned(status.fw_count), unsigned(status.fw_empty),
                 gettext("empty"));
    else if (status.fw_count != 0)
        snprintf(count, sizeof count, "%u", unsigned(status.fw_count));
    else
        snprintf(count, sizeof count, "%s", gettext("Not found"));
    snprintf(text, sizeof text, "%s %s\n%s %s\n%s %s\n%s %s\n%s %.1f GB\n%s %s\n", gettext("Caption:"),
             disk->caption.c_str(), gettext("Device:"), status.device.c_str(), gettext("Volumes:"),
             status.volumes.c_str(), gettext("FS Label:"), status.label.c_str(), gettext("FS Size:"),
             double(status.size_mib) / 1024, gettext("FW Upgrade Files:"), count);
    if (!partitions.empty())
        snprintf(text + strlen(text), sizeof text - strlen(text), "%s\n", partitions.c_str());
    return wxString(text);
}

void DeveduForm::OnDiskListDClick(wxCommandEvent &)
{
    const unsigned int selection = static_cast<unsigned int>(m_diskList->GetSelection());
    if (selection < m_diskList->GetCount())
        UninstallFirmware(false);
}

void DeveduForm::OnRefreshClick(wxCommandEvent &)
{
    RefreshDiskList();
    FillDiskList();
    UpdateDiskInfo();
    UpdateGuidance(wxEmptyString);
}

void DeveduForm::OnInstallClick(wxCommandEvent &)
{
    InstallFirmware();
}

void DeveduForm::OnUninstallClick(wxCommandEvent &)
{
    UninstallFirmware(true);
}

void DeveduForm::InstallFirmware()
{
    wxString guidance;
    try {
        const unsigned int selection = static_cast<unsigned int>(m_diskList->GetSelection());
        if (selection >= m_disks.size())
            Fail(_("No disk be selected!"));
        m_statusBar->SetStatusText(_("Installing firmware file..."), 0);

        const wxFileName file(m_fileText->GetValue());
        if (!file.FileExists())
            Fail(_("Firmware file not existed!"));
        const bool secondImage = file.GetFullName() == SECOND_IMAGE_FILE_NAME;

        std::string errorText;
        bool inPlace = false;
        InstallCheck check;
        check.verifying = [this]() {
            m_statusBar->SetStatusText(_("Verifying..."), 0);
            m_statusBar->Update();
        };
        const fs_result result = install_firmware_retrying(m_disks[selection], Narrow(file.GetFullPath()), errorText,
                                                           secondImage, INSTALL_PAUSE_MS, {}, &inPlace, &check);
        if (result != FS_SUCCESS && errorText == INSTALL_VERIFY_FAILED_TEXT)
            Fail(_("The firmware file on the card differs from the file installed."));
        if (result != FS_SUCCESS)
            Fail(!errorText.empty() ? wxString(errorText.c_str()) : wxString(fs_result_name(result).c_str()));

        // Without a spare placeholder the old image was overwritten where it
        // lay: the user should know a cut would have cost the card its image.
        m_statusBar->SetStatusText(inPlace ? _("Firmware file installed in place: the card has no spare placeholder.")
                                           : _("Firmware file installed successfully."),
                                   0);
        wxMessageBox(_("Done!"), _("Success"), wxOK | wxCENTRE);
        guidance = m_statusBar->GetStatusText(0);
    } catch (const std::exception &e) {
        const wxString message(e.what());
        m_statusBar->SetStatusText(_("ERROR: ") + message, 0);
        wxMessageBox(message, _("Error"), wxOK | wxCENTRE | wxICON_ERROR);
    }
    UpdateDiskInfo();
    UpdateGuidance(guidance);
}

void DeveduForm::UninstallFirmware(bool showDialogs)
{
    try {
        m_statusBar->SetStatusText(_("Uninstalling firmware files..."), 0);
        const unsigned int selection = static_cast<unsigned int>(m_diskList->GetSelection());
        if (selection >= m_disks.size())
            Fail(_("No disk be selected!"));
        const fs_result result = uninstall_firmware(m_disks[selection].device_id.c_str());
        if (result != FS_SUCCESS)
            Fail(_("FS operation error: ") + wxString(fs_result_name(result).c_str()));

        m_statusBar->SetStatusText(_("Firmware files uninstalled successfully."), 0);
        if (showDialogs)
            wxMessageBox(_("Done!"), _("Success"), wxOK | wxCENTRE);
    } catch (const std::exception &e) {
        const wxString message(e.what());
        m_statusBar->SetStatusText(_("ERROR: ") + message, 0);
        if (showDialogs)
            wxMessageBox(message, _("Error"), wxOK | wxCENTRE | wxICON_ERROR);
    }
    UpdateDiskInfo();
    UpdateGuidance(wxEmptyString);
}
