// The toolkit set up once for the GUI tests: the real application object with
// its translations, wx log messages on standard error (no log box), failed
// wx assertions as test failures, and a catch-all modal-dialog hook so that a
// dialog no test expected fails the test instead of waiting for a click.
// The window's settings store is a file of the test program's own, never
// the user's.
#pragma once
#include <string>
#include <vector>
#include <wx/string.h>

// Dialogs that reached the catch-all hook since the last call (their
// descriptions), and forgets them.
std::vector<std::string> TakeUnexpectedDialogs();

// Lets the toolkit handle pending events for about the given time.
void ProcessEventsFor(int milliseconds);

// The file the window's settings store writes.
std::string SettingsFilePath();
