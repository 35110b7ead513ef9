// A picture of the window with a card listed and selected, taken from the
// test display with ImageMagick into the build tree, for a person to look at.
#include "form_fixture.h"

#include "gui_environment.h"

#include <cstdlib>
#include <sys/stat.h>

namespace {

TEST_F(FormTest, ScreenshotOfTheWindowWithACardListed)
{
    PreformattedCard &card = AddCard();
    FormUnderTest &form = OpenForm();
    DoubleClickRow(RowOf(card));
    TypePath(HostFile("KT4410.brn", pattern_bytes(100, 9)));
    form.Raise();
    ProcessEventsFor(500);

    const char *dir = getenv("HOLVIK_SCREENSHOT_DIR");
    const std::string path = std::string(dir && *dir ? dir : ".") + "/holvik-window.png";
    unlink(path.c_str());
    const std::string command = "import -window root '" + path + "'";
    ASSERT_EQ(system(command.c_str()), 0) << command;
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0) << path;
    EXPECT_GT(st.st_size, 1000) << path;
}

} // namespace
