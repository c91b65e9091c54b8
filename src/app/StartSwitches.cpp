#include "app/StartSwitches.h"

bool HandleStartSwitches(int, char**, int& exitCode)
{
    exitCode = 0;
    return true;
}
