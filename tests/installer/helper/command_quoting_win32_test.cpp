// The system's own splitter reads our command lines back: every quoted
// argument, and lines of several, come out of CommandLineToArgvW exactly
// as they went in (UTF-8 through UTF-16 and back).
#include "installer/helper/command_quoting.h"

#include "fs/device/win32_text.h"

#include <gtest/gtest.h>

#include <ostream>
#include <windows.h>

namespace {

// shell32 is loaded here rather than linked into every test program.
using SplitFn = LPWSTR *(WINAPI *)(LPCWSTR, int *);

std::vector<std::string> SystemSplit(const std::string &arguments)
{
    HMODULE shell = LoadLibraryW(L"shell32.dll");
    if (!shell)
        return {"<no shell32>"};
    const auto split = reinterpret_cast<SplitFn>(reinterpret_cast<void *>(GetProcAddress(shell, "CommandLineToArgvW")));
    std::vector<std::string> args;
    int count = 0;
    // The program name is split by rules of its own: give it a plain one.
    LPWSTR *argv = split ? split(win32_wide(("holvik.exe " + arguments).c_str()).c_str(), &count) : nullptr;
    if (!argv) {
        args.push_back("<split failed>");
    } else {
        for (int i = 1; i < count; i++)
            args.push_back(win32_utf8(argv[i]));
        LocalFree(argv);
    }
    FreeLibrary(shell);
    return args;
}

struct SplitCase {
    const char *name;
    std::vector<std::string> args;
};
void PrintTo(const SplitCase &c, std::ostream *os) { *os << c.name; }

class CommandQuotingSystemSplit : public ::testing::TestWithParam<SplitCase> {};

TEST_P(CommandQuotingSystemSplit, GivesTheArgumentsBack)
{
    EXPECT_EQ(SystemSplit(join_command_arguments(GetParam().args)), GetParam().args);
}

const SplitCase SPLIT_CASES[] = {
    {"Relaunch", {"--no-uac-request", "--image", "C:\\cards\\card.img"}},
    {"Blanks", {"a b", " lead", "trail ", "\t"}},
    {"Empty", {"x", "", "y"}},
    {"Quotes", {"say \"hi\"", "\"", "\"\""}},
    {"TrailingBackslashes", {"C:\\my cards\\", "a b\\\\", "C:\\cards\\"}},
    {"BackslashesBeforeQuotes", {"a\\\"b", "a\\\\\"b c", "\\\"", "\\"}},
    {"NonAscii", {"--image", "Z:\\tmp\\Kart\xC3\xA4 f\xC3\xBCr Tests.img"}},
};

INSTANTIATE_TEST_SUITE_P(Table, CommandQuotingSystemSplit, ::testing::ValuesIn(SPLIT_CASES),
                         [](const ::testing::TestParamInfo<SplitCase> &info) { return std::string(info.param.name); });

} // namespace
