#include "support/environment.h"

#include <cstdlib>
#include <windows.h>

void set_environment(const char *name, const char *value)
{
    // An empty value removes the name.
    _putenv_s(name, value ? value : "");
}

size_t open_handle_count()
{
    DWORD count = 0;
    return GetProcessHandleCount(GetCurrentProcess(), &count) ? size_t(count) : 0;
}
