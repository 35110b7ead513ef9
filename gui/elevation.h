// Getting the right to open whole disks. Windows asks for it through user
// account control; on Linux the counterpart is pkexec, whose polkit action
// for the executable (packaging/) lets the elevated copy reach the display.
// Platform pieces live in elevation_<platform>.cpp.
#pragma once
#include <string>
#include <vector>

// True when an elevated relaunch is possible at all: on Windows a version
// with user account control, on Linux pkexec on the PATH.
bool IsVistaOrLater();
// True when this process already has the rights (root on Linux).
bool HasDiskRights();
// The command that starts the helper program with the rights to open
// disks (pkexec and its absolute path); empty when there is no way to ask
// or no helper where it is installed (or in the build tree's tools/).
std::vector<std::string> HelperLaunchCommand(const std::string &executable);
// Whether a process started with args (after the program name) must relaunch
// itself elevated: asked for with "--relaunch-elevated", no
// "--no-uac-request", no rights yet, and a way to ask. Without the option
// the window stays the user's and the helper program opens the disks.
bool NeedsElevationFor(const std::vector<std::string> &args, bool hasRights, bool canElevate);

// The command that starts executable again elevated, one element per
// argument: "--no-uac-request" first, then args unchanged (an argument with
// a blank stays one argument).
std::vector<std::string> ElevatedCommand(const std::string &executable, const std::vector<std::string> &args);
// Runs command (no shell) and waits for it: true when it ran and exited
// with status 0. pkexec must be waited for, as it refuses to act for a
// parent that has gone; a refused or failed prompt ends it with a nonzero
// status.
bool RunToEnd(const std::vector<std::string> &command);

// True when device names a disk device that could not be opened for want of
// rights (not merely missing or busy): the window then says once that
// physical disks need root rights.
bool DiskNeedsRights(const std::string &device);
// The status line, untranslated, that says physical disks were left out for
// want of rights, in the platform's words (root, administrator).
const char *DiskRightsNote();
