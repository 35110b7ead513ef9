// The program's own arguments: the elevation switch and the card images to
// list beside the disks. Read from the application's argv, without the
// toolkit's parser, so that unknown arguments are carried over untouched to
// an elevated relaunch.
#pragma once
#include <string>
#include <vector>

// The argument that marks a process as already elevated (or not wanting to
// be): matched whole and case-sensitive, anywhere after the program name.
constexpr const char *NO_UAC_REQUEST_ARG = "--no-uac-request";
// The old way for systems without the helper program: the whole window
// relaunches itself as root through pkexec.
constexpr const char *RELAUNCH_ELEVATED_ARG = "--relaunch-elevated";
// "--image PATH", repeatable: an image file listed like a disk.
constexpr const char *IMAGE_ARG = "--image";

// args holds the arguments after the program name.
bool HasNoUacRequest(const std::vector<std::string> &args);
bool HasRelaunchElevated(const std::vector<std::string> &args);
std::vector<std::string> ImagePaths(const std::vector<std::string> &args);
