// Text at the Windows system boundary: the library and its callers speak
// UTF-8; the system's wide calls take and give UTF-16. Internal; the
// Windows platform files share it (win32_text_win32.cpp).
#pragma once
#ifdef _WIN32
#include <string>

// UTF-16 of a UTF-8 text; empty for null, and for bytes that are not UTF-8
// (so that a mangled path opens nothing rather than another file).
std::wstring win32_wide(const char *utf8);
// UTF-8 of a UTF-16 text of length characters (-1: up to its terminator).
std::string win32_utf8(const wchar_t *text, int length = -1);
// The system's message for an error code, one line, no trailing blanks or
// full stop; empty when it has none.
std::string win32_error_message(unsigned long code);
#endif
