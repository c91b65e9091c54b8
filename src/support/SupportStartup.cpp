/*
 * Starts the event queue and then the scheduler, and stops them in reverse order.
 */
#include "support/SupportStartup.h"

#include "support/EventQueueThreadUnit.h"
#include "support/SchedulerThreadUnit.h"

void InitSupportUnits()
{
    StartEventQueue();
    StartScheduler();
}

void FinalizeSupportUnits(std::uint32_t WaitMs)
{
    StopScheduler(WaitMs);
    StopEventQueue(WaitMs);
}
