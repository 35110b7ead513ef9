// Where the running program's file lies (platform files).
#pragma once
#include <string>

// The folder of the running executable, in UTF-8; argv0's folder when the
// system cannot say, "." when that has none.
std::string executable_folder(const char *argv0);
