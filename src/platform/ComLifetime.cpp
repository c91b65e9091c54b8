/*
 * Keeps a process-wide count of the automation objects that clients hold, and decides when a copy
 * started by the bus should end. ComObjectCreated and ComObjectReleased move an atomic count. When
 * it falls to zero in a bus-started copy, the action set by SetLastReleaseAction runs, or the Qt
 * event loop exits if none is set. ExpectFirstObjectWithin and WatchSessionBus arm timers owned by
 * the application, so their callbacks run on the main thread; they end a copy no client asked for,
 * or one whose session bus is gone.
 */
#include "platform/ComLifetime.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QTimer>

#include <atomic>
#include <cstdlib>
#include <mutex>

namespace platform {
namespace {
std::atomic<bool> g_startedByCom{false};
std::atomic<int> g_count{0};
// Set by the first creation and never cleared, so the first-object timer counts an object that has
// already been released again.
std::atomic<bool> g_everCreated{false};
std::mutex g_actionLock;
std::function<void()> g_action;

// How often the bus connection is looked at. The bus library notices the loss on its own (the
// socket closes); this only decides how soon the program hears of it.
constexpr int kBusCheckMs = 250;
}

void SetStartedByCom(bool value) { g_startedByCom = value; }
bool StartedByCom() { return g_startedByCom; }

void ComObjectCreated()
{
    g_everCreated = true;
    ++g_count;
}

void ComObjectReleased()
{
    // A release with no matching creation goes below zero; it is clamped back to zero and ends
    // nothing (count 0, release gives -1, stored as 0).
    int now = --g_count;
    if (now < 0) {
        g_count = 0;
        return;
    }
    if (now == 0 && g_startedByCom) {
        // The action is copied under the lock and run outside it, so the action may itself call
        // SetLastReleaseAction without deadlocking.
        std::function<void()> action;
        {
            std::lock_guard lock(g_actionLock);
            action = g_action;
        }
        if (action)
            action();
        else if (QCoreApplication::instance())
            QCoreApplication::exit(0);
    }
}

int ComObjectCount() { return g_count; }
void ResetComObjectCount() { g_count = 0; }

void SetLastReleaseAction(std::function<void()> action)
{
    std::lock_guard lock(g_actionLock);
    g_action = std::move(action);
}

int MillisecondsFromEnvironment(const char* name, int fallback)
{
    const char* text = std::getenv(name);
    if (text && *text) {
        char* end = nullptr;
        long v = std::strtol(text, &end, 10);
        // Only a whole decimal text from 0 to 3600000 is taken: "1500" gives 1500, while "250ms",
        // "-5" or an empty value give the fallback.
        if (end && *end == '\0' && v >= 0 && v <= 3600000)
            return static_cast<int>(v);
    }
    return fallback;
}

int FirstObjectWaitMs()
{
    return MillisecondsFromEnvironment("ORDERSERVER_FIRST_OBJECT_WAIT_MS", kFirstObjectWaitMs);
}

void ExpectFirstObjectWithin(int waitMs, std::function<void()> onNone)
{
    if (!g_startedByCom || !QCoreApplication::instance())
        return;
    QTimer::singleShot(waitMs, QCoreApplication::instance(), [onNone = std::move(onNone)] {
        // An object given and released again has ended the copy already; one still held keeps it.
        if (!g_everCreated && onNone)
            onNone();
    });
}

void WatchSessionBus(std::function<void()> onLost)
{
    if (!QCoreApplication::instance() || !QDBusConnection::sessionBus().isConnected())
        return;
    // The timer is owned by the application; after the first failed check it stops and deletes
    // itself, so onLost runs only once.
    auto* timer = new QTimer(QCoreApplication::instance());
    timer->setInterval(kBusCheckMs);
    QObject::connect(timer, &QTimer::timeout, timer, [timer, onLost = std::move(onLost)] {
        if (QDBusConnection::sessionBus().isConnected())
            return;
        timer->stop();
        timer->deleteLater();
        if (onLost)
            onLost();
    });
    timer->start();
}

} // namespace platform
