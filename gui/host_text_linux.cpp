/*
 * Both directions use the toolkit's default locale conversion and stop at an embedded null.
 */
#include "gui/host_text.h"

std::string HostText(const wxString &text)
{
    return std::string(text.mb_str());
}

wxString FromHostText(const std::string &text)
{
    return wxString(text.c_str());
}
