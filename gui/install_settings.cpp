#include "gui/install_settings.h"

#include <algorithm>

namespace {

const char *const GIVE_UP_KEY = "/Install/GiveUpSeconds";

} // namespace

InstallSettings LoadInstallSettings(wxConfigBase *config)
{
    InstallSettings settings;
    if (!config)
        return settings;
    wxString stored;
    long seconds = 0;
    // Read as text: a value edited by hand that is no number keeps the default.
    if (config->Read(GIVE_UP_KEY, &stored) && stored.Trim().Trim(false).ToLong(&seconds))
        settings.give_up_seconds =
            unsigned(std::clamp<long>(seconds, long(GIVE_UP_SECONDS_MIN), long(GIVE_UP_SECONDS_MAX)));
    return settings;
}

void SaveInstallSettings(wxConfigBase *config, const InstallSettings &settings)
{
    if (!config)
        return;
    config->Write(GIVE_UP_KEY, long(settings.give_up_seconds));
    config->Flush();
}
