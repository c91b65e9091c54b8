#include "platform/ComLifetime.h"

#include <QCoreApplication>

#include <atomic>
#include <mutex>

namespace platform {
namespace {
std::atomic<bool> g_startedByCom{false};
std::atomic<int> g_count{0};
std::mutex g_actionLock;
std::function<void()> g_action;
}

void SetStartedByCom(bool value) { g_startedByCom = value; }
bool StartedByCom() { return g_startedByCom; }

void ComObjectCreated() { ++g_count; }

void ComObjectReleased()
{
    int now = --g_count;
    if (now < 0) {
        g_count = 0;
        return;
    }
    if (now == 0 && g_startedByCom) {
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

} // namespace platform
