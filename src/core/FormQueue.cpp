// How the controller schedules its own messages: through the event-queue thread, and the scheduler
// job for the history timer.
#include "core/CVOrderServerFormUnit.h"

#include "support/EventQueueThreadUnit.h"
#include "support/SchedulerThreadUnit.h"

void TCVOrderServerForm::QueuePost(std::uint32_t msg, platform::WPARAM wParam, int retryMode, int delayMs,
                                   bool unique)
{
    EventQueueThread->PostEvent(this, msg, wParam, 0, retryMode, delayMs, unique);
}

void TCVOrderServerForm::AddHistoryTimerJob()
{
    SchedulerThread->AddJob(WM_SRV_HISTORYTIMER, this, nullptr, 2500, true, 0);
}

void TCVOrderServerForm::StopBackgroundWork()
{
    Trace("SchedulerStopped");
    SchedulerThread->Stop();
    Trace("EventQueuePaused");
    EventQueueThread->Pause();
}
