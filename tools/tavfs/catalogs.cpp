// tavfs speaks from the window's message catalogs, found where the window
// finds them (beside the executable, or installed under share/locale), so
// LANGUAGE=de (or LANG de_DE.UTF-8) gives German failure lines where the C
// library reads catalogs (Linux); on Windows tavfs speaks English.
#include "installer/words/translate.h"
#include "tools/tavfs/cli.h"
#include "tools/tavfs/executable.h"

#include <clocale>
#include <cstring>

void use_catalogs(const char *argv0)
{
    // In the plain C locale the C library ignores LANGUAGE and converts
    // translations to ASCII; a UTF-8 C locale keeps both working.
    const char *selected = setlocale(LC_ALL, "");
    if (!selected || strcmp(selected, "C") == 0 || strcmp(selected, "POSIX") == 0)
        setlocale(LC_ALL, "C.UTF-8");
    // Numbers in scripts' reading stay as C writes them.
    setlocale(LC_NUMERIC, "C");
    const std::string folder = catalog_folder(executable_folder(argv0));
    if (!folder.empty())
        translate_use_catalogs(folder, nullptr);
}
