/*
 * Finds out how the cards stand after an operation and words its failures for the person. The
 * install results are first narrowed to the cards that still answer, then those are looked up in a
 * fresh disk listing and asked for their status. The failure texts share one form, a sentence
 * followed by the result code and, where there is one, the reason in parentheses.
 */
#include "gui/card_outcome.h"

#include "installer/cards/card.h"
#include "installer/words/card_problem.h"

#include <wx/intl.h>

namespace {

bool Listed(const std::vector<DiskEntry> &disks, const std::string &device)
{
    for (const DiskEntry &disk : disks)
        if (disk.device_id == device)
            return true;
    return false;
}

} // namespace

// When any flag is set, failed is indexed alongside devices and must be at least as long.
CardAfter ReadCardsAfter(CardService *service, const std::vector<std::string> &images,
                         const std::vector<std::string> &devices, const std::vector<bool> &failed)
{
    CardAfter after;
    bool anyFailed = false;
    for (bool f : failed)
        anyFailed = anyFailed || f;
    // Only a failed card can count as gone, so the disks are listed just when there is one, and
    // one listing serves them all.
    if (anyFailed) {
        const std::vector<DiskEntry> listed = service->list(images).disks;
        for (size_t i = 0; i < devices.size(); i++)
            if (failed[i] && !Listed(listed, devices[i]))
                after.gone.insert(devices[i]);
    }
    // Asks every device passed in, even one just found gone.
    for (const std::string &device : devices)
        after.statuses[device] = service->status(device);
    return after;
}

// Pairs devices with results by index; entries beyond the shorter list are ignored.
CardAfter ReadCardsAfterInstall(CardService *service, const std::vector<std::string> &images,
                                const std::vector<std::string> &devices, const std::vector<InstallResult> &results)
{
    std::vector<std::string> answering;
    std::vector<bool> failed;
    bool givenUp = false;
    for (size_t i = 0; i < devices.size() && i < results.size(); i++) {
        // Such a card enters neither list, so its status is not asked for and the two lists stay
        // aligned: of A, B and C with B silent, A and C remain.
        if (results[i].problem.kind == CardProblemKind::CARD_NOT_ANSWERING) {
            givenUp = true;
            continue;
        }
        answering.push_back(devices[i]);
        failed.push_back(results[i].failure != InstallFailure::NONE);
    }
    // With every flag cleared, ReadCardsAfter skips the disk listing, so no card is reported gone,
    // not even one that failed for another reason.
    if (givenUp)
        failed.assign(failed.size(), false);
    return ReadCardsAfter(service, images, answering, failed);
}

wxString ProblemText(const CardProblem &problem, fs_result code, const std::string &reason)
{
    return wxString::FromUTF8(card_problem_text(problem) + " (" + fs_result_name(code) +
                              (reason.empty() ? "" : ": " + reason) + ")");
}

wxString InstallFailureText(const InstallResult &installed)
{
    // The person's own Stop: the sentence says it all, and no code is there
    // to report.
    if (installed.failure == InstallFailure::STOPPED && installed.problem.kind != CardProblemKind::NONE)
        return wxString::FromUTF8(card_problem_text(installed.problem));
    // A read-back failure drops the installer's text and leaves only the code in the parentheses.
    if (installed.problem.kind != CardProblemKind::NONE)
        return ProblemText(installed.problem, installed.code,
                           installed.failure == InstallFailure::READ_BACK ? "" : installed.text);
    if (installed.failure == InstallFailure::READ_BACK)
        return _("The firmware file on the card differs from the file installed.");
    // Reached when the problem has no kind, which includes a stop without one; the code's name
    // stands in for a missing text.
    return wxString::FromUTF8(!installed.text.empty() ? installed.text : fs_result_name(installed.code));
}

wxString UninstallFailureText(fs_result result)
{
    // Only a result code is at hand here, so it is classified as a volume-stage failure with no
    // device condition.
    return ProblemText(card_problem_classify(result, CardStage::VOLUME, DeviceCondition::NONE), result);
}
