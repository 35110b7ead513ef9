// The program's own texts through the message catalogs of MESSAGE_DOMAIN,
// handed out in UTF-8 as the catalogs hold them, whatever the machine's
// code page or locale: the window takes them as UTF-8 on every platform.
//
// Where the C library reads catalogs (Linux) the texts come from it; the
// Windows C library has none, so there they come from a translator the
// window installs (backed by the toolkit's catalogs), and stay English
// until it does.
#pragma once
#include <string>

// The catalog's text for msgid, or msgid itself when there is none. The
// text lives until the process ends.
const char *translate(const char *msgid);

// msgid's translation in UTF-8 (msgid itself when there is none).
using translator_fn = std::string (*)(const char *msgid);

// Makes the catalogs under folder (folder/<language>/LC_MESSAGES/<domain>.mo)
// the ones translate() reads and MESSAGE_DOMAIN the current domain. Where
// the C library cannot read them, translate() asks toolkit instead (none:
// English). A folder that does not exist leaves the texts English.
void translate_use_catalogs(const std::string &folder, translator_fn toolkit);

// Where a program finds the catalogs: locale/ beside its executable (a
// build tree, the Windows folder), else share/locale above it (an installed
// /usr/bin, or a package unpacked anywhere). "" when neither exists.
std::string catalog_folder(const std::string &executable_folder);
