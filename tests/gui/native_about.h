// The toolkit shows its About box as GTK's own about dialog, which is no wx
// window and no modal dialog: the tests find it among GTK's top-level windows
// (through the symbols of the GTK library the toolkit already loaded) to read
// what it shows and to close it.
#pragma once
#include <optional>
#include <string>

struct NativeAbout {
    std::string name;
    std::string version;
    std::string comments;
};

// The About dialog currently open, if any.
std::optional<NativeAbout> FindNativeAbout();
// Closes it as its close button does; false when none is open.
bool CloseNativeAbout();
