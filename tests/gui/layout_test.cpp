// The window as it opens: title, size limits, the controls the user sees and
// the ones hidden, texts, the path field's limit, the status bar and menu.
#include "form_fixture.h"

#include "gui_environment.h"

#include <wx/accel.h>

namespace {

TEST_F(FormTest, OpensAsHolvikWithItsMinimumSize)
{
    FormUnderTest &form = OpenForm();
    EXPECT_EQ(form.GetTitle(), "Holvik");
    EXPECT_EQ(form.GetMinSize(), wxSize(800, 400));
    EXPECT_EQ(form.GetMaxSize(), wxDefaultSize);
    // The mask lets the toolkit add style bits of its own; the test asks only that no bit of
    // DEVEDU_FORM_STYLE is lost. wxDefaultSize as the maximum above means that no upper limit is
    // set.
    EXPECT_EQ(form.GetWindowStyleFlag() & DEVEDU_FORM_STYLE, DEVEDU_FORM_STYLE);
    EXPECT_EQ(form.GetName(), "frame");

    // Shrinking below the minimum is refused.
    form.SetSize(300, 200);
    // The new size takes effect while events are handled, so the window is measured after this
    // pause.
    ProcessEventsFor(50);
    EXPECT_GE(form.GetSize().GetWidth(), 800);
    EXPECT_GE(form.GetSize().GetHeight(), 400);
}

TEST_F(FormTest, ShowsTheGuidanceLineInsteadOfTheInformationAndNoUninstallButton)
{
    FormUnderTest &form = OpenForm();
    struct Case {
        const char *what;
        wxWindow *control;
        bool shown;
        wxString label;
    } cases[] = {
        {"disk list", form.m_diskList, true, ""},
        {"refresh", form.m_refreshButton, true, "Refresh"},
        {"information", form.m_infoText, false, "Invalid Disk!"},
        {"guidance", form.m_guidanceText, true, "Double click the disk list to select disk"},
        {"install", form.m_installButton, true, "Install"},
        {"stop", form.m_stopButton, false, "Stop"},
        {"path", form.m_fileText, true, ""},
        {"browse", form.m_browseButton, true, "Browse"},
        {"separator", form.m_separator, false, ""},
        {"uninstall", form.m_uninstallButton, false, "Uninstall"},
    };
    // Hidden controls have their labels checked too. The name in the first column tells which row
    // failed, as the loop goes on after a mismatch.
    for (const Case &c : cases) {
        EXPECT_EQ(c.control->IsShown(), c.shown) << c.what;
        EXPECT_EQ(c.control->GetLabel(), c.label) << c.what;
    }
    EXPECT_EQ(form.m_statusBar->GetFieldsCount(), 1);
    EXPECT_TRUE(form.m_statusBar->HasFlag(wxSTB_SIZEGRIP));
}

TEST_F(FormTest, DiskListTakesOneThirdOfTheWidthWhenEnlarged)
{
    FormUnderTest &form = OpenForm();
    const int listBefore = form.m_diskList->GetSize().GetWidth();
    const int pathBefore = form.m_fileText->GetSize().GetWidth();
    form.SetSize(1100, 500);
    ProcessEventsFor(100);
    // Growth is compared, not width, so the starting widths and fixed borders do not matter.
    const int listGrowth = form.m_diskList->GetSize().GetWidth() - listBefore;
    const int pathGrowth = form.m_fileText->GetSize().GetWidth() - pathBefore;
    // Stops the test before the division below could divide by zero. The tolerance there allows
    // for rounding: growths of 98 and 202 give 2.06 and pass, 96 and 204 give 2.125 and fail.
    ASSERT_GT(listGrowth, 0);
    // 300 more pixels: about 100 to the list, 200 to the right column.
    EXPECT_NEAR(double(pathGrowth) / listGrowth, 2.0, 0.1);
}

TEST_F(FormTest, PathFieldRefusesMoreThan250Characters)
{
    FormUnderTest &form = OpenForm();
    // Character by character, as typing inserts them.
    for (int i = 0; i < 260; i++)
        form.m_fileText->WriteText(wxString(1, wxUniChar('a' + i % 26)));
    const wxString value = form.m_fileText->GetValue();
    EXPECT_EQ(value.length(), 250u);
    // The letters repeat every 26, so the character at index 249 is 'a' + 15, a 'p'. A field that
    // dropped its oldest characters instead would end with the 260th typed, 'a' + 25, a 'z'.
    EXPECT_EQ(value.Last(), wxUniChar('a' + 249 % 26)) << "the first 250 characters stay";
}

TEST_F(FormTest, MenusHoldSelectAllCardsOnCtrlASettingsAndAboutOnF1)
{
    FormUnderTest &form = OpenForm();
    // The counts are asserted, not just expected, because the lines below fetch menus and items by
    // position.
    ASSERT_EQ(form.m_menuBar->GetMenuCount(), 2u);
    EXPECT_EQ(form.m_menuBar->GetMenuLabelText(0), "Cards");
    EXPECT_EQ(form.m_menuBar->GetMenuLabelText(1), "Help");
    ASSERT_EQ(form.m_cardsMenu->GetMenuItemCount(), 3u);
    ASSERT_EQ(form.m_helpMenu->GetMenuItemCount(), 1u);
    // The separator takes position 1, which is why the settings item is looked up at position 2
    // below.
    EXPECT_TRUE(form.m_cardsMenu->FindItemByPosition(1)->IsSeparator());
    // key 0: no accelerator.
    const struct {
        wxMenu *menu;
        size_t position;
        wxString label;
        int key;
        int flags;
    } cases[] = {{form.m_cardsMenu, 0, "Select all cards", 'A', wxACCEL_CTRL},
                 {form.m_cardsMenu, 2, "Settings...", 0, 0},
                 {form.m_helpMenu, 0, "About", WXK_F1, wxACCEL_NORMAL}};
    for (const auto &c : cases) {
        wxMenuItem *item = c.menu->FindItemByPosition(c.position);
        // GetItemLabelText() leaves out the mnemonic marks and the accelerator, so the shortcut is
        // checked separately.
        EXPECT_EQ(item->GetItemLabelText(), c.label);
        EXPECT_EQ(item->GetHelp(), "");
        // GetAccel() returns a new object that the caller must delete, or null when the item has
        // no shortcut.
        std::unique_ptr<wxAcceleratorEntry> accel(item->GetAccel());
        if (c.key == 0) {
            EXPECT_FALSE(accel) << c.label;
            continue;
        }
        ASSERT_TRUE(accel) << c.label;
        EXPECT_EQ(accel->GetKeyCode(), c.key) << c.label;
        EXPECT_EQ(accel->GetFlags(), c.flags) << c.label;
    }
}

} // namespace
