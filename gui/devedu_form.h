// The main window: the guidance line, the firmware path field, Browse and the
// About box (devedu_form.cpp), the disk list with the card commands
// (devedu_form_disks.cpp), the same commands on several chosen cards at once
// (devedu_form_batch.cpp), the progress of a running command
// (devedu_form_progress.cpp) and the Stop of an install with the close that
// asks for it (devedu_form_stop.cpp). The card commands and the status reads
// behind the list run on a worker thread (CommandRunner), one at a time; the
// window keeps drawing, and the commands that would touch a card wait.
#pragma once
#include "gui/card_outcome.h"
#include "gui/command_runner.h"
#include "gui/devedu_form_inf.h"
#include "gui/install_settings.h"
#include "installer/cards/card_service.h"
#include "installer/disks/disk_events.h"

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

class DeveduForm : public DeveduFormInf {
public:
    // images: card image files listed after the machine's disks. service:
    // who does the card operations (this process when none is given).
    // events: tells when disks come and go (none: Refresh only).
    explicit DeveduForm(wxWindow *parent, const std::vector<std::string> &images = {},
                        std::unique_ptr<CardService> service = nullptr,
                        std::unique_ptr<DiskEventSource> events = nullptr);
    ~DeveduForm() override;

    void UpdateGuidance(const wxString &text);
    // True while a card command or a listing runs on the worker.
    bool CommandRunning() const { return m_runner.Busy(); }

protected:
    void OnDiskListDClick(wxCommandEvent &event) override;
    void OnRefreshClick(wxCommandEvent &event) override;
    void OnInstallClick(wxCommandEvent &event) override;
    void OnFileTextChanged(wxCommandEvent &event) override;
    void OnBrowseClick(wxCommandEvent &event) override;
    void OnUninstallClick(wxCommandEvent &event) override;
    void OnAboutMenu(wxCommandEvent &event) override;
    void OnSelectAllMenu(wxCommandEvent &event) override;
    void OnStopClick(wxCommandEvent &event) override;
    void OnSettingsMenu(wxCommandEvent &event) override;
    void OnClose(wxCloseEvent &event);
    // A click that changes which cards are chosen.
    void OnDiskListSelect(wxCommandEvent &event);

    // The rows of m_disks the user has chosen, in list order.
    std::vector<size_t> ChosenRows() const;

    // Lists the disks and reads their status on the worker, then fills the
    // list. A listing the machine's disk events asked for keeps the
    // selection on the same card; Refresh starts afresh, as it always has.
    void StartRefresh(bool keepSelection);
    void FillDiskList();
    void UpdateDiskInfo();
    wxString BuildDiskInfoText(const DiskEntry *disk) const;
    void InstallFirmware();
    void UninstallFirmware(bool showDialogs);
    // The firmware file Install takes, with the second-image flag its name
    // gives; false, the refusal shown, when it cannot be read.
    bool TakeFirmwareFile(std::string &hostPath, bool &secondImage);
    // The same commands on several chosen cards (devedu_form_batch.cpp).
    void InstallOnCards(const std::vector<size_t> &rows);
    void UninstallCards(const std::vector<size_t> &rows, bool showDialogs);
    // How a chosen card is named in the rows of several and in their
    // failures: what tells it from the others.
    wxString CardName(const DiskEntry &disk) const;
    // The ends of install and uninstall on the window's thread: the cards'
    // new statuses taken; returns the cards known to have been removed
    // meanwhile. Then the information, the guidance and a listing the disk
    // events asked for.
    std::set<std::string> EndCardCommand(const CardAfter &after);
    void AfterCardCommand(const wxString &guidance);
    // A command's failure: "ERROR: " and the message in the status bar, and
    // the message in an error box when showBox.
    void ReportFailure(const wxString &message, bool showBox);
    // A command that cannot start: its failure, then the information and
    // the guidance as they are.
    void RefuseCommand(const wxString &message, bool showBox);

    // Progress of a running command (devedu_form_progress.cpp).
    void BeginCommand(bool withProgress);
    void EndCommand();
    void ShowAttempt(int attempt);
    void ShowBytes(uint64_t done, uint64_t total);
    void ShowVerifying();
    void ShowPause(unsigned pauseMs);
    void SetProgressText(const wxString &text);

    // The Stop of an install (devedu_form_stop.cpp): a new one for each
    // install, shown with its button until EndCommand; requesting it says
    // so on the button until every card has ended.
    std::shared_ptr<InstallStop> BeginStop(bool batch);
    void RequestStop();
    void EndStop();

    // A row per card of several (devedu_form_progress.cpp): shown with the
    // cards' names when their command starts, and kept, with how each ended,
    // until the next card command.
    void ShowCardRows(const std::vector<wxString> &names);
    void HideCardRows();
    void ShowCardAttempt(size_t card, int attempt);
    void ShowCardBytes(size_t card, uint64_t done, uint64_t total);
    void ShowCardVerifying(size_t card);
    void ShowCardPause(size_t card);
    void ShowCardStep(size_t card, const wxString &text);
    void ShowCardEnd(size_t card, bool done, const wxString &text);

    std::vector<DiskEntry> m_disks;
    // The status of each listed disk, as the last listing or command read it.
    std::map<std::string, DiskStatus> m_statuses;

    // One card's row of several, and where its install is.
    struct CardRow {
        wxStaticText *name = nullptr;
        wxGauge *gauge = nullptr;
        wxStaticText *text = nullptr;
        int attempt = 0;
        bool verifying = false;
        std::chrono::steady_clock::time_point phaseStart;
    };
    void SetCardRowText(CardRow &row, const wxString &text);
    std::vector<CardRow> m_cardRows;

private:
    // The steps of the worker's install, shown on the window's thread.
    class InstallShown;
    class BatchShown;


    void OnDisksChanged();

    std::vector<std::string> m_images;
    std::unique_ptr<CardService> m_service;
    std::unique_ptr<DiskEventSource> m_events;
    CommandRunner m_runner;
    // A physical disk that could not be opened for want of rights is named
    // once, by the first listing, in the status bar.
    bool m_firstListing = true;
    std::string m_listError; // the last listing's, shown when it changes
    bool m_refreshPending = false; // disks changed while a command ran
    bool m_closeWhenDone = false;  // the user closed the window during a command
    // The running install's Stop (null when no install runs), and whether
    // that install is a batch, whose close asks first.
    std::shared_ptr<InstallStop> m_stop;
    bool m_stopIsBatch = false;
    // The person chose to stop a batch and close: the worker reads no card
    // after it, and its end shows no box. Read by the worker.
    std::atomic<bool> m_stopAndClose{false};
    InstallSettings m_settings;
    // The guidance line speaks of several chosen cards: a click that
    // chooses one again puts the usual line back.
    bool m_severalShown = false;
    // The running install: its attempt, and when its copy or read-back began.
    int m_attempt = 0;
    bool m_verifying = false;
    std::chrono::steady_clock::time_point m_phaseStart;
};
