// A library that exports both entry-point names as data, not as functions: calling either would
// jump into data, so the program must refuse it without calling anything.
#include <cstdint>

extern "C" {
__attribute__((visibility("default"))) extern const std::uint32_t CVZAD_PluginAbiVersion;
__attribute__((visibility("default"))) extern const char CVZAD_CreateObject[16];
const std::uint32_t CVZAD_PluginAbiVersion = 1;
const char CVZAD_CreateObject[16] = "not code";
}
