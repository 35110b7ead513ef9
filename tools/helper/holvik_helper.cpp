// holvik-helper: the window's disk helper. pkexec starts it as root once per
// run of the window; it serves the protocol of installer/helper/helper_protocol.h
// on its standard input and output until their end or "quit". Its standard
// error carries the installer's diagnostic lines, never the protocol.
//
//   holvik-helper [--image PATH]...
//
// Each --image names a card image file the window may work on besides the
// machine's card disks.
#include "installer/helper/helper_server.h"
#include "installer/words/translate.h"

#include <clocale>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

namespace {

const char *const USAGE = "usage: holvik-helper [--image PATH]...\n"
                          "Serves the Holvik window's card operations on standard input and output.\n";

void init_localization()
{
    // In the plain C locale the C library ignores LANGUAGE and converts
    // translations to ASCII; a UTF-8 C locale keeps both working.
    const char *selected = setlocale(LC_ALL, "");
    if (!selected || strcmp(selected, "C") == 0 || strcmp(selected, "POSIX") == 0)
        setlocale(LC_ALL, "C.UTF-8");
    // The window's catalogs, where they are installed; the result names in
    // the diagnostic lines translate through them.
    std::error_code error;
    if (std::filesystem::is_directory(HOLVIK_CATALOG_DIR, error))
        translate_use_catalogs(HOLVIK_CATALOG_DIR, nullptr);
}

} // namespace

int main(int argc, char **argv)
{
    std::vector<std::string> images;
    for (int i = 1; i < argc; i++) {
        if (strcmp(argv[i], "--image") == 0 && i + 1 < argc) {
            images.push_back(argv[++i]);
        } else {
            fprintf(stderr, "holvik-helper: unexpected argument \"%s\"\n%s", argv[i], USAGE);
            return 2;
        }
    }
    init_localization();
    helper_ignore_broken_pipe();
    // While an install runs its input is watched for stop on the pipe
    // itself: no line may sit unseen in the stream's buffer.
    setvbuf(stdin, nullptr, _IONBF, 0);

    HelperPolicy policy;
    policy.image_owner = helper_image_owner_from_environment();
    for (const std::string &left_out : helper_add_images(policy, images))
        fprintf(stderr, "holvik-helper: image left out: %s\n", left_out.c_str());
    return serve_helper(stdin, stdout, policy);
}
