// F1 opens the About box: name, version, and the commit the build came from.
#include "form_fixture.h"

#include "gui_environment.h"
#include "native_about.h"
#include "gui/commit_id.h"
#include "holvik_version.h"

#include <cctype>
#include <wx/uiaction.h>

namespace {

bool IsSixHexDigits(const std::string &text)
{
    // The length test also rejects an empty string, which the loop alone would accept.
    if (text.size() != 6)
        return false;
    // Upper and lower case both pass; the cast keeps a negative char out of isxdigit, where it
    // would be undefined.
    for (char c : text)
        if (!isxdigit(static_cast<unsigned char>(c)))
            return false;
    return true;
}

TEST_F(FormTest, F1OpensTheAboutBoxWithTheBuildsCommit)
{
    FormUnderTest &form = OpenForm();
    // The simulated key goes to whichever window has the focus, so the form must hold it before F1
    // is sent.
    form.Raise();
    form.m_fileText->SetFocus();
    ProcessEventsFor(100);
    ASSERT_FALSE(FindNativeAbout());

    wxUIActionSimulator keyboard;
    ASSERT_TRUE(keyboard.Char(WXK_F1));
    std::optional<NativeAbout> about;
    // Polls for up to about a second (50 rounds of 20 ms) and stops as soon as the box is found.
    for (int i = 0; i < 50 && !about; i++) {
        ProcessEventsFor(20);
        about = FindNativeAbout();
    }
    ASSERT_TRUE(about) << "F1 opened no About box";
    EXPECT_EQ(about->name, "Holvik");
    EXPECT_EQ(about->version, "v" HOLVIK_VERSION);
    const std::string &description = about->comments;
    // 8 for "Commit: ", 6 digits, 23 for the line break and build date. Fatal, as substr throws
    // when it starts past the end.
    ASSERT_EQ(description.size(), 37u) << description;
    EXPECT_EQ(description.substr(0, 8), "Commit: ");
    EXPECT_TRUE(IsSixHexDigits(description.substr(8, 6))) << description;
    EXPECT_EQ(description.substr(8, 6), HOLVIK_COMMIT_ID);
    EXPECT_EQ(description.substr(14), "\nBuild date: 2020-11-06");
    EXPECT_TRUE(CloseNativeAbout());
    ProcessEventsFor(50);
    EXPECT_FALSE(FindNativeAbout());
}

} // namespace
