// The program's entry: "--version" is answered before the toolkit opens the
// display; everything else goes to the application object.
#include "gui/devedu_app.h"
#include "gui/version_arg.h"

#include <cstdio>
#include <cstring>

wxIMPLEMENT_APP_NO_MAIN(DeveduApp);

int main(int argc, char **argv)
{
    for (int i = 1; i < argc; i++) {
        if (strcmp(argv[i], VERSION_ARG) == 0) {
            printf("%s\n", VersionLine().c_str());
            return fflush(stdout) == 0 ? 0 : 1;
        }
    }
    return wxEntry(argc, argv);
}
