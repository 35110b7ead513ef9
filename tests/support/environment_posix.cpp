/*
 * Sets environment variables, counts open descriptors through /proc, and matches a descriptor to a
 * path by device and inode number.
 */
#include "support/environment.h"

#include <cstdlib>
#include <dirent.h>
#include <sys/stat.h>

void set_environment(const char *name, const char *value)
{
    if (value)
        setenv(name, value, 1);
    else
        unsetenv(name);
}

size_t open_handle_count()
{
    size_t count = 0;
    if (DIR *dir = opendir("/proc/self/fd")) {
        // Also counted are ".", ".." and the descriptor opendir holds, so only differences between
        // two counts are meaningful.
        while (readdir(dir))
            count++;
        closedir(dir);
    }
    return count;
}

bool handle_is_file(intptr_t handle, const std::string &path)
{
    struct stat open_file, named;
    return fstat(int(handle), &open_file) == 0 && stat(path.c_str(), &named) == 0 &&
           open_file.st_dev == named.st_dev && open_file.st_ino == named.st_ino;
}
