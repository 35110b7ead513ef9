// The real main window on card images, with its controls reachable by the
// tests, and the few user actions the tests perform on it.
#pragma once
#include "gui/devedu_form.h"
#include "support/preformatted_card.h"

#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <vector>
#include <wx/msgdlg.h>
#include <wx/testing.h>

// DeveduForm with its controls and internal commands opened up.
class FormUnderTest : public DeveduForm {
public:
    using DeveduForm::DeveduForm;
    using DeveduFormInf::m_browseButton;
    using DeveduFormInf::m_diskList;
    using DeveduFormInf::m_fileText;
    using DeveduFormInf::m_guidanceText;
    using DeveduFormInf::m_helpMenu;
    using DeveduFormInf::m_infoText;
    using DeveduFormInf::m_installButton;
    using DeveduFormInf::m_stopButton;
    using DeveduFormInf::m_menuBar;
    using DeveduFormInf::m_panel;
    using DeveduFormInf::m_refreshButton;
    using DeveduFormInf::m_separator;
    using DeveduFormInf::m_statusBar;
    using DeveduFormInf::m_uninstallButton;
    using DeveduFormInf::m_progressGauge;
    using DeveduFormInf::m_progressText;
    using DeveduFormInf::m_batchRows;
    using DeveduFormInf::m_cardsMenu;
    using DeveduForm::BuildDiskInfoText;
    using DeveduForm::m_cardRows;
    using DeveduForm::m_disks;
};

// A message box as the window must show it: checked when it appears, then
// answered with OK.
class ExpectMessageBox : public wxExpectModalBase<wxMessageDialog, ExpectMessageBox> {
public:
    ExpectMessageBox(const wxString &message, const wxString &caption, long style)
        : m_message(message), m_caption(caption), m_style(style)
    {
    }

protected:
    int OnInvoked(wxMessageDialog *box) const override;
    wxString GetDefaultDescription() const override { return "message box \"" + m_message + "\""; }

private:
    wxString m_message;
    wxString m_caption;
    long m_style;
};

// A message box whose text the test judges afterwards: its text and caption
// kept, its style checked, answered with OK.
class KeepMessageBox : public wxExpectModalBase<wxMessageDialog, KeepMessageBox> {
public:
    KeepMessageBox(wxString *message, wxString *caption, long style)
        : m_message(message), m_caption(caption), m_style(style)
    {
    }

protected:
    int OnInvoked(wxMessageDialog *box) const override;

private:
    wxString *m_message;
    wxString *m_caption;
    long m_style;
};

class FormTest : public testing::Test {
protected:
    void TearDown() override;

    // A pre-formatted card (label HOLVIKCARD, SYSTEM with placeholders).
    PreformattedCard &AddCard(const PreformattedCardParams &params = PreformattedCardParams{});
    // The window over the cards added so far (and extra image paths after
    // them), once its first listing has ended; events: its event source.
    FormUnderTest &OpenForm(const std::vector<std::string> &extraImages = {},
                            std::unique_ptr<DiskEventSource> events = nullptr,
                            std::unique_ptr<CardService> service = nullptr);
    // Lets the window work until its running command has ended and what the
    // command ends with (message boxes included) has been shown.
    void WaitForCommand();
    // The row of card i, as the list box shows it.
    int RowOf(const PreformattedCard &card) const;

    // User actions, through the same events the toolkit sends; each waits
    // for the command it starts.
    void DoubleClickRow(int row);
    // A plain click on a row: it alone is chosen.
    void SelectRow(int row);
    // The "Select all cards" command (Ctrl+A), as its menu item sends it.
    void SelectAllCards();
    // The rows chosen, in order.
    std::vector<int> Chosen() const;
    void ClickButton(wxButton *button);
    void TypePath(const std::string &path);

    wxString Status() const { return m_form->m_statusBar->GetStatusText(0); }
    wxString Guidance() const { return m_form->m_guidanceText->GetLabel(); }

    // A host file of the given name and bytes in a folder of the test.
    std::string HostFile(const std::string &name, const std::vector<uint8_t> &bytes);
    std::string HostDir();

    std::vector<std::unique_ptr<PreformattedCard>> m_cards;
    FormUnderTest *m_form = nullptr;

private:
    std::unique_ptr<TempImage> m_hostDir;
};

// The names listed in the card's "SYSTEM" folder and their bytes, read back
// from the image through the library.
struct CardFile {
    std::string name;
    std::vector<uint8_t> bytes;
    bool operator==(const CardFile &other) const { return name == other.name && bytes == other.bytes; }
};
std::vector<CardFile> FirmwareOnCard(PreformattedCard &card);

// A picture of the test display, named name, in the folder
// HOLVIK_SCREENSHOT_DIR names (the build tree), taken with ImageMagick.
void Screenshot(const std::string &name);

// The German pass of the GUI tests runs with LANGUAGE=de.
bool GermanPass();
// Two placeholders of 800 groups of 4 KiB: an image of a few 1 MiB pieces
// fits with room to spare.
PreformattedCardParams ThreePieceCardParams();

// Readable wx texts in failure messages.
inline void PrintTo(const wxString &text, std::ostream *out)
{
    *out << '"' << text.utf8_str().data() << '"';
}
