// Texts from the C library's catalogs. The codeset is fixed to UTF-8 so a
// translation reaches the window as the catalog holds it even where the
// locale's own codeset is another (or ASCII, as in the plain C locale).
#include "installer/words/translate.h"

#include "installer/words/diagnostics.h"

#include <libintl.h>

const char *translate(const char *msgid)
{
    return dgettext(MESSAGE_DOMAIN, msgid);
}

void translate_use_catalogs(const std::string &folder, translator_fn)
{
    // No folder of our own: the system's default place.
    if (!folder.empty())
        bindtextdomain(MESSAGE_DOMAIN, folder.c_str());
    bind_textdomain_codeset(MESSAGE_DOMAIN, "UTF-8");
    textdomain(MESSAGE_DOMAIN);
}
