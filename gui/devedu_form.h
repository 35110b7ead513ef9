// The main window: the guidance line, the firmware path field, Browse and the
// About box (devedu_form.cpp), the disk list with the card commands
// (devedu_form_disks.cpp) and the progress of a running command
// (devedu_form_progress.cpp). The card commands and the status reads behind
// the list run on a worker thread (CommandRunner), one at a time; the
// window keeps drawing, and the commands that would touch a card wait.
#pragma once
#include "gui/command_runner.h"
#include "gui/devedu_form_inf.h"
#include "installer/card_service.h"
#include "installer/disk_events.h"

#include <chrono>
#include <map>
#include <memory>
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
    void OnClose(wxCloseEvent &event);

    // Lists the disks and reads their status on the worker, then fills the
    // list. A listing the machine's disk events asked for keeps the
    // selection on the same card; Refresh starts afresh, as it always has.
    void StartRefresh(bool keepSelection);
    void FillDiskList();
    void UpdateDiskInfo();
    wxString BuildDiskInfoText(const DiskEntry *disk) const;
    void InstallFirmware();
    void UninstallFirmware(bool showDialogs);
    // The ends of install and uninstall on the window's thread: the card's
    // new status taken (true when the card was removed meanwhile), then the
    // information, the guidance and a listing the disk events asked for.
    bool EndCardCommand(const std::map<std::string, DiskStatus> &statuses, bool cardGone);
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

    std::vector<DiskEntry> m_disks;
    // The status of each listed disk, as the last listing or command read it.
    std::map<std::string, DiskStatus> m_statuses;

private:
    // The steps of the worker's install, shown on the window's thread.
    class InstallShown;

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
    // The running install: its attempt, and when its copy or read-back began.
    int m_attempt = 0;
    bool m_verifying = false;
    std::chrono::steady_clock::time_point m_phaseStart;
};
