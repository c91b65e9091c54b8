#pragma once
// Start-up and shutdown of the support library's process-wide objects. Call InitSupportUnits
// from main before any window exists, and FinalizeSupportUnits after the message loop has ended.
#include <cstdint>

// EventQueueBuffer (5000 records) and EventQueueThread, then SchedulerThread.
void InitSupportUnits();
// In reverse order: the scheduler, then the event queue; each worker is asked to terminate and
// awaited for at most WaitMs. The event-record pool stays in place for late callers.
void FinalizeSupportUnits(std::uint32_t WaitMs = 2000);
