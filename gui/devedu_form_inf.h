// The main window's layout: every control, its sizers, the status bar, the
// Cards and Help menus, and the ten user events routed to handlers left to
// the subclass. No behaviour of its own.
#pragma once
#include <wx/button.h>
#include <wx/frame.h>
#include <wx/gauge.h>
#include <wx/listbox.h>
#include <wx/menu.h>
#include <wx/panel.h>
#include <wx/scrolwin.h>
#include <wx/sizer.h>
#include <wx/statline.h>
#include <wx/stattext.h>
#include <wx/statusbr.h>
#include <wx/textctrl.h>

// The toolkit's default frame style plus tab traversal.
constexpr long DEVEDU_FORM_STYLE = wxDEFAULT_FRAME_STYLE | wxTAB_TRAVERSAL;
static_assert(DEVEDU_FORM_STYLE == 0x20481E40, "caption, system menu, min/max/close, resizable, clip children, tab traversal");
constexpr int DEVEDU_FORM_WIDTH = 800;
constexpr int DEVEDU_FORM_HEIGHT = 400;
// The disk list's narrowest width; its rows do not widen it.
constexpr int DISK_LIST_MIN_WIDTH = 100;
// The path field refuses characters beyond this count.
constexpr unsigned long FIRMWARE_PATH_MAX_LENGTH = 250;

class DeveduFormInf : public wxFrame {
public:
    DeveduFormInf(wxWindow *parent, wxWindowID id, const wxString &title, const wxPoint &pos, const wxSize &size,
                  long style);
    ~DeveduFormInf() override;

protected:
    wxPanel *m_panel;
    wxListBox *m_diskList;
    wxButton *m_refreshButton;
    wxStaticText *m_infoText;
    wxStaticText *m_guidanceText;
    wxButton *m_installButton;
    // In place of Install, shown only while cards are written.
    wxButton *m_stopButton;
    wxTextCtrl *m_fileText;
    wxButton *m_browseButton;
    wxStaticLine *m_separator;
    wxButton *m_uninstallButton;
    // Shown while a command runs: how far it got, and what it is doing.
    wxGauge *m_progressGauge;
    wxStaticText *m_progressText;
    // Under the columns, shown while several cards are installed and after:
    // a row per card (its name, a bar, a text) in m_batchGrid.
    wxScrolledWindow *m_batchRows;
    wxFlexGridSizer *m_batchGrid;
    wxStatusBar *m_statusBar;
    wxMenuBar *m_menuBar;
    wxMenu *m_cardsMenu;
    wxMenu *m_helpMenu;

    virtual void OnDiskListDClick(wxCommandEvent &event) = 0;
    virtual void OnRefreshClick(wxCommandEvent &event) = 0;
    virtual void OnInstallClick(wxCommandEvent &event) = 0;
    virtual void OnFileTextChanged(wxCommandEvent &event) = 0;
    virtual void OnBrowseClick(wxCommandEvent &event) = 0;
    virtual void OnUninstallClick(wxCommandEvent &event) = 0;
    virtual void OnAboutMenu(wxCommandEvent &event) = 0;
    virtual void OnSelectAllMenu(wxCommandEvent &event) = 0;
    virtual void OnStopClick(wxCommandEvent &event) = 0;
    virtual void OnSettingsMenu(wxCommandEvent &event) = 0;

private:
    wxWindowID m_aboutItemId;
    wxWindowID m_selectAllItemId;
    wxWindowID m_settingsItemId;
};
