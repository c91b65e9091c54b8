#pragma once
// Window messages on top of Qt's event loop: a registry of window handles, PostMessage with
// the failure codes callers rely on, pumps for the main thread, a monotonic tick and the
// process-wide "terminating" flag.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <atomic>
#include <functional>

namespace platform {

using HWND = std::uintptr_t;
using WPARAM = std::uintptr_t;
using LPARAM = std::intptr_t;
using UINT = std::uint32_t;
using DWORD = std::uint32_t;

constexpr DWORD ERROR_SUCCESS = 0;
constexpr DWORD ERROR_INVALID_WINDOW_HANDLE = 1400;
constexpr DWORD ERROR_NOT_ENOUGH_QUOTA = 1816;
// Messages a window may have waiting before PostMessage refuses more.
constexpr std::size_t kPostQuota = 10000;

struct Message {
    UINT Msg = 0;
    WPARAM WParam = 0;
    LPARAM LParam = 0;
    std::intptr_t Result = 0;
};

// Anything that owns a window handle and handles messages for it. Messages are delivered on
// the main thread; destroy a target on the main thread.
class WindowTarget {
public:
    WindowTarget() = default;
    virtual ~WindowTarget();
    WindowTarget(const WindowTarget&) = delete;
    WindowTarget& operator=(const WindowTarget&) = delete;

    // Creates the handle on first use.
    HWND Handle();
    bool HandleAllocated() const { return handle_.load() != 0; }
    // Unregisters the handle: messages still queued for it are dropped, later posts fail with 1400.
    void DestroyHandle();

    virtual void WndProc(Message& message) = 0;

private:
    std::atomic<HWND> handle_{0};
};

// Binds message delivery to the calling (main) thread; the application object calls it.
void InitMessageDelivery();

// The handle of a live target, 0 when it has none or is gone. Thread-safe, and it never touches
// the target itself, so a worker may ask about a target that the main thread has destroyed.
HWND HandleOf(const WindowTarget* target);

// Thread-safe. Returns false and sets the calling thread's last error on failure.
bool PostMessage(HWND window, UINT msg, WPARAM wParam, LPARAM lParam);
// Calls the window procedure at once (main thread only). Returns its result, 0 for an unknown handle.
std::intptr_t SendMessage(HWND window, UINT msg, WPARAM wParam, LPARAM lParam);
DWORD GetLastError();
void SetLastError(DWORD error);
bool IsWindow(HWND window);

// Messages posted to the window and not yet delivered.
std::size_t PendingMessages(HWND window);
// Whether anything waits for the main thread: a posted message, or (asked on the main thread)
// another event of its loop such as a bus call or input.
bool MessagesWaiting();
// One pump step: handle one posted message (the oldest), or the loop's other waiting events (they
// get a turn after each posted message); when nothing waits, block until something arrives and
// handle that.
void PumpOne();
// Handle everything that is waiting without blocking.
void PumpAll();

// Milliseconds from a monotonic clock; never wraps.
std::uint64_t GetTickCount64();

// The process-wide "application is terminating" flag that every worker loop tests.
bool Terminating();
void SetTerminating(bool value);

// The application's exception handler: every exception a message handler lets out ends here,
// never in the event loop. Without a handler it is written to stderr.
using ExceptionHandler = std::function<void(std::exception_ptr)>;
void SetExceptionHandler(ExceptionHandler handler);
void HandleException(std::exception_ptr error);
// The message text of an exception_ptr ("" for a non-std exception).
const char* ExceptionMessage(std::exception_ptr error);

// Test hook: replaces PostMessage's target side (nullptr restores the real one).
using PostHook = std::function<bool(HWND, UINT, WPARAM, LPARAM)>;
void SetPostHook(PostHook hook);

} // namespace platform
