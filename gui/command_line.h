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
// "--helper-image PATH", repeatable: an image file that the disk helper
// lists and writes, as it does a disk, where the window uses the helper;
// elsewhere it is an image like any other. The way to take a card image
// through the privileged path, since the helper never lists loop devices.
constexpr const char *HELPER_IMAGE_ARG = "--helper-image";

// args holds the arguments after the program name.
bool HasNoUacRequest(const std::vector<std::string> &args);
bool HasRelaunchElevated(const std::vector<std::string> &args);
std::vector<std::string> ImagePaths(const std::vector<std::string> &args);
std::vector<std::string> HelperImagePaths(const std::vector<std::string> &args);
// The helper's command with "--image PATH" added for each of images, the
// path made absolute from the current folder: pkexec starts the helper in
// root's home folder.
std::vector<std::string> WithHelperImages(std::vector<std::string> command, const std::vector<std::string> &images);
