#include "app/ProgramTrace.h"

#include <cstdio>
#include <cstdlib>

void ProgramTrace(const char* event)
{
    static const bool enabled = std::getenv("CVORDERSERVER_TRACE") != nullptr;
    if (!enabled)
        return;
    std::fprintf(stderr, "trace: %s\n", event);
    std::fflush(stderr);
}
