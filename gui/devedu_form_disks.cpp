// The disk list and the commands that touch a card. What a command checks
// before it starts happens here on the window's thread; the card operation
// and the status reads after it run on the worker, and what they end with
// is shown when they are done, with the same texts in the same order as
// when the window waited for them. A failure is shown in the status bar
// (and, for Install, in an error box).
#include "gui/devedu_form.h"

#include "gui/elevation.h"
#include "gui/host_text.h"
#include "installer/card.h"
#include "installer/card_problem.h"
#include "installer/translate.h"

#include <cstdio>
#include <cstring>
#include <memory>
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

// What the worker found, handed to the window's thread: a listing with
// the status of each listed disk, or a card command's result with what it
// left of the card.
struct ListingOutcome {
    DiskListing listing;
    std::map<std::string, DiskStatus> statuses;
};

struct CardAfter {
    bool gone = false; // the card left the listing during the command
    std::map<std::string, DiskStatus> statuses;
};

struct InstallOutcome {
    InstallResult result;
    CardAfter card;
};

struct UninstallOutcome {
    fs_result result = FS_SUCCESS;
    CardAfter card;
};

// On the worker, after a card command: whether a failed command's card left
// the listing, and the card's status as it is now.
CardAfter ReadCardAfter(CardService *service, const std::vector<std::string> &images, const std::string &device,
                        bool failed)
{
    CardAfter after;
    if (failed)
        after.gone = !Listed(service->list(images).disks, device);
    after.statuses[device] = service->status(device);
    return after;
}

// A problem's sentences with the result code beside them, and the
// device's own reason when it gave one, for whoever reports it.
wxString ProblemText(const CardProblem &problem, fs_result code, const std::string &reason = "")
{
    return wxString::FromUTF8(card_problem_text(problem) + " (" + fs_result_name(code) +
                              (reason.empty() ? "" : ": " + reason) + ")");
}

// A failed install in the window's words: what the installer found, said
// as a problem; without one (a service that could not say) the read-back
// in its own (translated) text, any other failure with the reason it came
// with, or else its result's name.
wxString InstallFailureText(const InstallResult &installed)
{
    if (installed.problem.kind != CardProblemKind::NONE)
        return ProblemText(installed.problem, installed.code,
                           installed.failure == InstallFailure::READ_BACK ? "" : installed.text);
    if (installed.failure == InstallFailure::READ_BACK)
        return _("The firmware file on the card differs from the file installed.");
    return wxString::FromUTF8(!installed.text.empty() ? installed.text : fs_result_name(installed.code));
}

} // namespace

void DeveduForm::StartRefresh(bool keepSelection)
{
    if (m_runner.Busy()) {
        m_refreshPending = true;
        return;
    }
    auto outcome = std::make_shared<ListingOutcome>();
    CardService *service = m_service.get();
    const std::vector<std::string> images = m_images;
    BeginCommand(false);
    m_runner.Run(
        [outcome, service, images]() {
            outcome->listing = service->list(images);
            for (const DiskEntry &disk : outcome->listing.disks)
                outcome->statuses[disk.device_id] = service->status(disk.device_id);
        },
        [this, outcome, keepSelection]() {
            // The selection follows its card, wherever its row now is.
            const unsigned int selection = static_cast<unsigned int>(m_diskList->GetSelection());
            const std::string selected =
                keepSelection && selection < m_disks.size() ? m_disks[selection].device_id : std::string();
            const DiskListing &listing = outcome->listing;
            m_disks = listing.disks;
            m_statuses = outcome->statuses;
            FillDiskList();
            for (size_t i = 0; i < m_disks.size(); i++)
                if (!selected.empty() && m_disks[i].device_id == selected)
                    m_diskList->SetSelection(int(i));
            if (m_firstListing && listing.rights_missing)
                m_statusBar->SetStatusText(wxGetTranslation(DiskRightsNote()), 0);
            // The helper that opens the disks could not be asked (the
            // password was refused, it ended): say why, once per cause.
            if (!listing.error.empty() && listing.error != m_listError)
                m_statusBar->SetStatusText(_("Physical disks are not listed: ") + wxString::FromUTF8(listing.error), 0);
            m_listError = listing.error;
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
        std::string shown = row;
        // How large a firmware the card takes, before the user picks one:
        // the information box that could hold it stays hidden.
        if (status.valid)
            shown += std::string(" - ") + translate("Firmware space:") + " " + size_text(status.fw_space);
        m_diskList->Append(wxString::FromUTF8(shown));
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
    snprintf(text, sizeof text, "%s %s\n%s %s\n%s %s\n%s %s\n%s %.1f GB\n%s %s\n%s %s\n", translate("Caption:"),
             disk->caption.c_str(), translate("Device:"), status.device.c_str(), translate("Volumes:"),
             status.volumes.c_str(), translate("FS Label:"), status.label.c_str(), translate("FS Size:"),
             double(status.size_mib) / 1024, translate("Firmware space:"), size_text(status.fw_space).c_str(),
             translate("FW Upgrade Files:"), count);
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

void DeveduForm::ReportFailure(const wxString &message, bool showBox)
{
    m_statusBar->SetStatusText(_("ERROR: ") + message, 0);
    if (showBox)
        wxMessageBox(message, _("Error"), wxOK | wxCENTRE | wxICON_ERROR);
}

void DeveduForm::RefuseCommand(const wxString &message, bool showBox)
{
    ReportFailure(message, showBox);
    UpdateDiskInfo();
    UpdateGuidance(wxEmptyString);
}

// Called on the worker: each step is shown on the window's thread, in order.
class DeveduForm::InstallShown : public InstallObserver {
public:
    explicit InstallShown(DeveduForm *form) : m_form(form) {}
    void attempt_started(int attempt) override
    {
        Post([attempt](DeveduForm *form) { form->ShowAttempt(attempt); });
    }
    void bytes_written(uint64_t done, uint64_t total) override
    {
        Post([done, total](DeveduForm *form) { form->ShowBytes(done, total); });
    }
    void verifying() override
    {
        Post([](DeveduForm *form) { form->ShowVerifying(); });
    }
    void pausing(unsigned pauseMs) override
    {
        Post([pauseMs](DeveduForm *form) { form->ShowPause(pauseMs); });
    }

private:
    template <typename Step> void Post(Step step)
    {
        DeveduForm *form = m_form;
        form->m_runner.Post([form, step]() { step(form); });
    }
    DeveduForm *m_form;
};

void DeveduForm::InstallFirmware()
{
    if (m_runner.Busy())
        return;
    const unsigned int selection = static_cast<unsigned int>(m_diskList->GetSelection());
    if (selection >= m_disks.size()) {
        RefuseCommand(_("No disk be selected!"), true);
        return;
    }
    m_statusBar->SetStatusText(_("Installing firmware file..."), 0);
    const wxFileName file(m_fileText->GetValue());
    // Missing, a folder, unreadable or empty: said before the card is asked.
    const CardProblem hostProblem = host_file_problem(HostText(file.GetFullPath()).c_str());
    if (hostProblem.kind != CardProblemKind::NONE) {
        RefuseCommand(wxString::FromUTF8(card_problem_text(hostProblem)), true);
        return;
    }
    InstallRequest request;
    request.disk = m_disks[selection];
    request.host_path = HostText(file.GetFullPath());
    request.second_image = file.GetFullName() == SECOND_IMAGE_FILE_NAME;

    auto outcome = std::make_shared<InstallOutcome>();
    CardService *service = m_service.get();
    const std::vector<std::string> images = m_images;
    BeginCommand(true);
    m_runner.Run(
        [this, outcome, service, images, request]() {
            InstallShown shown(this);
            outcome->result = service->install(request, shown);
            outcome->card = ReadCardAfter(service, images, request.disk.device_id,
                                          outcome->result.failure != InstallFailure::NONE);
        },
        [this, outcome]() {
            const bool removed = EndCardCommand(outcome->card.statuses, outcome->card.gone);
            const InstallResult &installed = outcome->result;
            wxString guidance;
            if (installed.failure == InstallFailure::NONE) {
                // Without a spare placeholder the old image was overwritten
                // where it lay: the user should know a cut would have cost
                // the card its image.
                m_statusBar->SetStatusText(installed.in_place
                                               ? _("Firmware file installed in place: the card has no spare placeholder.")
                                               : _("Firmware file installed successfully."),
                                           0);
                wxMessageBox(_("Done!"), _("Success"), wxOK | wxCENTRE);
                guidance = m_statusBar->GetStatusText(0);
            } else {
                ReportFailure(removed ? _("The card was removed during the command.") : InstallFailureText(installed),
                              true);
            }
            AfterCardCommand(guidance);
        });
}

void DeveduForm::UninstallFirmware(bool showDialogs)
{
    if (m_runner.Busy())
        return;
    m_statusBar->SetStatusText(_("Uninstalling firmware files..."), 0);
    const unsigned int selection = static_cast<unsigned int>(m_diskList->GetSelection());
    if (selection >= m_disks.size()) {
        RefuseCommand(_("No disk be selected!"), showDialogs);
        return;
    }
    const DiskEntry disk = m_disks[selection];

    auto outcome = std::make_shared<UninstallOutcome>();
    CardService *service = m_service.get();
    const std::vector<std::string> images = m_images;
    BeginCommand(false);
    m_runner.Run(
        [outcome, service, images, disk]() {
            outcome->result = service->uninstall(disk.device_id);
            outcome->card = ReadCardAfter(service, images, disk.device_id, outcome->result != FS_SUCCESS);
        },
        [this, outcome, showDialogs]() {
            const bool removed = EndCardCommand(outcome->card.statuses, outcome->card.gone);
            if (outcome->result == FS_SUCCESS) {
                m_statusBar->SetStatusText(_("Firmware files uninstalled successfully."), 0);
                if (showDialogs)
                    wxMessageBox(_("Done!"), _("Success"), wxOK | wxCENTRE);
            } else {
                ReportFailure(removed ? _("The card was removed during the command.")
                                      : ProblemText(card_problem_classify(outcome->result, CardStage::VOLUME,
                                                                          DeviceCondition::NONE),
                                                    outcome->result),
                              showDialogs);
            }
            AfterCardCommand(wxEmptyString);
        });
}
