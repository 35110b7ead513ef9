/*
 * Works on GTK's about dialog without GTK's headers: functions are looked up by name in the
 * running process and called through pointer types declared here. Reading and closing each search
 * the top-level windows afresh, so no dialog pointer is kept between calls.
 */
#include "native_about.h"

#include <dlfcn.h>

namespace {

// The parts of GTK's and GLib's C interfaces used here.
struct GList {
    // The fields must keep GLib's order and types, as the list is read straight from GLib's
    // memory.
    void *data;
    GList *next;
    GList *prev;
};
using ListToplevels = GList *(*)();
using ListFree = void (*)(GList *);
using GetType = unsigned long (*)();
using IsA = int (*)(void *instance, unsigned long type);
using GetText = const char *(*)(void *about);
using Respond = void (*)(void *dialog, int response);
constexpr int GTK_RESPONSE_CLOSE = -7;

template <class F> F Symbol(const char *name)
{
    return reinterpret_cast<F>(dlsym(RTLD_DEFAULT, name));
}

std::string Text(const char *text)
{
    // GTK may return null for an unset text, and a std::string must not be built from null.
    return text ? text : "";
}

void *FindAboutDialog()
{
    const auto list = Symbol<ListToplevels>("gtk_window_list_toplevels");
    const auto free = Symbol<ListFree>("g_list_free");
    const auto aboutType = Symbol<GetType>("gtk_about_dialog_get_type");
    const auto isA = Symbol<IsA>("g_type_check_instance_is_a");
    if (!list || !free || !aboutType || !isA)
        return nullptr;
    void *found = nullptr;
    GList *windows = list();
    for (GList *w = windows; w && !found; w = w->next)
        if (isA(w->data, aboutType()))
            found = w->data;
    // Frees the list's nodes but not the windows, so found stays usable.
    free(windows);
    return found;
}

} // namespace

std::optional<NativeAbout> FindNativeAbout()
{
    void *about = FindAboutDialog();
    if (!about)
        return std::nullopt;
    return NativeAbout{Text(Symbol<GetText>("gtk_about_dialog_get_program_name")(about)),
                       Text(Symbol<GetText>("gtk_about_dialog_get_version")(about)),
                       Text(Symbol<GetText>("gtk_about_dialog_get_comments")(about))};
}

bool CloseNativeAbout()
{
    void *about = FindAboutDialog();
    if (!about)
        return false;
    Symbol<Respond>("gtk_dialog_response")(about, GTK_RESPONSE_CLOSE);
    return true;
}
