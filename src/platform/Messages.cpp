#include "platform/Messages.h"

#include <QCoreApplication>
#include <QEvent>
#include <QObject>
#include <QThread>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
#include <unordered_map>

namespace platform {
namespace {

struct Entry {
    WindowTarget* target = nullptr;
    std::atomic<std::size_t> pending{0};
};

std::mutex g_registryLock;
std::unordered_map<HWND, std::shared_ptr<Entry>> g_registry;
std::unordered_map<const WindowTarget*, HWND> g_handles;
HWND g_nextHandle = 0x1000;
std::atomic<std::size_t> g_waiting{0};
std::atomic<std::size_t> g_delivered{0}; // messages taken off the queue, for PumpOne
std::atomic<bool> g_terminating{false};
thread_local DWORD t_lastError = 0;

std::mutex g_handlerLock;
ExceptionHandler g_handler;
std::mutex g_hookLock;
PostHook g_hook;

const QEvent::Type kMessageEvent = static_cast<QEvent::Type>(QEvent::registerEventType());

class MessageEvent : public QEvent {
public:
    MessageEvent(HWND w, std::shared_ptr<Entry> e, UINT m, WPARAM wp, LPARAM lp)
        : QEvent(kMessageEvent), window(w), entry(std::move(e)), msg(m), wParam(wp), lParam(lp) {}
    HWND window;
    std::shared_ptr<Entry> entry;
    UINT msg;
    WPARAM wParam;
    LPARAM lParam;
};

// Lives on the main thread and hands each posted message to its window procedure.
class Dispatcher : public QObject {
public:
    void customEvent(QEvent* event) override
    {
        if (event->type() != kMessageEvent)
            return;
        auto* m = static_cast<MessageEvent*>(event);
        m->entry->pending.fetch_sub(1);
        g_waiting.fetch_sub(1);
        g_delivered.fetch_add(1);
        WindowTarget* target;
        {
            std::lock_guard lock(g_registryLock);
            target = m->entry->target;
        }
        if (!target)
            return;
        Message message{m->msg, m->wParam, m->lParam, 0};
        try {
            target->WndProc(message);
        } catch (...) {
            HandleException(std::current_exception());
        }
    }
};

Dispatcher* dispatcher()
{
    // Created once, on the application's thread, the first time anyone posts.
    static Dispatcher* d = [] {
        auto* obj = new Dispatcher;
        if (QCoreApplication::instance())
            obj->moveToThread(QCoreApplication::instance()->thread());
        return obj;
    }();
    return d;
}

} // namespace

WindowTarget::~WindowTarget()
{
    DestroyHandle();
}

HWND WindowTarget::Handle()
{
    std::lock_guard lock(g_registryLock);
    if (handle_.load() == 0) {
        auto entry = std::make_shared<Entry>();
        entry->target = this;
        HWND h = g_nextHandle++;
        g_registry.emplace(h, std::move(entry));
        g_handles[this] = h;
        handle_.store(h);
    }
    return handle_.load();
}

void WindowTarget::DestroyHandle()
{
    std::lock_guard lock(g_registryLock);
    HWND h = handle_.load();
    if (h == 0)
        return;
    auto it = g_registry.find(h);
    if (it != g_registry.end()) {
        it->second->target = nullptr;
        g_registry.erase(it);
    }
    g_handles.erase(this);
    handle_.store(0);
}

HWND HandleOf(const WindowTarget* target)
{
    std::lock_guard lock(g_registryLock);
    auto it = g_handles.find(target);
    return it == g_handles.end() ? 0 : it->second;
}

void InitMessageDelivery()
{
    dispatcher();
}

bool PostMessage(HWND window, UINT msg, WPARAM wParam, LPARAM lParam)
{
    {
        std::lock_guard lock(g_hookLock);
        if (g_hook)
            return g_hook(window, msg, wParam, lParam);
    }
    std::shared_ptr<Entry> entry;
    {
        std::lock_guard lock(g_registryLock);
        auto it = g_registry.find(window);
        if (it != g_registry.end())
            entry = it->second;
    }
    if (!entry || !QCoreApplication::instance()) {
        t_lastError = ERROR_INVALID_WINDOW_HANDLE;
        return false;
    }
    // Reserve a slot first so that racing posters cannot overshoot the quota.
    if (entry->pending.fetch_add(1) >= kPostQuota) {
        entry->pending.fetch_sub(1);
        t_lastError = ERROR_NOT_ENOUGH_QUOTA;
        return false;
    }
    g_waiting.fetch_add(1);
    QCoreApplication::postEvent(dispatcher(), new MessageEvent(window, entry, msg, wParam, lParam));
    t_lastError = ERROR_SUCCESS;
    return true;
}

std::intptr_t SendMessage(HWND window, UINT msg, WPARAM wParam, LPARAM lParam)
{
    WindowTarget* target = nullptr;
    {
        std::lock_guard lock(g_registryLock);
        auto it = g_registry.find(window);
        if (it != g_registry.end())
            target = it->second->target;
    }
    if (!target)
        return 0;
    Message message{msg, wParam, lParam, 0};
    target->WndProc(message);
    return message.Result;
}

DWORD GetLastError() { return t_lastError; }
void SetLastError(DWORD error) { t_lastError = error; }

bool IsWindow(HWND window)
{
    std::lock_guard lock(g_registryLock);
    return g_registry.count(window) != 0;
}

std::size_t PendingMessages(HWND window)
{
    std::lock_guard lock(g_registryLock);
    auto it = g_registry.find(window);
    return it == g_registry.end() ? 0 : it->second->pending.load();
}

bool MessagesWaiting()
{
    return g_waiting.load() > 0;
}

void PumpOne()
{
    dispatcher();
    if (g_waiting.load() > 0) {
        const std::size_t before = g_delivered.load();
        QCoreApplication::processEvents(QEventLoop::AllEvents);
        // Inside a message handler the event loop does not run its source of posted events
        // again: deliver the waiting messages directly, or a nested wait would block forever.
        if (g_delivered.load() == before && g_waiting.load() > 0)
            QCoreApplication::sendPostedEvents(dispatcher(), kMessageEvent);
        return;
    }
    QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
}

void PumpAll()
{
    dispatcher();
    QCoreApplication::processEvents(QEventLoop::AllEvents);
    QCoreApplication::sendPostedEvents();
}

std::uint64_t GetTickCount64()
{
    using namespace std::chrono;
    return static_cast<std::uint64_t>(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

bool Terminating() { return g_terminating.load(); }
void SetTerminating(bool value) { g_terminating.store(value); }

void SetExceptionHandler(ExceptionHandler handler)
{
    std::lock_guard lock(g_handlerLock);
    g_handler = std::move(handler);
}

void HandleException(std::exception_ptr error)
{
    ExceptionHandler handler;
    {
        std::lock_guard lock(g_handlerLock);
        handler = g_handler;
    }
    try {
        if (handler) {
            handler(error);
            return;
        }
        std::fprintf(stderr, "Unhandled exception: %s\n", ExceptionMessage(error));
    } catch (...) {
        // The handler itself failed: nothing more can be done without risking the loop.
    }
}

const char* ExceptionMessage(std::exception_ptr error)
{
    if (!error)
        return "";
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        thread_local std::string text;
        text = e.what();
        return text.c_str();
    } catch (...) {
    }
    return "";
}

void SetPostHook(PostHook hook)
{
    std::lock_guard lock(g_hookLock);
    g_hook = std::move(hook);
}

} // namespace platform
