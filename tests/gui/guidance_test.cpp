// The guidance line: the next step for the user, computed from the selection
// and the path field, or the outcome of the last install.
#include "form_fixture.h"

#include "gui_environment.h"

namespace {

// The user picks path in the file dialog and answers with id. GTK's chooser
// takes a set path only once it has read the folder, so the dialog is given
// events until it reports the path.
class ChooseFile : public wxExpectModalBase<wxFileDialog, ChooseFile> {
public:
    explicit ChooseFile(const std::string &path, int id = wxID_OK) : m_path(path), m_id(id) {}

protected:
    int OnInvoked(wxFileDialog *dialog) const override
    {
        dialog->SetPath(m_path);
        for (int i = 0; i < 100 && dialog->GetPath() != m_path; i++)
            ProcessEventsFor(20);
        EXPECT_EQ(dialog->GetPath(), m_path);
        return m_id;
    }

private:
    wxString m_path;
    int m_id;
};

TEST_F(FormTest, GuidanceFollowsTheUsersSteps)
{
    PreformattedCard &card = AddCard();
    OpenForm();
    const std::string firmware = HostFile("update.brn", pattern_bytes(3000, 1));

    EXPECT_EQ(Guidance(), "Double click the disk list to select disk");
    // A file without a disk does not move the guidance on.
    TypePath(firmware);
    EXPECT_EQ(Guidance(), "Double click the disk list to select disk");
    TypePath("");
    DoubleClickRow(RowOf(card));
    EXPECT_EQ(Guidance(), "Click the browse button to select the upgrade file");
    TypePath(firmware);
    EXPECT_EQ(Guidance(), "Ready to install the upgrade file");
    wxTEST_DIALOG(ClickButton(m_form->m_installButton),
                  ExpectMessageBox("Done!", "Success", wxOK | wxCENTRE));
    EXPECT_EQ(Guidance(), "Firmware file installed successfully.");
    EXPECT_EQ(Status(), "Firmware file installed successfully.");
}

TEST_F(FormTest, TypedPathCountsOnlyWhenItNamesAnExistingRegularFile)
{
    PreformattedCard &card = AddCard();
    OpenForm();
    const std::string firmware = HostFile("fw.brn", pattern_bytes(10, 2));
    DoubleClickRow(RowOf(card));
    struct Case {
        std::string path;
        const char *guidance;
    } cases[] = {
        {firmware, "Ready to install the upgrade file"},
        {HostDir(), "Click the browse button to select the upgrade file"},
        {HostDir() + "/missing.brn", "Click the browse button to select the upgrade file"},
        {"", "Click the browse button to select the upgrade file"},
    };
    for (const Case &c : cases) {
        TypePath(c.path);
        EXPECT_EQ(Guidance(), c.guidance) << "'" << c.path << "'";
    }
    // Every keystroke updates it: one character short of the file's name.
    TypePath(firmware.substr(0, firmware.size() - 1));
    EXPECT_EQ(Guidance(), "Click the browse button to select the upgrade file");
    m_form->m_fileText->AppendText(firmware.substr(firmware.size() - 1));
    EXPECT_EQ(Guidance(), "Ready to install the upgrade file");
}

TEST_F(FormTest, BrowseSetsThePathAndCancelLeavesItAlone)
{
    PreformattedCard &card = AddCard();
    OpenForm();
    DoubleClickRow(RowOf(card));
    const std::string firmware = HostFile("chosen.brn", pattern_bytes(10, 3));

    wxTEST_DIALOG(ClickButton(m_form->m_browseButton), ChooseFile(firmware));
    EXPECT_EQ(m_form->m_fileText->GetValue(), firmware);
    EXPECT_EQ(Guidance(), "Ready to install the upgrade file");

    wxTEST_DIALOG(ClickButton(m_form->m_browseButton),
                  ChooseFile(HostFile("other.brn", pattern_bytes(10, 4)), wxID_CANCEL));
    EXPECT_EQ(m_form->m_fileText->GetValue(), firmware);
    EXPECT_EQ(Guidance(), "Ready to install the upgrade file");
}

TEST_F(FormTest, BrowseAsksForBrnFilesToOpen)
{
    OpenForm();
    struct CheckDialog : wxExpectModalBase<wxFileDialog, CheckDialog> {
        int OnInvoked(wxFileDialog *dialog) const override
        {
            EXPECT_EQ(dialog->GetMessage(), "Select the firmware file");
            EXPECT_EQ(dialog->GetWildcard(), "*.brn");
            EXPECT_TRUE(dialog->HasFdFlag(wxFD_OPEN));
            return wxID_CANCEL;
        }
    };
    wxTEST_DIALOG(ClickButton(m_form->m_browseButton), CheckDialog());
    EXPECT_EQ(m_form->m_fileText->GetValue(), "");
}

} // namespace
