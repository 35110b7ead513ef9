// "--version": the window answers it before the toolkit starts, so that it
// works without a display.
#pragma once
#include <string>

constexpr const char *VERSION_ARG = "--version";

// "holvik 1.2.34": the line --version prints.
std::string VersionLine();
