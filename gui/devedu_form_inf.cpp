/*
 * Builds the window's whole tree of controls once, in the constructor, then connects the user's
 * events, and disconnects them in the destructor. The frame holds one panel, and the panel stacks
 * two columns above a scrolled area for per-card rows. Parts needed only during a command are
 * created here too, but hidden; the subclass shows and hides them and lays the panel out again.
 * Events are bound to this class's virtual handlers, so each one lands in the subclass's override.
 */
#include "gui/devedu_form_inf.h"

#include <wx/intl.h>
#include <wx/sizer.h>
#include <wx/statbox.h>

DeveduFormInf::DeveduFormInf(wxWindow *parent, wxWindowID id, const wxString &title, const wxPoint &pos,
                             const wxSize &size, long style)
    : wxFrame(parent, id, title, pos, size, style, "frame")
{
    // A minimum of 800 by 400; wxDefaultSize as the second argument sets no maximum.
    SetSizeHints(wxSize(DEVEDU_FORM_WIDTH, DEVEDU_FORM_HEIGHT), wxDefaultSize);

    wxBoxSizer *frameSizer = new wxBoxSizer(wxHORIZONTAL);
    m_panel = new wxPanel(this, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxTAB_TRAVERSAL);
    wxBoxSizer *panelSizer = new wxBoxSizer(wxVERTICAL);
    wxBoxSizer *columns = new wxBoxSizer(wxHORIZONTAL);

    // Left column: the disks, one third of the width. Ctrl and Shift choose
    // several cards, for an install onto all of them at once.
    wxStaticBoxSizer *diskListBox = new wxStaticBoxSizer(new wxStaticBox(m_panel, wxID_ANY, _("Disk List")), wxVERTICAL);
    // Extended selection means several rows can be chosen, so they have to be read with
    // GetSelections, as ChosenRows does. The list starts empty and FillDiskList appends its rows.
    m_diskList = new wxListBox(diskListBox->GetStaticBox(), wxID_ANY, wxDefaultPosition, wxDefaultSize, 0, nullptr,
                               wxLB_EXTENDED);
    // A row names where its card is and can be long: the list scrolls
    // sideways rather than taking the right column's room.
    m_diskList->SetMinSize(wxSize(DISK_LIST_MIN_WIDTH, -1));
    diskListBox->Add(m_diskList, 1, wxEXPAND | wxALL, 5);
    m_refreshButton = new wxButton(diskListBox->GetStaticBox(), wxID_ANY, _("Refresh"));
    diskListBox->Add(m_refreshButton, 0, wxALL, 5);
    columns->Add(diskListBox, 1, wxEXPAND, 5);

    // Right column: information above the upgrade file, two thirds.
    wxBoxSizer *rightColumn = new wxBoxSizer(wxVERTICAL);

    wxStaticBoxSizer *infoBox =
        new wxStaticBoxSizer(new wxStaticBox(m_panel, wxID_ANY, _("Disk Information")), wxVERTICAL);
    m_infoText = new wxStaticText(infoBox->GetStaticBox(), wxID_ANY, _("Disk\nInformation\nDisplay\nHere\n..."));
    // A negative width turns wrapping off: lines break only at the newlines in the text itself.
    m_infoText->Wrap(-1);
    infoBox->Add(m_infoText, 0, wxALL, 5);
    m_guidanceText = new wxStaticText(infoBox->GetStaticBox(), wxID_ANY, _("Guidance Text"));
    m_guidanceText->Wrap(-1);
    m_guidanceText->Hide();
    infoBox->Add(m_guidanceText, 0, wxALL, 5);
    rightColumn->Add(infoBox, 1, wxEXPAND, 5);

    wxStaticBoxSizer *fileBox = new wxStaticBoxSizer(new wxStaticBox(m_panel, wxID_ANY, _("Upgrade File")), wxVERTICAL);
    wxBoxSizer *installRow = new wxBoxSizer(wxHORIZONTAL);
    m_installButton = new wxButton(fileBox->GetStaticBox(), wxID_ANY, _("Install"));
    installRow->Add(m_installButton, 0, wxALL, 5);
    // In Install's place (and the tab order's) while cards are written.
    m_stopButton = new wxButton(fileBox->GetStaticBox(), wxID_ANY, _("Stop"));
    m_stopButton->Hide();
    installRow->Add(m_stopButton, 0, wxALL, 5);
    m_fileText = new wxTextCtrl(fileBox->GetStaticBox(), wxID_ANY, wxEmptyString);
    m_fileText->SetMaxLength(FIRMWARE_PATH_MAX_LENGTH);
    installRow->Add(m_fileText, 1, wxALL, 5);
    m_browseButton = new wxButton(fileBox->GetStaticBox(), wxID_ANY, _("Browse"));
    installRow->Add(m_browseButton, 0, wxALL, 5);
    fileBox->Add(installRow, 1, wxEXPAND, 5);
    wxBoxSizer *progressRow = new wxBoxSizer(wxHORIZONTAL);
    // The bar counts thousandths, so 8 of 32 MB stands at 250. BeginCommand sets the range again
    // from GAUGE_RANGE, which has to agree with the values GaugeValue computes.
    m_progressGauge = new wxGauge(fileBox->GetStaticBox(), wxID_ANY, 1000);
    progressRow->Add(m_progressGauge, 1, wxALIGN_CENTER_VERTICAL | wxALL, 5);
    m_progressText = new wxStaticText(fileBox->GetStaticBox(), wxID_ANY, wxEmptyString);
    progressRow->Add(m_progressText, 0, wxALIGN_CENTER_VERTICAL | wxALL, 5);
    // A hidden item takes no room in its sizer, so this row is flat until BeginCommand shows both
    // controls and calls Layout.
    m_progressGauge->Hide();
    m_progressText->Hide();
    fileBox->Add(progressRow, 0, wxEXPAND, 5);
    m_separator = new wxStaticLine(fileBox->GetStaticBox(), wxID_ANY, wxDefaultPosition, wxDefaultSize, wxLI_HORIZONTAL);
    m_separator->Hide();
    fileBox->Add(m_separator, 0, wxEXPAND | wxALL, 5);
    wxBoxSizer *uninstallRow = new wxBoxSizer(wxHORIZONTAL);
    m_uninstallButton = new wxButton(fileBox->GetStaticBox(), wxID_ANY, _("Uninstall"));
    uninstallRow->Add(m_uninstallButton, 0, wxALL, 5);
    fileBox->Add(uninstallRow, 1, wxEXPAND, 5);
    rightColumn->Add(fileBox, 0, wxEXPAND, 5);

    // Proportion 2 against the list's 1: of 900 pixels the list gets 300 and this column 600.
    columns->Add(rightColumn, 2, wxEXPAND, 5);
    panelSizer->Add(columns, 1, wxEXPAND, 5);

    // The rows of several cards, the full width under both columns: a card's
    // name, bar and text need more room than the list's column has.
    m_batchRows = new wxScrolledWindow(m_panel, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxVSCROLL);
    // Three columns and as many rows as the items fill: ShowCardRows adds name, bar and text for
    // each card in that order, so four cards give twelve items in four rows. Another column count
    // would break up the rows.
    m_batchGrid = new wxFlexGridSizer(3, 0, 0);
    // Spare width is shared 2:1:2, so 500 extra pixels go 200 to the name, 100 to the bar and 200
    // to the text.
    m_batchGrid->AddGrowableCol(0, 2);
    m_batchGrid->AddGrowableCol(1, 1);
    m_batchGrid->AddGrowableCol(2, 2);
    m_batchRows->SetSizer(m_batchGrid);
    // No sideways scrolling, and vertical steps of 10 pixels.
    m_batchRows->SetScrollRate(0, 10);
    m_batchRows->Hide();
    // Proportion 0 keeps this area at the minimum height ShowCardRows gives it; the columns above
    // take the remaining height.
    panelSizer->Add(m_batchRows, 0, wxEXPAND | wxALL, 5);

    m_panel->SetSizer(panelSizer);
    m_panel->Layout();
    panelSizer->Fit(m_panel);
    frameSizer->Add(m_panel, 1, wxEXPAND | wxALL, 0);
    SetSizer(frameSizer);
    Layout();

    m_statusBar = CreateStatusBar(1, wxSTB_SIZEGRIP, wxID_ANY);

    m_menuBar = new wxMenuBar(0);
    m_cardsMenu = new wxMenu();
    // The shortcut is joined on outside the translated string, so a translation cannot alter it.
    wxMenuItem *selectAllItem =
        new wxMenuItem(m_cardsMenu, wxID_ANY, _("Select all cards") + "\tCtrl+A", wxEmptyString, wxITEM_NORMAL);
    m_cardsMenu->Append(selectAllItem);
    // wxID_ANY makes the toolkit pick an id; it is kept because both Bind and Unbind need it to
    // single out this item.
    m_selectAllItemId = selectAllItem->GetId();
    m_cardsMenu->AppendSeparator();
    wxMenuItem *settingsItem = new wxMenuItem(m_cardsMenu, wxID_ANY, _("Settings..."), wxEmptyString, wxITEM_NORMAL);
    m_cardsMenu->Append(settingsItem);
    m_settingsItemId = settingsItem->GetId();
    m_menuBar->Append(m_cardsMenu, _("Cards"));
    m_helpMenu = new wxMenu();
    // The tab and "F1" make F1 the item's accelerator.
    wxMenuItem *aboutItem = new wxMenuItem(m_helpMenu, wxID_ANY, _("About") + "\tF1", wxEmptyString, wxITEM_NORMAL);
    m_helpMenu->Append(aboutItem);
    m_aboutItemId = aboutItem->GetId();
    m_menuBar->Append(m_helpMenu, _("Help"));
    // The frame now owns the bar, which owns its menus and their items, so the destructor deletes
    // none of them.
    SetMenuBar(m_menuBar);

    Centre(wxBOTH);

    // Binding comes last, so events raised while the controls are being built reach no handler.
    m_diskList->Bind(wxEVT_LISTBOX_DCLICK, &DeveduFormInf::OnDiskListDClick, this);
    m_refreshButton->Bind(wxEVT_BUTTON, &DeveduFormInf::OnRefreshClick, this);
    m_installButton->Bind(wxEVT_BUTTON, &DeveduFormInf::OnInstallClick, this);
    // SetValue on the field raises this event as well as typing does, so a path set by code also
    // arrives in OnFileTextChanged.
    m_fileText->Bind(wxEVT_TEXT, &DeveduFormInf::OnFileTextChanged, this);
    m_browseButton->Bind(wxEVT_BUTTON, &DeveduFormInf::OnBrowseClick, this);
    m_uninstallButton->Bind(wxEVT_BUTTON, &DeveduFormInf::OnUninstallClick, this);
    // Menu events arrive at the frame, so the id does the sorting: without it this handler would
    // match every menu item.
    Bind(wxEVT_MENU, &DeveduFormInf::OnAboutMenu, this, m_aboutItemId);
    Bind(wxEVT_MENU, &DeveduFormInf::OnSelectAllMenu, this, m_selectAllItemId);
    m_stopButton->Bind(wxEVT_BUTTON, &DeveduFormInf::OnStopClick, this);
    Bind(wxEVT_MENU, &DeveduFormInf::OnSettingsMenu, this, m_settingsItemId);
}

// The subclass part is already gone when this runs, and the handlers are pure virtual here, so no
// event may reach them any more. The child controls still exist, as the wxFrame base destroys them
// later. Each Unbind must repeat its Bind's event, method, object and id, or it removes nothing; a
// new Bind needs its partner here.
DeveduFormInf::~DeveduFormInf()
{
    m_diskList->Unbind(wxEVT_LISTBOX_DCLICK, &DeveduFormInf::OnDiskListDClick, this);
    m_refreshButton->Unbind(wxEVT_BUTTON, &DeveduFormInf::OnRefreshClick, this);
    m_installButton->Unbind(wxEVT_BUTTON, &DeveduFormInf::OnInstallClick, this);
    m_fileText->Unbind(wxEVT_TEXT, &DeveduFormInf::OnFileTextChanged, this);
    m_browseButton->Unbind(wxEVT_BUTTON, &DeveduFormInf::OnBrowseClick, this);
    m_uninstallButton->Unbind(wxEVT_BUTTON, &DeveduFormInf::OnUninstallClick, this);
    Unbind(wxEVT_MENU, &DeveduFormInf::OnAboutMenu, this, m_aboutItemId);
    Unbind(wxEVT_MENU, &DeveduFormInf::OnSelectAllMenu, this, m_selectAllItemId);
    m_stopButton->Unbind(wxEVT_BUTTON, &DeveduFormInf::OnStopClick, this);
    Unbind(wxEVT_MENU, &DeveduFormInf::OnSettingsMenu, this, m_settingsItemId);
}
