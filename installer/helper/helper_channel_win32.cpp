// On Windows the window itself runs elevated (user account control), so no
// helper is ever started; a service asked to start one says why it cannot.
#include "installer/helper/helper_client.h"

std::unique_ptr<HelperChannel> helper_channel_start(const std::vector<std::string> &, std::string &reason)
{
    reason = "The disk helper is not used on Windows: the window runs with administrator rights.";
    return nullptr;
}
