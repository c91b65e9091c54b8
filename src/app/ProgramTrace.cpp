#include "app/ProgramTrace.h"

#include <cstdlib>
#include <string>

#include "core/LogEcho.h"

void ProgramTrace(const char* event)
{
    static const bool enabled = std::getenv("CVORDERSERVER_TRACE") != nullptr;
    if (!enabled)
        return;
    // Through the log's writer: a standard error nobody reads holds up no thread that traces.
    EchoStandardErrorLine(std::string("trace: ") + event);
}
