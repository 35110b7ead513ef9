// Not the toolkit's multibyte form: on Windows that is the ANSI code page,
// which cannot hold every path.
#include "gui/host_text.h"

std::string HostText(const wxString &text)
{
    return std::string(text.utf8_str());
}

wxString FromHostText(const std::string &text)
{
    return wxString::FromUTF8(text.c_str());
}
