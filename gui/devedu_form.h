// The main window: the guidance line, the firmware path field, Browse and the
// About box (devedu_form.cpp), and the disk list with the card commands
// (devedu_form_disks.cpp). Every command runs to its end in its handler.
#pragma once
#include "gui/devedu_form_inf.h"
#include "installer/disks.h"

#include <string>
#include <vector>

class DeveduForm : public DeveduFormInf {
public:
    // images: card image files listed after the machine's disks.
    explicit DeveduForm(wxWindow *parent, const std::vector<std::string> &images = {});

    void UpdateGuidance(const wxString &text);

protected:
    void OnDiskListDClick(wxCommandEvent &event) override;
    void OnRefreshClick(wxCommandEvent &event) override;
    void OnInstallClick(wxCommandEvent &event) override;
    void OnFileTextChanged(wxCommandEvent &event) override;
    void OnBrowseClick(wxCommandEvent &event) override;
    void OnUninstallClick(wxCommandEvent &event) override;
    void OnAboutMenu(wxCommandEvent &event) override;

    void RefreshDiskList();
    void FillDiskList();
    void UpdateDiskInfo();
    wxString BuildDiskInfoText(const DiskEntry *disk) const;
    void InstallFirmware();
    void UninstallFirmware(bool showDialogs);

    std::vector<DiskEntry> m_disks;

private:
    std::vector<std::string> m_images;
    // Set by RefreshDiskList when a physical disk could not be opened for
    // want of rights; the constructor says so once in the status bar.
    bool m_disksNeedRights = false;
};
