#include "platform/Messages.h"

#include <QAbstractEventDispatcher>
#include <QCoreApplication>
#include <QEvent>
#include <QObject>
#include <QThread>

#include <dlfcn.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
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
// Posted messages wait in one queue of their own, in posting order, so that a pump step can take
// exactly one. One wake event in Qt's queue stands for the queue while it is not empty; each wake
// handles one message and posts the next wake behind whatever else arrived meanwhile.
struct Queued {
    std::shared_ptr<Entry> entry;
    UINT msg;
    WPARAM wParam;
    LPARAM lParam;
};
std::mutex g_queueLock;
std::condition_variable g_posted; // signalled under g_queueLock when a message is queued
std::deque<Queued> g_queue;
bool g_wakePending = false;
std::atomic<std::size_t> g_waiting{0};
std::atomic<bool> g_terminating{false};
thread_local DWORD t_lastError = 0;

std::mutex g_handlerLock;
ExceptionHandler g_handler;
std::mutex g_hookLock;
PostHook g_hook;

const QEvent::Type kWakeEvent = static_cast<QEvent::Type>(QEvent::registerEventType());

void PostWakeLocked();
bool DeliverOne(bool fromWake);

// Lives on the main thread and hands one posted message to its window procedure per wake.
class Dispatcher : public QObject {
public:
    void customEvent(QEvent* event) override
    {
        if (event->type() == kWakeEvent)
            DeliverOne(true);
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

// Takes the oldest waiting message and hands it to its window procedure; false when none waits.
// A wake event keeps standing for the queue while messages remain.
bool DeliverOne(bool fromWake)
{
    Queued m;
    {
        std::lock_guard lock(g_queueLock);
        if (fromWake)
            g_wakePending = false;
        if (g_queue.empty())
            return false;
        m = std::move(g_queue.front());
        g_queue.pop_front();
        g_waiting.fetch_sub(1);
        if (!g_queue.empty())
            PostWakeLocked();
        else if (g_wakePending) {
            // Nothing left for the wake that is still queued to stand for.
            QCoreApplication::removePostedEvents(dispatcher(), kWakeEvent);
            g_wakePending = false;
        }
    }
    m.entry->pending.fetch_sub(1);
    WindowTarget* target;
    {
        std::lock_guard lock(g_registryLock);
        target = m.entry->target;
    }
    if (!target)
        return true;
    Message message{m.msg, m.wParam, m.lParam, 0};
    try {
        target->WndProc(message);
    } catch (...) {
        HandleException(std::current_exception());
    }
    return true;
}

void PostWakeLocked()
{
    if (g_wakePending)
        return;
    g_wakePending = true;
    QCoreApplication::postEvent(dispatcher(), new QEvent(kWakeEvent));
}

// Whether the application's event loop has anything waiting besides posted messages: bus calls,
// input, due timers. Qt keeps its own queue private, but on its default dispatcher it is a GLib
// main context, which can be asked without dispatching anything.
bool LoopEventsWaiting()
{
    using PendingFn = int (*)(void*);
    static PendingFn pending = nullptr;
    static bool resolved = false;
    QCoreApplication* app = QCoreApplication::instance();
    if (!app || QThread::currentThread() != app->thread())
        return false;
    if (!resolved) {
        resolved = true;
        QAbstractEventDispatcher* loop = QAbstractEventDispatcher::instance(app->thread());
        if (loop && loop->inherits("QEventDispatcherGlib"))
            pending = reinterpret_cast<PendingFn>(::dlsym(RTLD_DEFAULT, "g_main_context_pending"));
    }
    return pending && pending(nullptr) != 0;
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
    dispatcher();
    {
        std::lock_guard lock(g_queueLock);
        g_queue.push_back({std::move(entry), msg, wParam, lParam});
        g_waiting.fetch_add(1);
        PostWakeLocked();
        g_posted.notify_all();
    }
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
    return g_waiting.load() > 0 || LoopEventsWaiting();
}

void PumpOne()
{
    dispatcher();
    // After a posted message the loop's other events get a turn, so that a steady stream of
    // posted messages cannot hold back bus calls and input. Main thread only.
    static bool othersTurn = false;
    if (!othersTurn && DeliverOne(false)) {
        othersTurn = true;
        return;
    }
    othersTurn = false;
    // Something else waits: handle it without blocking, so that a step never waits once the
    // loop has something to do.
    if (LoopEventsWaiting()) {
        QCoreApplication::processEvents(QEventLoop::AllEvents);
        return;
    }
    if (DeliverOne(false))
        return;
    // Nothing waits: wait for the next posted message or loop event. Qt's own blocking wait is not
    // used, because inside the delivery of another posted message (the login wait runs inside a
    // message handler) GLib does not re-enter the dispatching source, so a message posted by
    // another thread would not end it. A step with nothing at all ends after a second, so a wait
    // whose limit has passed is never held for good by a silent peer.
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    while (std::chrono::steady_clock::now() < giveUp && !g_terminating.load()) {
        {
            std::unique_lock lock(g_queueLock);
            g_posted.wait_for(lock, std::chrono::milliseconds(10), [] { return !g_queue.empty(); });
        }
        if (DeliverOne(false))
            return;
        if (LoopEventsWaiting()) {
            QCoreApplication::processEvents(QEventLoop::AllEvents);
            return;
        }
    }
    QCoreApplication::processEvents(QEventLoop::AllEvents);
}

void PumpAll()
{
    dispatcher();
    // The messages waiting now, then whatever else the loop holds.
    for (std::size_t n = g_waiting.load(); n > 0 && DeliverOne(false); --n) {
    }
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
