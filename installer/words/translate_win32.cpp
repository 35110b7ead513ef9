// Texts from the translator the window installs: the Windows C library has
// no message catalogs, and gettext's narrow strings would come out in the
// code page rather than UTF-8 anyway. Each translation is kept, so the
// pointer translate() hands out stays valid, and is asked once per text.
#include "installer/words/translate.h"

#include <mutex>
#include <unordered_map>

namespace {

struct Translations {
    std::mutex lock;
    translator_fn translator = nullptr;
    std::unordered_map<std::string, std::string> texts; // msgid -> UTF-8
};

Translations &translations()
{
    // Never destroyed: texts handed out must outlive every static object
    // that might still ask during the process's end.
    static Translations *all = new Translations;
    return *all;
}

} // namespace

const char *translate(const char *msgid)
{
    if (!msgid)
        return msgid;
    Translations &all = translations();
    std::lock_guard<std::mutex> hold(all.lock);
    if (!all.translator)
        return msgid;
    auto found = all.texts.find(msgid);
    if (found == all.texts.end())
        found = all.texts.emplace(msgid, all.translator(msgid)).first;
    // Nodes of an unordered_map do not move when it grows.
    return found->second.c_str();
}

void translate_use_catalogs(const std::string &, translator_fn toolkit)
{
    Translations &all = translations();
    std::lock_guard<std::mutex> hold(all.lock);
    // Texts already handed out keep their storage: a new translator only
    // applies to texts not asked for yet.
    all.translator = toolkit;
}
