/*
 * Joins a fixed program name and the build's version constant, without a newline.
 */
#include "gui/version_arg.h"

#include "holvik_version.h"

std::string VersionLine()
{
    return std::string("holvik ") + HOLVIK_VERSION;
}
