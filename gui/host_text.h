// Paths and arguments between the toolkit's strings and the library's
// narrow ones. The library takes what the system takes: on Windows UTF-8
// (its platform layer widens it to UTF-16), on Linux the locale's bytes,
// as file names are there. Platform pieces live in host_text_<platform>.cpp.
#pragma once
#include <string>
#include <wx/string.h>

std::string HostText(const wxString &text);
wxString FromHostText(const std::string &text);
