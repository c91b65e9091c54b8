// A proxy library built against an older plugin interface: the program must refuse it.
#include "broker/BrokerPluginAbi.h"

extern "C" __attribute__((visibility("default"))) uint32_t CVZAD_PluginAbiVersion(void)
{
    return CVZAD_ABI_VERSION + 100;
}

extern "C" __attribute__((visibility("default"))) CVZAD_Object* CVZAD_CreateObject(const char*, CVZAD_Object*, CVZAD_Error*)
{
    __builtin_trap(); // never reached when the version is checked first
}
