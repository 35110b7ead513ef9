// A picture of the window with a card listed and selected, taken from the
// test display with ImageMagick into the build tree, for a person to look at.
#include "form_fixture.h"

#include "gui_environment.h"

namespace {

TEST_F(FormTest, ScreenshotOfTheWindowWithACardListed)
{
    PreformattedCard &card = AddCard();
    FormUnderTest &form = OpenForm();
    DoubleClickRow(RowOf(card));
    TypePath(HostFile("KT4410.brn", pattern_bytes(100, 9)));
    form.Raise();
    ProcessEventsFor(500);

    Screenshot("holvik-window.png");
}

} // namespace
