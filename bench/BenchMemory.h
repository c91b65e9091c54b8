#pragma once
// Memory figures the benchmarks print beside their rates.
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>

namespace benchmem {

// Resident set now, in KiB.
inline long RssKb()
{
    long pages = 0, resident = 0;
    if (FILE* f = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2)
            resident = 0;
        std::fclose(f);
    }
    return resident * (::sysconf(_SC_PAGESIZE) / 1024);
}

// The largest resident set so far, in KiB.
inline long PeakRssKb()
{
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    return u.ru_maxrss;
}

} // namespace benchmem
