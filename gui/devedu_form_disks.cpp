// The disk list and the commands that touch a card. What a command checks
// before it starts happens here on the window's thread; the card operation
// and the status reads after it run on the worker, and what they end with
// is shown when they are done, with the same texts in the same order as
// when the window waited for them. A failure becomes a runtime error,
// caught at the command's end and shown in the status bar (and, for
// Install, in an error box).
#include "gui/devedu_form.h"

#include "gui/elevation.h"
#include "gui/host_text.h"
#include "installer/card.h"
#include "installer/translate.h"

#include <cstdio>
#include <cstring>
#include <memory>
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

// Messages travel in exceptions as UTF-8, like the catalogs' texts.
std::string Narrow(const wxString &text)
{
    return std::string(text.utf8_str());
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
        what = translate("missing, the next install or uninstall puts the card's copy back");
    else if (state == FS_FIRST_SECTOR_FACTORY)
        what = translate("missing, the next install or uninstall writes a new one");
    else if (state == FS_FIRST_SECTOR_LOST)
        what = translate("missing");
    return what ? std::string(translate("Partition table:")) + " " + what : std::string();
}

bool Listed(const std::vector<DiskEntry> &disks, const std::string &device)
{
    for (const DiskEntry &disk : disks)
        if (disk.device_id == device)
            return true;
    return false;
}

// What the worker found for a command, handed to the window's thread.
struct Outcome {
    fs_result result = FS_SUCCESS;
    std::string errorText;
    bool inPlace = false;
    bool cardGone = false; // the card left the listing during the command
    std::vector<DiskEntry> disks;
    std::map<std::string, DiskStatus> statuses;
    bool needsRights = false;
    std::string listError; // why the machine's disks could not be listed
};

// On the worker, after a card command: whether a failed command's card left
// the listing, and the card's status as it is now.
void ReadCardAfter(Outcome &outcome, CardService *service, const std::vector<std::string> &images,
                   const std::string &device)
{
    if (outcome.result != FS_SUCCESS)
        outcome.cardGone = !Listed(service->list(images), device);
    outcome.statuses[device] = service->status(device);
}

} // namespace

void DeveduForm::StartRefresh(bool keepSelection)
{
    if (m_runner.Busy()) {
        m_refreshPending = true;
        return;
    }
    auto outcome = std::make_shared<Outcome>();
    CardService *service = m_service.get();
    const std::vector<std::string> images = m_images;
    const bool local = m_localService;
    BeginCommand(false);
    m_runner.Run(
        [outcome, service, images, local]() {
            outcome->disks = service->list(images);
            outcome->listError = service->last_error();
            for (const DiskEntry &disk : outcome->disks)
                outcome->statuses[disk.device_id] = service->status(disk.device_id);
            // Only this process can miss disks for want of rights; a helper has them.
            if (local)
                for (const DiskEntry &disk : list_disks())
                    if (DiskNeedsRights(disk.device_id))
                        outcome->needsRights = true;
        },
        [this, outcome, keepSelection]() {
            // The selection follows its card, wherever its row now is.
            const unsigned int selection = static_cast<unsigned int>(m_diskList->GetSelection());
            const std::string selected =
                keepSelection && selection < m_disks.size() ? m_disks[selection].device_id : std::string();
            m_disks = outcome->disks;
            m_statuses = outcome->statuses;
            m_disksNeedRights = outcome->needsRights;
            FillDiskList();
            for (size_t i = 0; i < m_disks.size(); i++)
                if (!selected.empty() && m_disks[i].device_id == selected)
                    m_diskList->SetSelection(int(i));
            if (m_firstListing && m_disksNeedRights)
                m_statusBar->SetStatusText(wxGetTranslation(DiskRightsNote()), 0);
            // The helper that opens the disks could not be asked (the
            // password was refused, it ended): say why, once per cause.
            if (!outcome->listError.empty() && outcome->listError != m_listError)
                m_statusBar->SetStatusText(_("Physical disks are not listed: ") + wxString::FromUTF8(outcome->listError), 0);
            m_listError = outcome->listError;
            m_firstListing = false;
            UpdateDiskInfo();
            UpdateGuidance(wxEmptyString);
            EndCommand();
            if (m_refreshPending) {
                m_refreshPending = false;
                StartRefresh(true);
            }
        });
}

void DeveduForm::FillDiskList()
{
    m_diskList->Clear();
    for (const DiskEntry &disk : m_disks) {
        const auto found = m_statuses.find(disk.device_id);
        const DiskStatus status = found != m_statuses.end() ? found->second : DiskStatus();
        char row[DISK_ROW_BUFFER];
        if (status.first_sector == FS_FIRST_SECTOR_PRESENT)
            snprintf(row, sizeof row, "%s(%s)", status.label.c_str(), status.volumes.c_str());
        else
            snprintf(row, sizeof row, "%s(%s) - %s", status.label.c_str(), status.volumes.c_str(),
                     translate("partition table missing"));
        m_diskList->Append(wxString::FromUTF8(row));
    }
}

void DeveduForm::UpdateDiskInfo()
{
    const unsigned int selection = static_cast<unsigned int>(m_diskList->GetSelection());
    m_infoText->SetLabel(BuildDiskInfoText(selection < m_disks.size() ? &m_disks[selection] : nullptr));
}

wxString DeveduForm::BuildDiskInfoText(const DiskEntry *disk) const
{
    // The status the last listing or command read; a disk never read yet
    // (or none) is read here, which only the tests do.
    DiskStatus status;
    const auto found = disk ? m_statuses.find(disk->device_id) : m_statuses.end();
    if (found != m_statuses.end())
        status = found->second;
    else if (disk && !m_runner.Busy())
        status = m_service->status(disk->device_id);
    // These labels go through the C library's catalog lookup, like the
    // result-code names.
    char text[DISK_INFO_BUFFER];
    const std::string partitions = PartitionTableLine(status.first_sector);
    if (!status.valid) {
        snprintf(text, sizeof text, "%s%s%s", translate("Invalid Disk!"), partitions.empty() ? "" : "\n",
                 partitions.c_str());
        return wxString::FromUTF8(text);
    }
    char count[64];
    if (status.fw_empty != 0)
        snprintf(count, sizeof count, "%u (%u %s)", unsigned(status.fw_count), unsigned(status.fw_empty),
                 translate("empty"));
    else if (status.fw_count != 0)
        snprintf(count, sizeof count, "%u", unsigned(status.fw_count));
    else
        snprintf(count, sizeof count, "%s", translate("Not found"));
    snprintf(text, sizeof text, "%s %s\n%s %s\n%s %s\n%s %s\n%s %.1f GB\n%s %s\n", translate("Caption:"),
             disk->caption.c_str(), translate("Device:"), status.device.c_str(), translate("Volumes:"),
             status.volumes.c_str(), translate("FS Label:"), status.label.c_str(), translate("FS Size:"),
             double(status.size_mib) / 1024, translate("FW Upgrade Files:"), count);
    if (!partitions.empty())
        snprintf(text + strlen(text), sizeof text - strlen(text), "%s\n", partitions.c_str());
    return wxString::FromUTF8(text);
}

void DeveduForm::OnDiskListDClick(wxCommandEvent &)
{
    const unsigned int selection = static_cast<unsigned int>(m_diskList->GetSelection());
    if (selection < m_diskList->GetCount() && !m_runner.Busy())
        UninstallFirmware(false);
}

void DeveduForm::OnRefreshClick(wxCommandEvent &)
{
    // The user's Refresh is also the way to try a helper that could not be
    // asked again; the disk events never are, or they would ask for the
    // password over and over.
    if (!m_runner.Busy())
        m_service->restart();
    StartRefresh(false);
}

void DeveduForm::OnDisksChanged()
{
    StartRefresh(true);
}

void DeveduForm::OnInstallClick(wxCommandEvent &)
{
    InstallFirmware();
}

void DeveduForm::OnUninstallClick(wxCommandEvent &)
{
    UninstallFirmware(true);
}

bool DeveduForm::EndCardCommand(const std::map<std::string, DiskStatus> &statuses, bool cardGone)
{
    EndCommand();
    for (const auto &read : statuses)
        m_statuses[read.first] = read.second;
    // Gone from the listing after the machine said disks changed.
    return cardGone && m_refreshPending;
}

void DeveduForm::AfterCardCommand(const wxString &guidance)
{
    UpdateDiskInfo();
    UpdateGuidance(guidance);
    if (m_refreshPending) {
        m_refreshPending = false;
        StartRefresh(true);
    }
}

void DeveduForm::InstallFirmware()
{
    if (m_runner.Busy())
        return;
    DiskEntry disk;
    std::string hostPath;
    bool secondImage = false;
    try {
        const unsigned int selection = static_cast<unsigned int>(m_diskList->GetSelection());
        if (selection >= m_disks.size())
            Fail(_("No disk be selected!"));
        m_statusBar->SetStatusText(_("Installing firmware file..."), 0);

        const wxFileName file(m_fileText->GetValue());
        if (!file.FileExists())
            Fail(_("Firmware file not existed!"));
        disk = m_disks[selection];
        hostPath = HostText(file.GetFullPath());
        secondImage = file.GetFullName() == SECOND_IMAGE_FILE_NAME;
    } catch (const std::exception &e) {
        const wxString message = wxString::FromUTF8(e.what());
        m_statusBar->SetStatusText(_("ERROR: ") + message, 0);
        wxMessageBox(message, _("Error"), wxOK | wxCENTRE | wxICON_ERROR);
        UpdateDiskInfo();
        UpdateGuidance(wxEmptyString);
        return;
    }

    auto outcome = std::make_shared<Outcome>();
    CardService *service = m_service.get();
    CommandRunner *runner = &m_runner;
    const std::vector<std::string> images = m_images;
    BeginCommand(true);
    m_runner.Run(
        [this, outcome, service, runner, images, disk, hostPath, secondImage]() {
            InstallCheck check;
            check.attempt = [this, runner](int n) { runner->Post([this, n]() { ShowAttempt(n); }); };
            check.verifying = [this, runner]() { runner->Post([this]() { ShowVerifying(); }); };
            check.pausing = [this, runner](unsigned ms) { runner->Post([this, ms]() { ShowPause(ms); }); };
            const InstallProgress progress = [this, runner](uint64_t done, uint64_t total) {
                runner->Post([this, done, total]() { ShowBytes(done, total); });
            };
            outcome->result = service->install(disk, hostPath, outcome->errorText, secondImage, INSTALL_PAUSE_MS,
                                               progress, &outcome->inPlace, &check);
            ReadCardAfter(*outcome, service, images, disk.device_id);
        },
        [this, outcome]() {
            const bool removed = EndCardCommand(outcome->statuses, outcome->cardGone);
            wxString guidance;
            try {
                if (outcome->result != FS_SUCCESS && removed)
                    Fail(_("The card was removed during the command."));
                if (outcome->result != FS_SUCCESS && outcome->errorText == INSTALL_VERIFY_FAILED_TEXT)
                    Fail(_("The firmware file on the card differs from the file installed."));
                if (outcome->result != FS_SUCCESS)
                    Fail(!outcome->errorText.empty() ? wxString::FromUTF8(outcome->errorText)
                                                     : wxString::FromUTF8(fs_result_name(outcome->result)));
                // Without a spare placeholder the old image was overwritten
                // where it lay: the user should know a cut would have cost
                // the card its image.
                m_statusBar->SetStatusText(outcome->inPlace
                                               ? _("Firmware file installed in place: the card has no spare placeholder.")
                                               : _("Firmware file installed successfully."),
                                           0);
                wxMessageBox(_("Done!"), _("Success"), wxOK | wxCENTRE);
                guidance = m_statusBar->GetStatusText(0);
            } catch (const std::exception &e) {
                const wxString message = wxString::FromUTF8(e.what());
                m_statusBar->SetStatusText(_("ERROR: ") + message, 0);
                wxMessageBox(message, _("Error"), wxOK | wxCENTRE | wxICON_ERROR);
            }
            AfterCardCommand(guidance);
        });
}

void DeveduForm::UninstallFirmware(bool showDialogs)
{
    if (m_runner.Busy())
        return;
    DiskEntry disk;
    try {
        m_statusBar->SetStatusText(_("Uninstalling firmware files..."), 0);
        const unsigned int selection = static_cast<unsigned int>(m_diskList->GetSelection());
        if (selection >= m_disks.size())
            Fail(_("No disk be selected!"));
        disk = m_disks[selection];
    } catch (const std::exception &e) {
        const wxString message = wxString::FromUTF8(e.what());
        m_statusBar->SetStatusText(_("ERROR: ") + message, 0);
        if (showDialogs)
            wxMessageBox(message, _("Error"), wxOK | wxCENTRE | wxICON_ERROR);
        UpdateDiskInfo();
        UpdateGuidance(wxEmptyString);
        return;
    }

    auto outcome = std::make_shared<Outcome>();
    CardService *service = m_service.get();
    const std::vector<std::string> images = m_images;
    BeginCommand(false);
    m_runner.Run(
        [outcome, service, images, disk]() {
            outcome->result = service->uninstall(disk.device_id);
            ReadCardAfter(*outcome, service, images, disk.device_id);
        },
        [this, outcome, showDialogs]() {
            const bool removed = EndCardCommand(outcome->statuses, outcome->cardGone);
            try {
                if (outcome->result != FS_SUCCESS && removed)
                    Fail(_("The card was removed during the command."));
                if (outcome->result != FS_SUCCESS)
                    Fail(_("FS operation error: ") + wxString::FromUTF8(fs_result_name(outcome->result)));
                m_statusBar->SetStatusText(_("Firmware files uninstalled successfully."), 0);
                if (showDialogs)
                    wxMessageBox(_("Done!"), _("Success"), wxOK | wxCENTRE);
            } catch (const std::exception &e) {
                const wxString message = wxString::FromUTF8(e.what());
                m_statusBar->SetStatusText(_("ERROR: ") + message, 0);
                if (showDialogs)
                    wxMessageBox(message, _("Error"), wxOK | wxCENTRE | wxICON_ERROR);
            }
            AfterCardCommand(wxEmptyString);
        });
}
