// The program's entry: "--version" is answered on the standard output or,
// without one, on the console of the command prompt that started the window
// (a window program has none of its own); everything else goes to the
// application object, which reads the command line as UTF-16 itself.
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

bool WriteWhole(HANDLE out, const std::string &text)
{
    DWORD written = 0;
    return out != nullptr && out != INVALID_HANDLE_VALUE &&
           WriteFile(out, text.data(), static_cast<DWORD>(text.size()), &written, nullptr) &&
           written == text.size();
}

// A standard output the program was given (a file or pipe it was redirected
// to, or the terminal Wine passes on) comes first; only without one does the
// line go to the console of the command prompt that started it, which a
// window program must attach to: it has none of its own.
void PrintVersionLine(const std::string &line)
{
    const std::string text = line + "\r\n";
    if (WriteWhole(GetStdHandle(STD_OUTPUT_HANDLE), text))
        return;
    if (!AttachConsole(ATTACH_PARENT_PROCESS))
        return;
    // The handles inherited before attaching do not lead to that console.
    HANDLE console = CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                 nullptr, OPEN_EXISTING, 0, nullptr);
    WriteWhole(console, text);
    if (console != INVALID_HANDLE_VALUE)
        CloseHandle(console);
    FreeConsole();
}

} // namespace

int WINAPI WinMain(HINSTANCE instance, HINSTANCE previous, LPSTR commandLine, int show)
{
    if (AskedForVersion()) {
        PrintVersionLine(VersionLine());
        return 0;
    }
    return wxEntry(instance, previous, commandLine, show);
}
