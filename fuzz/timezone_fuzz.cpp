// Time-zone rule files: any 172-byte record (and any first year) makes a zone whose converter
// answers every date without crashing, and the record's bytes survive a decode and encode.
#include <cmath>
#include <cstdlib>

#include "FuzzInput.h"
#include "platform/DateTime.h"
#include "support/timetoolunit.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < platform::kTimeZoneRecordSize)
        return 0;
    FuzzInput in(data, size);
    platform::TimeZoneRecordBytes record{};
    for (auto& b : record)
        b = in.Byte();
    const TIME_ZONE_INFORMATION info = platform::DecodeTimeZoneRecord(record.data());
    if (platform::EncodeTimeZoneRecord(info) != record)
        std::abort();

    // One or two rule sets, as "Name" and "Name [year]" files give them.
    TkvTimeZoneInformation zone("Fuzz");
    zone.AddRuleSet(info, in.Take<std::int16_t>(), true);
    if (in.Byte() & 1) {
        TIME_ZONE_INFORMATION second = info;
        second.Bias = in.Take<std::int32_t>();
        second.DaylightDate.wMonth = in.Byte();
        zone.AddRuleSet(second, in.Take<std::int16_t>(), true);
    }
    TkvTimeTool tool(&zone);
    while (in.Left() >= 4) {
        // Dates from year 1 to 9999, the range a TDateTime stands for.
        const double days = -693593.0 + std::fmod(static_cast<double>(in.Take<std::uint32_t>()), 3652059.0) +
                            in.Byte() / 256.0;
        const TDateTime utc = tool.ToUtc(days);
        tool.IsDst(days);
        if (!std::isfinite(utc))
            std::abort();
    }
    return 0;
}
