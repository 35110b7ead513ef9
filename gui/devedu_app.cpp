#include "gui/devedu_app.h"

#include "gui/command_line.h"
#include "gui/devedu_form.h"
#include "gui/elevation.h"
#include "gui/host_text.h"
#include "installer/cards/card.h"
#include "installer/cards/card_service.h"
#include "installer/cards/card_watch.h"
#include "installer/disks/disk_events.h"
#include "installer/helper/helper_client.h"
#include "installer/words/translate.h"

#include <clocale>
#include <cstring>
#include <wx/filename.h>
#include <wx/stdpaths.h>
#include <wx/translation.h>

namespace {

std::string ExecutablePath(const wxApp &app)
{
    const wxString path = wxStandardPaths::Get().GetExecutablePath();
    if (!path.empty())
        return HostText(path);
    return app.argc > 0 ? HostText(app.argv[0]) : std::string();
}

// Where the C library has no catalogs (Windows), the installer's texts come
// from the toolkit's, in UTF-8.
std::string ToolkitTranslation(const char *msgid)
{
    return std::string(wxGetTranslation(wxString::FromUTF8(msgid), MESSAGE_DOMAIN).utf8_str());
}

} // namespace

bool DeveduApp::OnInit()
{
    // The settings store is named for the program, whatever its file is called.
    SetAppName("holvik");
    InitLocalization();
    if (NeedsElevation())
        return RelaunchElevated();
    std::vector<std::string> images = ImagePaths(Arguments());
    std::unique_ptr<CardService> service = ChooseService(images);
    // Without the helper this process opens everything, the helper's images too.
    if (!service)
        for (const std::string &image : HelperImagePaths(Arguments()))
            images.push_back(image);
    DeveduForm *form = new DeveduForm(nullptr, images, std::move(service), make_disk_event_source());
    form->Show();
    return true;
}

std::unique_ptr<CardService> DeveduApp::ChooseService(const std::vector<std::string> &images)
{
    // With rights, or told not to ask for them, everything is done here as
    // before; otherwise the disks go through the helper, started once
    // through pkexec at the first listing, and the images stay here (but
    // for those given to the helper).
    if (HasNoUacRequest(Arguments()) || HasDiskRights())
        return nullptr;
    const std::vector<std::string> helper = HelperLaunchCommand(ExecutablePath(*this));
    if (helper.empty())
        return nullptr;
    return make_split_card_service(make_helper_card_service(WithHelperImages(helper, HelperImagePaths(Arguments()))),
                                   images);
}

std::vector<std::string> DeveduApp::Arguments() const
{
    std::vector<std::string> args;
    for (int i = 1; i < argc; i++)
        args.push_back(HostText(argv[i]));
    return args;
}

bool DeveduApp::NeedsElevation()
{
    return NeedsElevationFor(Arguments(), HasDiskRights(), IsVistaOrLater());
}

bool DeveduApp::RelaunchElevated()
{
    return RunToEnd(ElevatedCommand(ExecutablePath(*this), Arguments()));
}

void DeveduApp::InitLocalization()
{
    // In the plain C locale the C library ignores LANGUAGE and converts
    // translations to ASCII; a UTF-8 C locale keeps both working.
    const char *selected = setlocale(LC_ALL, "");
    if (!selected || strcmp(selected, "C") == 0 || strcmp(selected, "POSIX") == 0)
        setlocale(LC_ALL, "C.UTF-8");

    const std::string catalogs =
        catalog_folder(HostText(wxFileName(wxStandardPaths::Get().GetExecutablePath()).GetPath(wxPATH_GET_VOLUME)));
    translate_use_catalogs(catalogs, ToolkitTranslation);

    // The toolkit looks in system folders only; our catalogs' folder is
    // added to its search so the window's texts translate too.
    if (!catalogs.empty())
        wxFileTranslationsLoader::AddCatalogLookupPathPrefix(FromHostText(catalogs));
    // A default-constructed locale object no longer installs the toolkit's
    // translation lookup (it did up to wxWidgets 3.0): install it here.
    if (!wxTranslations::Get())
        wxTranslations::Set(new wxTranslations);
    m_locale.AddCatalog(MESSAGE_DOMAIN);
}

int DeveduApp::OnExit()
{
    if (abandoned_cards_running() > 0)
        abandoned_cards_wait(ABANDONED_CARDS_GRACE_MS);
    return wxApp::OnExit();
}
