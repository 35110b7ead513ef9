// The disk list and the commands that touch a card. What a command checks
// before it starts happens here on the window's thread; the card operation
// and the status reads after it run on the worker, and what they end with
// is shown when they are done, with the same texts in the same order as
// when the window waited for them. A failure is shown in the status bar
// (and, for Install, in an error box).
#include "gui/devedu_form.h"

#include "gui/elevation.h"
#include "gui/host_text.h"
#include "installer/cards/card.h"
#include "installer/words/card_problem.h"
#include "installer/cards/card_row.h"
#include "installer/words/translate.h"

#include <algorithm>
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

// The information text is formatted into a fixed buffer, so overlong labels
// or volume lists are cut rather than widening the box.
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

// What the worker found, handed to the window's thread: a listing with
// the status of each listed disk, or a card command's result with what it
// left of the card.
struct ListingOutcome {
    DiskListing listing;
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
            // The chosen cards stay chosen, wherever their rows now are.
            std::set<std::string> chosen;
            if (keepSelection)
                for (size_t row : ChosenRows())
                    chosen.insert(m_disks[row].device_id);
            const DiskListing &listing = outcome->listing;
            m_disks = listing.disks;
            m_statuses = outcome->statuses;
            FillDiskList();
            for (size_t i = 0; i < m_disks.size(); i++)
                if (chosen.count(m_disks[i].device_id))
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
        // The row tells the card from the others and says how large a
        // firmware it takes: the information box stays hidden.
        m_diskList->Append(wxString::FromUTF8(card_row_text(disk, status, m_disks)));
    }
}

std::vector<size_t> DeveduForm::ChosenRows() const
{
    wxArrayInt selections;
    m_diskList->GetSelections(selections);
    std::vector<size_t> rows;
    for (int row : selections)
        if (row >= 0 && size_t(row) < m_disks.size())
            rows.push_back(size_t(row));
    std::sort(rows.begin(), rows.end());
    return rows;
}

wxString DeveduForm::CardName(const DiskEntry &disk) const
{
    const auto found = m_statuses.find(disk.device_id);
    const DiskStatus status = found != m_statuses.end() ? found->second : DiskStatus();
    return wxString::FromUTF8(card_identity_text(disk, status, m_disks));
}

void DeveduForm::UpdateDiskInfo()
{
    const std::vector<size_t> rows = ChosenRows();
    if (rows.size() <= 1) {
        m_infoText->SetLabel(BuildDiskInfoText(rows.empty() ? nullptr : &m_disks[rows[0]]));
        return;
    }
    wxString text = wxString::Format(_("%d cards chosen."), int(rows.size())) + "\n";
    for (size_t row : rows)
        text += m_diskList->GetString(unsigned(row)) + "\n";
    m_infoText->SetLabel(text);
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

void DeveduForm::OnDiskListDClick(wxCommandEvent &event)
{
    // The card clicked, alone, whatever else was chosen: the double click
    // never reaches the other cards. Its first click chose the row; a row
    // not chosen (nothing under the mouse) does nothing.
    const unsigned int clicked = static_cast<unsigned int>(event.GetInt());
    if (clicked >= m_diskList->GetCount() || !m_diskList->IsSelected(int(clicked)) || m_runner.Busy())
        return;
    m_diskList->DeselectAll();
    m_diskList->SetSelection(int(clicked));
    UninstallFirmware(false);
}

void DeveduForm::OnDiskListSelect(wxCommandEvent &)
{
    // One card chosen by a click says nothing until it is double clicked,
    // as it always has; several change the guidance line at once.
    if (ChosenRows().size() > 1 || m_severalShown) {
        UpdateDiskInfo();
        UpdateGuidance(wxEmptyString);
    }
}

void DeveduForm::OnSelectAllMenu(wxCommandEvent &)
{
    for (unsigned int row = 0; row < m_diskList->GetCount(); row++)
        m_diskList->SetSelection(int(row));
    UpdateDiskInfo();
    UpdateGuidance(wxEmptyString);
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

std::set<std::string> DeveduForm::EndCardCommand(const CardAfter &after)
{
    EndCommand();
    for (const auto &read : after.statuses)
        m_statuses[read.first] = read.second;
    // Gone from the listing after the machine said disks changed.
    return m_refreshPending ? after.gone : std::set<std::string>();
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

bool DeveduForm::TakeFirmwareFile(std::string &hostPath, bool &secondImage)
{
    m_statusBar->SetStatusText(_("Installing firmware file..."), 0);
    const wxFileName file(m_fileText->GetValue());
    // Missing, a folder, unreadable or empty: said before the card is asked.
    const CardProblem hostProblem = host_file_problem(HostText(file.GetFullPath()).c_str());
    if (hostProblem.kind != CardProblemKind::NONE) {
        RefuseCommand(wxString::FromUTF8(card_problem_text(hostProblem)), true);
        return false;
    }
    hostPath = HostText(file.GetFullPath());
    secondImage = file.GetFullName() == SECOND_IMAGE_FILE_NAME;
    return true;
}

void DeveduForm::InstallFirmware()
{
    if (m_runner.Busy())
        return;
    const std::vector<size_t> rows = ChosenRows();
    if (rows.empty()) {
        RefuseCommand(_("No disk be selected!"), true);
        return;
    }
    if (rows.size() > 1) {
        InstallOnCards(rows);
        return;
    }
    InstallRequest request;
    if (!TakeFirmwareFile(request.host_path, request.second_image))
        return;
    request.disk = m_disks[rows[0]];
    request.give_up_ms = m_settings.give_up_ms();

    auto outcome = std::make_shared<InstallOutcome>();
    CardService *service = m_service.get();
    const std::vector<std::string> images = m_images;
    HideCardRows();
    BeginCommand(true);
    request.stop = BeginStop(false);
    m_runner.Run(
        [this, outcome, service, images, request]() {
            InstallShown shown(this);
            outcome->result = service->install(request, shown);
            outcome->card = ReadCardsAfterInstall(service, images, {request.disk.device_id}, {outcome->result});
        },
        [this, outcome]() {
            const bool removed = !EndCardCommand(outcome->card).empty();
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
    const std::vector<size_t> rows = ChosenRows();
    if (rows.empty()) {
        RefuseCommand(_("No disk be selected!"), showDialogs);
        return;
    }
    if (rows.size() > 1) {
        UninstallCards(rows, showDialogs);
        return;
    }
    const DiskEntry disk = m_disks[rows[0]];

    auto outcome = std::make_shared<UninstallOutcome>();
    CardService *service = m_service.get();
    const std::vector<std::string> images = m_images;
    HideCardRows();
    BeginCommand(false);
    m_runner.Run(
        [outcome, service, images, disk]() {
            outcome->result = service->uninstall(disk.device_id);
            outcome->card = ReadCardsAfter(service, images, {disk.device_id}, {outcome->result != FS_SUCCESS});
        },
        [this, outcome, showDialogs]() {
            const bool removed = !EndCardCommand(outcome->card).empty();
            if (outcome->result == FS_SUCCESS) {
                m_statusBar->SetStatusText(_("Firmware files uninstalled successfully."), 0);
                if (showDialogs)
                    wxMessageBox(_("Done!"), _("Success"), wxOK | wxCENTRE);
            } else {
                ReportFailure(removed ? _("The card was removed during the command.")
                                      : UninstallFailureText(outcome->result),
                              showDialogs);
            }
            AfterCardCommand(wxEmptyString);
        });
}
