/*
 * Answers questions about the argument list by exact string comparison, in one scan for switches
 * and one for options with a value, and builds the helper's command line from the second kind.
 */
#include "gui/command_line.h"

#include <filesystem>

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

namespace {

std::vector<std::string> ValuesOf(const std::vector<std::string> &args, const char *option)
{
    std::vector<std::string> values;
    // Stopping one short of the end drops an option that comes last without a value. The inner
    // step passes over the value taken, so "--image --image a" yields just "--image".
    for (size_t i = 0; i + 1 < args.size(); i++)
        if (args[i] == option)
            values.push_back(args[++i]);
    return values;
}

} // namespace

std::vector<std::string> ImagePaths(const std::vector<std::string> &args)
{
    return ValuesOf(args, IMAGE_ARG);
}

std::vector<std::string> HelperImagePaths(const std::vector<std::string> &args)
{
    return ValuesOf(args, HELPER_IMAGE_ARG);
}

std::vector<std::string> WithHelperImages(std::vector<std::string> command, const std::vector<std::string> &images)
{
    for (const std::string &image : images) {
        std::error_code error;
        const std::filesystem::path absolute = std::filesystem::absolute(image, error);
        command.push_back(IMAGE_ARG);
        // When the path can't be made absolute it goes in as given, so each option keeps its
        // value.
        command.push_back(error ? image : absolute.string());
    }
    return command;
}
