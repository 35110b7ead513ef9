// Install and uninstall on several chosen cards. Install writes every card at
// once (CardService::install_many), each card's steps shown in its own row as
// they happen; uninstall takes the cards in turn. Either ends with how many
// cards it did in the status bar and one box naming each card that failed
// and why, or the usual success box. The commands stay disabled until every
// card has ended; Stop and a close that asks for it end the install early
// (devedu_form_stop.cpp).
#include "gui/devedu_form.h"

#include "installer/cards/install_batch.h"

#include <memory>
#include <wx/intl.h>
#include <wx/msgdlg.h>

namespace {

struct BatchOutcome {
    std::vector<InstallResult> results;
    CardAfter cards;
};

struct UninstallsOutcome {
    std::vector<fs_result> results;
    CardAfter cards;
};

// One error box for every card that failed, each named and its reason told.
void ShowCardFailures(const wxString &heading, const wxArrayString &failures)
{
    wxString message = heading + "\n";
    for (const wxString &failure : failures)
        message += "\n" + failure;
    wxMessageBox(message, _("Error"), wxOK | wxCENTRE | wxICON_ERROR);
}

} // namespace

// Called on the cards' threads: each step is shown on the window's thread,
// in order for each card.
class DeveduForm::BatchShown : public BatchObserver {
public:
    explicit BatchShown(DeveduForm *form) : m_form(form) {}
    void attempt_started(size_t card, int attempt) override
    {
        Post([card, attempt](DeveduForm *form) { form->ShowCardAttempt(card, attempt); });
    }
    void bytes_written(size_t card, uint64_t done, uint64_t total) override
    {
        Post([card, done, total](DeveduForm *form) { form->ShowCardBytes(card, done, total); });
    }
    void verifying(size_t card) override
    {
        Post([card](DeveduForm *form) { form->ShowCardVerifying(card); });
    }
    void pausing(size_t card, unsigned) override
    {
        Post([card](DeveduForm *form) { form->ShowCardPause(card); });
    }
    void finished(size_t card, const InstallResult &result) override
    {
        // The texts are looked up on the window's thread, as every other.
        Post([card, result](DeveduForm *form) {
            const bool done = result.failure == InstallFailure::NONE;
            form->ShowCardEnd(card, done,
                              !done             ? InstallFailureText(result)
                              : result.in_place ? _("done, in place: the card has no spare placeholder")
                                                : _("done"));
        });
    }

private:
    template <typename Step> void Post(Step step)
    {
        DeveduForm *form = m_form;
        form->m_runner.Post([form, step]() { step(form); });
    }
    DeveduForm *m_form;
};

void DeveduForm::InstallOnCards(const std::vector<size_t> &rows)
{
    std::vector<DiskEntry> chosen;
    for (size_t row : rows)
        chosen.push_back(m_disks[row]);
    BatchRequest request;
    if (!batch_distinct_disks(chosen, request.disks)) {
        RefuseCommand(wxString::FromUTF8(batch_too_many_text(request.disks.size())), true);
        return;
    }
    if (!TakeFirmwareFile(request.host_path, request.second_image))
        return;
    request.give_up_ms = m_settings.give_up_ms();
    std::vector<wxString> names;
    std::vector<std::string> devices;
    for (const DiskEntry &disk : request.disks) {
        names.push_back(CardName(disk));
        devices.push_back(disk.device_id);
    }

    auto outcome = std::make_shared<BatchOutcome>();
    CardService *service = m_service.get();
    const std::vector<std::string> images = m_images;
    BeginCommand(false);
    request.stop = BeginStop(true);
    ShowCardRows(names);
    m_runner.Run(
        [this, outcome, service, images, request, devices]() {
            BatchShown shown(this);
            outcome->results = service->install_many(request, shown);
            // Closing: the window asks the cards nothing more.
            if (!m_stopAndClose)
                outcome->cards = ReadCardsAfterInstall(service, images, devices, outcome->results);
        },
        [this, outcome, names, devices]() {
            if (m_stopAndClose) {
                // The rows said how each card ended; no box holds the
                // closing window open.
                EndCommand();
                return;
            }
            const std::set<std::string> removed = EndCardCommand(outcome->cards);
            int installed = 0;
            wxArrayString failures;
            for (size_t card = 0; card < outcome->results.size() && card < devices.size(); card++) {
                if (outcome->results[card].failure == InstallFailure::NONE) {
                    installed++;
                    continue;
                }
                wxString why = InstallFailureText(outcome->results[card]);
                if (removed.count(devices[card])) {
                    why = _("The card was removed during the command.");
                    ShowCardEnd(card, false, why);
                }
                failures.Add(names[card] + ": " + why);
            }
            m_statusBar->SetStatusText(
                wxString::Format(_("%d of %d cards installed"), installed, int(devices.size())), 0);
            wxString guidance;
            if (failures.empty()) {
                wxMessageBox(_("Done!"), _("Success"), wxOK | wxCENTRE);
                guidance = m_statusBar->GetStatusText(0);
            } else {
                ShowCardFailures(_("The firmware file was not installed on these cards:"), failures);
            }
            AfterCardCommand(guidance);
        });
}

void DeveduForm::UninstallCards(const std::vector<size_t> &rows, bool showDialogs)
{
    std::vector<wxString> names;
    std::vector<std::string> devices;
    for (size_t row : rows) {
        names.push_back(CardName(m_disks[row]));
        devices.push_back(m_disks[row].device_id);
    }

    auto outcome = std::make_shared<UninstallsOutcome>();
    CardService *service = m_service.get();
    const std::vector<std::string> images = m_images;
    BeginCommand(false);
    ShowCardRows(names);
    m_runner.Run(
        [this, outcome, service, images, devices]() {
            std::vector<bool> failed;
            for (size_t card = 0; card < devices.size(); card++) {
                m_runner.Post([this, card]() { ShowCardStep(card, _("uninstalling")); });
                const fs_result result = service->uninstall(devices[card]);
                outcome->results.push_back(result);
                failed.push_back(result != FS_SUCCESS);
                m_runner.Post([this, card, result]() {
                    const bool done = result == FS_SUCCESS;
                    ShowCardEnd(card, done, done ? _("done") : UninstallFailureText(result));
                });
            }
            outcome->cards = ReadCardsAfter(service, images, devices, failed);
        },
        [this, outcome, names, devices, showDialogs]() {
            const std::set<std::string> removed = EndCardCommand(outcome->cards);
            int uninstalled = 0;
            wxArrayString failures;
            for (size_t card = 0; card < outcome->results.size(); card++) {
                if (outcome->results[card] == FS_SUCCESS) {
                    uninstalled++;
                    continue;
                }
                wxString why = UninstallFailureText(outcome->results[card]);
                if (removed.count(devices[card])) {
                    why = _("The card was removed during the command.");
                    ShowCardEnd(card, false, why);
                }
                failures.Add(names[card] + ": " + why);
            }
            m_statusBar->SetStatusText(
                wxString::Format(_("%d of %d cards uninstalled"), uninstalled, int(devices.size())), 0);
            if (showDialogs && failures.empty())
                wxMessageBox(_("Done!"), _("Success"), wxOK | wxCENTRE);
            else if (showDialogs)
                ShowCardFailures(_("The firmware files were not uninstalled from these cards:"), failures);
            AfterCardCommand(wxEmptyString);
        });
}
