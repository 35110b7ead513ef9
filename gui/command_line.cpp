#include "gui/command_line.h"

namespace {

bool HasArgument(const std::vector<std::string> &args, const char *wanted)
{
    for (const std::string &arg : args)
        if (arg == wanted)
            return true;
    return false;
}

} // namespace

bool HasNoUacRequest(const std::vector<std::string> &args)
{
    return HasArgument(args, NO_UAC_REQUEST_ARG);
}

bool HasRelaunchElevated(const std::vector<std::string> &args)
{
    return HasArgument(args, RELAUNCH_ELEVATED_ARG);
}

std::vector<std::string> ImagePaths(const std::vector<std::string> &args)
{
    std::vector<std::string> images;
    for (size_t i = 0; i + 1 < args.size(); i++)
        if (args[i] == IMAGE_ARG)
            images.push_back(args[++i]);
    return images;
}
