#include "gui/command_line.h"

bool HasNoUacRequest(const std::vector<std::string> &args)
{
    for (const std::string &arg : args)
        if (arg == NO_UAC_REQUEST_ARG)
            return true;
    return false;
}

std::vector<std::string> ImagePaths(const std::vector<std::string> &args)
{
    std::vector<std::string> images;
    for (size_t i = 0; i + 1 < args.size(); i++)
        if (args[i] == IMAGE_ARG)
            images.push_back(args[++i]);
    return images;
}
