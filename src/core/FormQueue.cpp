// How the controller schedules its own messages: through the event-queue thread, and the scheduler
// job for the history timer.
#include "core/CVOrderServerFormUnit.h"

#if __has_include("support/EventQueueThreadUnit.h")
#include "support/EventQueueThreadUnit.h"
#include "support/SchedulerThreadUnit.h"

void TCVOrderServerForm::QueuePost(std::uint32_t msg, platform::WPARAM wParam, int retryMode, int delayMs)
{
    EventQueueThread->PostEvent(this, msg, wParam, 0, retryMode, delayMs, false);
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

#else
// Until the worker threads are available: delayed posts from the main thread's timers.
#include <QCoreApplication>
#include <QTimer>

namespace {
bool g_paused = false;
}

void TCVOrderServerForm::QueuePost(std::uint32_t msg, platform::WPARAM wParam, int, int delayMs)
{
    platform::HWND window = Handle();
    QTimer::singleShot(delayMs, QCoreApplication::instance(), [window, msg, wParam] {
        if (!g_paused)
            platform::PostMessage(window, msg, wParam, 0);
    });
}

void TCVOrderServerForm::AddHistoryTimerJob() {}

void TCVOrderServerForm::StopBackgroundWork()
{
    Trace("SchedulerStopped");
    Trace("EventQueuePaused");
    g_paused = true;
}
#endif
