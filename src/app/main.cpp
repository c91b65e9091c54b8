// The program block: unit start-up, the single-instance rule, the controller window, the message
// loop and the end of the program.
#include <QCoreApplication>
#include <QGuiApplication>
#include <QSystemTrayIcon>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>

#include <fcntl.h>
#include <unistd.h>

#include "app/ProgramTrace.h"
#include "app/SingleInstanceUnit.h"
#include "app/StartSwitches.h"
#include "app/TerminationSignals.h"
#include "app/TypeLibrary.h"
#include "core/CVOrderServerFormUnit.h"
#include "core/LogEcho.h"
#include "host/DataStreamUnit.h"
#include "host/ExtOrderServerUnit.h"
#include "marketdata/HistoryRequests.h"
#include "platform/Application.h"
#include "platform/ComLifetime.h"
#include "platform/DisplayPlatform.h"
#include "platform/Messages.h"
#include "support/HostConfigUnit.h"
#include "support/NTPFormUnit.h"
#include "support/SupportStartup.h"
#include "support/XPThemeSupportUnit.h"
#include "support/timetoolunit.h"

namespace {

// How long the end of the program waits for the host-feed threads to leave their host calls.
constexpr std::uint32_t kFeedEndWaitMs = 1000;
// How long the end of the program waits for the log's last lines to reach standard error.
constexpr int kLogEchoEndWaitMs = 1000;

// A standard stream the program was started without (`2>&-`) is opened on /dev/null: otherwise the
// next descriptor the program opens (the event loop's wake-up, the instance lock) takes its number
// and what is written to standard output or error lands in that.
void OpenClosedStandardStreams()
{
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF)
            continue;
        // The lowest free number, so this one: those below it are open by now.
        const int opened = ::open("/dev/null", O_RDWR);
        if (opened > fd) {
            ::dup2(opened, fd);
            ::close(opened);
        }
    }
}

// One line of the program's own for the terminal. Through the log's writer, as the traces: a
// standard error nobody reads holds up no thread, and the lines keep their order with the log's.
void Say(const std::string& text)
{
    EchoStandardErrorLine("CVOrderServerZAD: " + text);
}

// Ends the message loop at once: no close question, no saved settings.
void EndLoopWithoutClosing(const char* why)
{
    ProgramTrace(why);
    // A wait that pumps messages itself (the login wait) runs no event loop that exit() could
    // end; it watches this flag instead.
    platform::SetTerminating(true);
    QCoreApplication::exit(0);
}

// The session bus is gone: no host can reach the program again, nor the bus start it anew for
// this copy's objects. It ends as its kind normally ends, without a question: started by hand,
// as the confirmed close does (the settings are saved); started by the bus, as at its last
// release (nothing is saved).
void EndOnBusLost()
{
    ProgramTrace("ended-by-bus-lost");
    Say("the session bus connection was lost: the order server ends");
    if (!platform::StartedByCom() && CVOrderServerForm) {
        CVOrderServerForm->Closing = true;
        bool canClose = true;
        CVOrderServerForm->FormClose(canClose);
    }
    platform::SetTerminating(true);
    QCoreApplication::exit(0);
}

// Lets a test hold the program at a step of its end: with ORDERSERVER_TEST_HOLD=<step>:<file>
// the step, while <file> exists, creates <file>.held and waits until <file> is gone.
void HoldForTest(const char* step)
{
    const char* hold = std::getenv("ORDERSERVER_TEST_HOLD");
    const std::string prefix = std::string(step) + ":";
    if (!hold || std::string(hold).rfind(prefix, 0) != 0)
        return;
    const std::string file = std::string(hold).substr(prefix.size());
    if (::access(file.c_str(), F_OK) != 0)
        return;
    if (std::FILE* held = std::fopen((file + ".held").c_str(), "w"))
        std::fclose(held);
    while (::access(file.c_str(), F_OK) == 0)
        ::usleep(20000);
}

// Started by the bus, and no host asked for an object in time: the copy ends. The lock goes
// before the name: a copy the bus starts for a call that finds the name gone must find the lock
// free too, or it would only ask this ending copy to show itself and leave that call to nobody.
// A CreateInstance that reached this copy before its name went is served here after all.
void EndWithoutObjects(TSingleInstance& instance, const std::function<void()>& onShow, int waitMs)
{
    HoldForTest("end-decided");
    instance.Release();
    OrderServerClass->Withdraw([&instance, onShow, waitMs](bool asked) {
        if (asked) {
            // Only while no copy started meanwhile holds the lock: that one serves from now on.
            if (instance.Acquire() == TSingleInstance::TResult::First) {
                if (OrderServerClass->Resume()) {
                    instance.RecordHolder(static_cast<long>(QCoreApplication::applicationPid()),
                                          QCoreApplication::applicationFilePath().toStdString());
                    instance.Listen(onShow);
                    ProgramTrace("first-object-at-the-limit");
                    return;
                }
                instance.Release();
            } else {
                OrderServerClass->Refuse();
            }
        }
        Say("started by the bus, but no host asked for an object within " + std::to_string(waitMs) +
            " ms: the order server ends");
        EndLoopWithoutClosing("ended-without-objects");
    });
}

} // namespace

int main(int argc, char** argv)
{
    OpenClosedStandardStreams();
    // No display, however the program was started: Qt's offscreen platform instead of an abort.
    platform::ApplyDisplayPlatform(argc, argv);
    platform::Application app(argc, argv);
    // The window hides to the notification icon; only the controller's close ends the program.
    app.setQuitOnLastWindowClosed(false);

    // Single instance: the lock is taken first; a later copy asks the running one to come forward
    // and ends before anything else starts.
    TSingleInstance instance(RuntimeFolder(), InstanceLockName(QCoreApplication::applicationFilePath().toStdString()));
    switch (instance.Acquire()) {
    case TSingleInstance::TResult::Failed:
        Say(instance.ErrorText());
        StopLogEcho(kLogEchoEndWaitMs);
        return 1;
    case TSingleInstance::TResult::AnotherRunning: {
        const bool shown = instance.AskRunningCopyToShow(3000);
        ProgramTrace(shown ? "forwarded-to-running-copy" : "running-copy-not-reached");
        // Said on the terminal: the copy that runs may be hidden behind its icon or have no window.
        // Named, since the copy that holds the lock may be another checkout's of the same name.
        const std::string holder = instance.HolderText();
        const std::string which = holder.empty() ? std::string() : " (" + holder + ")";
        Say("already running" + which +
            (shown ? "; the running copy was asked to show its window" : ", but the running copy did not answer"));
        // A registration asked for was not written: the exit code says so.
        const bool registration = typelib::ParseStartSwitches(argc, argv) == typelib::StartMode::RegServer;
        if (registration)
            Say("another copy is running; the registration was not written");
        StopLogEcho(kLogEchoEndWaitMs);
        return registration ? 1 : 0;
    }
    case TSingleInstance::TResult::First:
        instance.RecordHolder(static_cast<long>(QCoreApplication::applicationPid()),
                              QCoreApplication::applicationFilePath().toStdString());
        break;
    }

    // Without a window the Log page cannot be seen: its lines go to standard error as well, from
    // the first (the settings are read while the controller is made).
    const bool windowless = QGuiApplication::platformName() == QLatin1String("offscreen");
    if (windowless)
        StartLogEcho();

    // Unit start-up: the host feed's job pool, inboxes and dispose thread, the event queue and the
    // scheduler, then the host configuration folder and the time zones found through it.
    InitHostFeedUnit();
    InitHistoryRequestUnit();
    InitSupportUnits();
    InitHostConfigDir();
    InitTimeZones(HostConfigDir);

    // The bus needs no per-thread initialisation. The theme support gives the popup menu its look.
    DisableWindowsGhosting();
    EnableThemeSupport(true, true);

    // Application initialisation: the automation switches (registration, start by the bus).
    int exitCode = 0;
    if (!HandleStartSwitches(argc, argv, exitCode)) {
        StopLogEcho(kLogEchoEndWaitMs);
        FinalizeSupportUnits();
        FinalizeHostFeedUnit(kFeedEndWaitMs);
        return exitCode;
    }

    // Ends without FormClose: the last automation object of a bus-started copy, termination
    // signals, and the desktop session ending.
    platform::SetLastReleaseAction([] { EndLoopWithoutClosing("ended-by-last-release"); });
    InstallTerminationSignals([] { EndLoopWithoutClosing("ended-by-signal"); });
    platform::WatchSessionBus(EndOnBusLost);
    QObject::connect(&app, &QGuiApplication::commitDataRequest, [](QSessionManager&) {
        EndLoopWithoutClosing("ended-by-session");
    });

    CVOrderServerForm = new TCVOrderServerForm;
    CVOrderServerForm->LifecycleTrace = [](const char* step) { ProgramTrace(step); };
    ProgramTrace("form-created");
    // The time zones were loaded before the log existed.
    for (const std::string& note : TakeTimeZoneNotes())
        AddLogLine(note);
    CreateNTPForm();
    SetNTPLogHook([](const std::string& line) { AddLogLine(line); });
    SetHostFeedLogHook([](const std::string& line) { AddLogLine(line); });
    ApplyThemeToForms();
    const std::function<void()> onShow = [] {
        ProgramTrace("show-requested");
        if (CVOrderServerForm)
            CVOrderServerForm->ShowFromTray();
    };
    // The automation class is served only once the controller is ready: a host's first call,
    // made as soon as the bus name appears, must not meet the calls that wait for it closed.
    CVOrderServerForm->OnReady = [&instance, onShow] {
        std::string serverError;
        if (StartOrderServerClass(&serverError)) {
            ProgramTrace("automation-served");
            // Started by the bus for a call that makes no object (an introspection, a call to an
            // object of a copy that has ended): no release would ever end it.
            const int waitMs = platform::FirstObjectWaitMs();
            platform::ExpectFirstObjectWithin(waitMs, [&instance, onShow, waitMs] {
                EndWithoutObjects(instance, onShow, waitMs);
            });
            return;
        }
        Say(serverError);
        AddLogLine("Automation server not available: " + serverError);
        // Started by the bus for a host it cannot serve: nothing could ever end it.
        if (platform::StartedByCom()) {
            ProgramTrace("automation-not-served");
            platform::SetTerminating(true);
            QCoreApplication::exit(1);
        }
    };
    instance.Listen(onShow);

    // Created minimised: only the notification icon shows, or the task-bar entry where the
    // desktop has no notification area.
    if (!QSystemTrayIcon::isSystemTrayAvailable())
        CVOrderServerForm->showMinimized();
    // Started by hand with no window to show (the login needs no page): without a word on the
    // terminal it would look as if nothing had started.
    if (!platform::StartedByCom()) {
        if (windowless)
            Say("started without a window; a host drives it over the session bus, and the Log page's lines "
                "follow here. Stop it with Ctrl+C or: kill " +
                std::to_string(QCoreApplication::applicationPid()));
        else if (TCVOrderServerForm::InitialLoginMessage(CVOrderServerForm->Settings) != WM_SRV_SHOWLOGIN)
            Say(QSystemTrayIcon::isSystemTrayAvailable()
                    ? "started; it runs as an icon in the notification area (double-click the icon for the window)"
                    : "started; this desktop has no notification area, so its window stays on the task bar, "
                      "minimised (without a window manager, which alone can minimise it, the window shows as it "
                      "is)");
    }

    int result = 0;
    try {
        ProgramTrace("loop-started");
        result = app.exec();
    } catch (...) {
        // Ends like a normal end.
    }
    ProgramTrace("loop-ended");
    // What the pools hold back at the end: every job and request that went out and came back.
    if (DataStreamBuffer)
        ProgramTrace(("feed-jobs-free " + std::to_string(DataStreamBuffer->FreeCount()) + "/" +
                      std::to_string(DataStreamBuffer->Capacity())).c_str());
    if (HistoryRequestBuffer)
        ProgramTrace(("history-requests-free " + std::to_string(HistoryRequestBuffer->FreeCount()) + "/" +
                      std::to_string(HistoryRequestBuffer->Capacity())).c_str());
    if (CVOrderServerForm)
        CVOrderServerForm->RemoveTrayIcon();
    // The lock before the name, as above, for every end: the rest of the end may take a while.
    instance.Release();
    StopOrderServerClass();
    HoldForTest("name-given-up");
    FinalizeSupportUnits();
    SetHostFeedLogHook(nullptr);
    // The host-feed threads call the host on bus connections of their own, and exit() takes the
    // bus library's globals down: none may still be inside a call then. Stopped, an idle thread
    // ends at once and one in a host call when the call is over; one still in a slow call after
    // the wait makes the program leave without running those destructors.
    const bool feedEnded = FinalizeHostFeedUnit(kFeedEndWaitMs);
    // A measuring thread may still run: it logs no more and stops at its next check.
    SetNTPLogHook(nullptr);
    FreeNTPForm();
    delete CVOrderServerForm;
    FreeTimeZones();
    if (!feedEnded)
        ProgramTrace("feed-thread-still-in-host-call");
    StopLogEcho(kLogEchoEndWaitMs);
    if (!feedEnded) {
        // Everything the program keeps was saved before the loop ended.
        std::fflush(nullptr);
        std::_Exit(result);
    }
    return result;
}
