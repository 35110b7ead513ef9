// The program's entry: "--version" is answered on the console of the
// command prompt that started the window (a window program has none of its
// own); everything else goes to the application object, which reads the
// command line as UTF-16 itself.
#include "gui/devedu_app.h"
#include "gui/version_arg.h"

#include <windows.h>

#include <shellapi.h>

wxIMPLEMENT_APP_NO_MAIN(DeveduApp);

namespace {

bool AskedForVersion()
{
    int count = 0;
    wchar_t **args = CommandLineToArgvW(GetCommandLineW(), &count);
    if (!args)
        return false;
    bool asked = false;
    for (int i = 1; i < count; i++)
        if (wcscmp(args[i], L"--version") == 0)
            asked = true;
    LocalFree(args);
    return asked;
}

void PrintOnParentConsole(const std::string &line)
{
    if (!AttachConsole(ATTACH_PARENT_PROCESS))
        return;
    HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
    DWORD written = 0;
    const std::string text = line + "\r\n";
    if (out != INVALID_HANDLE_VALUE && out != nullptr)
        WriteFile(out, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
    FreeConsole();
}

} // namespace

int WINAPI WinMain(HINSTANCE instance, HINSTANCE previous, LPSTR commandLine, int show)
{
    if (AskedForVersion()) {
        PrintOnParentConsole(VersionLine());
        return 0;
    }
    return wxEntry(instance, previous, commandLine, show);
}
