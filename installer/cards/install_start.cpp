// The start of an install, shared by the install of one card and the batch:
// a device path with nothing at it is a mistyped name, refused in the first
// attempt, before the host file or the card is touched.
#include "installer/cards/install_start.h"

#include <cstdio>

fs_result install_device_missing(int attempt, const std::string &device_path, char *error_text,
                                 size_t error_capacity, InstallCheck *check)
{
    if (attempt != 1)
        return FS_SUCCESS;
    const CardProblem problem = device_path_problem(device_path);
    if (problem.kind == CardProblemKind::NONE)
        return FS_SUCCESS;
    const std::string reason = no_device_text(device_path);
    if (error_text && error_capacity > 0)
        snprintf(error_text, error_capacity, "%s", reason.c_str());
    report_reason(reason.c_str());
    report_error("Open device or mount device failed!", FS_DEVICE);
    if (check) {
        check->failure = InstallFailure::CARD;
        check->problem = problem;
    }
    return FS_DEVICE;
}
