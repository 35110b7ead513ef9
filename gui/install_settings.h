// What the window keeps between runs for its installs, in the toolkit's
// settings store under the program's name (a file in the user's home on
// Linux, the registry on Windows): read when the window opens, written
// whole when the person changes it.
#pragma once
#include "installer/cards/install_stop.h"

#include <wx/confbase.h>

// A card is given up after this many seconds without progress; fewer would
// give up cards that are merely slow, more would keep a person waiting on a
// card that will not answer.
constexpr unsigned GIVE_UP_SECONDS_MIN = 10;
constexpr unsigned GIVE_UP_SECONDS_MAX = 3600;

struct InstallSettings {
    unsigned give_up_seconds = INSTALL_GIVE_UP_MS / 1000;
    unsigned give_up_ms() const { return give_up_seconds * 1000; }
};

// The stored settings; one missing or not a number takes its default, one
// out of bounds the nearest bound. Without a store (null), the defaults.
InstallSettings LoadInstallSettings(wxConfigBase *config);
// Writes every setting and flushes the store; without one, nothing.
void SaveInstallSettings(wxConfigBase *config, const InstallSettings &settings);
