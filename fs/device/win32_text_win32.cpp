/*
 * Each conversion calls the system twice, first to measure and then to fill a string of that size;
 * a failure gives an empty string.
 */
#include "fs/device/win32_text.h"

#include <windows.h>

std::wstring win32_wide(const char *utf8)
{
    if (!utf8 || !*utf8)
        return std::wstring();
    const int n = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8, -1, nullptr, 0);
    if (n <= 0)
        return std::wstring();
    std::wstring wide(size_t(n), L'\0');
    MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8, -1, &wide[0], n);
    // The count includes the terminator: "abc" gives n = 4, cut to 3.
    wide.resize(size_t(n - 1));
    return wide;
}

std::string win32_utf8(const wchar_t *text, int length)
{
    if (!text || length == 0)
        return std::string();
    const int n = WideCharToMultiByte(CP_UTF8, 0, text, length, nullptr, 0, nullptr, nullptr);
    if (n <= 0)
        return std::string();
    std::string utf8(size_t(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text, length, &utf8[0], n, nullptr, nullptr);
    // With an explicit length the system adds no terminator, so nothing is cut.
    if (length < 0)
        utf8.resize(size_t(n - 1));
    return utf8;
}

std::string win32_error_message(unsigned long code)
{
    wchar_t *buffer = nullptr;
    // Inserts stay unexpanded because no arguments are passed; the system allocates the buffer,
    // which LocalFree releases.
    const DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                       FORMAT_MESSAGE_IGNORE_INSERTS,
                                   nullptr, DWORD(code), 0, reinterpret_cast<wchar_t *>(&buffer), 0, nullptr);
    std::string text = n ? win32_utf8(buffer, int(n)) : std::string();
    LocalFree(buffer);
    // Line breaks become blanks first, so the trim below turns "denied.\r\n" into "denied".
    for (char &c : text)
        if (c == '\r' || c == '\n')
            c = ' ';
    while (!text.empty() && (text.back() == ' ' || text.back() == '.'))
        text.pop_back();
    return text;
}
