// The machine's zone comes from a POSIX TZ rule ($TZ or the zone file's footer): any text either
// gives a record or is refused, never a crash.
#include "platform/TimeZoneInfo.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    platform::TIME_ZONE_INFORMATION info;
    platform::TimeZoneInfoFromPosixRule(std::string(reinterpret_cast<const char*>(data), size), info);
    return 0;
}
