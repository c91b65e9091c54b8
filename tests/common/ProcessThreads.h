#pragma once
// The number of threads of the test process itself, from /proc.
#include <dirent.h>

inline int ThreadsOfThisProcess()
{
    int n = 0;
    if (DIR* dir = ::opendir("/proc/self/task")) {
        while (const dirent* entry = ::readdir(dir))
            n += entry->d_name[0] != '.';
        ::closedir(dir);
    }
    return n;
}
