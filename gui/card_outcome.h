// What a card command ended with, in the window's words, and what the worker
// reads of the cards after it: shared by the commands on one card and on
// several.
#pragma once
#include "installer/cards/card_service.h"

#include <map>
#include <set>
#include <string>
#include <vector>
#include <wx/string.h>

// The cards after a command: those that left the listing, and the status
// of every card as it is now.
struct CardAfter {
    std::set<std::string> gone;
    std::map<std::string, DiskStatus> statuses;
};

// On the worker, after a card command on devices: the status of each as it
// is now, and (listed once, when any failed) which failed ones left the
// listing. failed holds one flag per device.
CardAfter ReadCardsAfter(CardService *service, const std::vector<std::string> &images,
                         const std::vector<std::string> &devices, const std::vector<bool> &failed);

// The same after installs on devices, one result each, leaving out the cards
// given up: one that stopped answering its writes may not answer these
// reads either, and the listing would open it too.
CardAfter ReadCardsAfterInstall(CardService *service, const std::vector<std::string> &images,
                                const std::vector<std::string> &devices, const std::vector<InstallResult> &results);

// A problem's sentences with the result code beside them, and the device's
// own reason when it gave one, for whoever reports it.
wxString ProblemText(const CardProblem &problem, fs_result code, const std::string &reason = "");

// A failed install in the window's words: what the installer found, said as
// a problem (a stopped one without its code); without one (a service that could not say) the read-back in its
// own (translated) text, any other failure with the reason it came with, or
// else its result's name.
wxString InstallFailureText(const InstallResult &installed);

// A failed uninstall, as the problem its result code makes.
wxString UninstallFailureText(fs_result result);
