// The settings file as it is read at start: any bytes give settings (never an exception), and
// saving what was read and reading it again gives the same settings.
#include <cstdlib>

#include "core/SettingsFile.h"

namespace {

// Compares field by field the settings that a save and a second read must keep; a field not listed
// here is never checked by the round trip.
bool Same(const TOrderServerSettings& a, const TOrderServerSettings& b)
{
    return a.Username == b.Username && a.Password == b.Password && a.Server == b.Server && a.Port == b.Port &&
           a.SimUsername == b.SimUsername && a.SimPassword == b.SimPassword && a.SimServer == b.SimServer &&
           a.SimPort == b.SimPort && a.DevUsername == b.DevUsername && a.DevPassword == b.DevPassword &&
           a.DevServer == b.DevServer && a.DevPort == b.DevPort && a.UseSim == b.UseSim &&
           a.LastSelectedAPI == b.LastSelectedAPI && a.AcceptOrders == b.AcceptOrders &&
           a.AutoConnect == b.AutoConnect && a.StopToStopLimit == b.StopToStopLimit &&
           a.UseInternetReferenceTime == b.UseInternetReferenceTime && a.UseMarlowindData == b.UseMarlowindData;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    using namespace settingsfile;
    const std::string text(reinterpret_cast<const char*>(data), size);
    // The API names, default hosts and password key stay fixed for both reads, so anything the
    // reader fills in from them comes out the same both times.
    const std::vector<std::string> apis{"Simulator", "Live"};
    const TDefaultHosts hosts{"sim.example.invalid", "dev.example.invalid"};
    const std::string key = DefaultPasswordKey;

    TOrderServerSettings first;
    ReadSettingsLines(SplitLines(text), first, apis, hosts, key);

    std::string saved;
    // Saves with the API that the first read selected, and ends each line with CRLF before the
    // text is split and read again.
    for (const std::string& line : SettingsLines(first, first.LastSelectedAPI, key))
        saved += line + "\r\n";
    TOrderServerSettings again;
    ReadSettingsLines(SplitLines(saved), again, apis, hosts, key);
    // Any difference aborts, which the fuzzer reports as a crash with this input.
    if (!Same(first, again))
        std::abort();
    return 0;
}
