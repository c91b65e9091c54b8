#pragma once
// Serving this process's event loop while a benchmark waits: blocked until something arrives,
// never sleeping between passes (a sleep would hold back whatever the process serves, the host's
// calls among them, and throttle both sides of a comparison).
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>

#include <functional>

namespace benchloop {

// Until done() or timeoutMs have passed; a timer wakes the loop every 20 ms at the latest, for
// conditions that change on other threads and for the time.
inline bool ServeUntil(const std::function<bool()>& done, int timeoutMs)
{
    QTimer wake;
    wake.start(20);
    QElapsedTimer t;
    t.start();
    while (!done() && t.elapsed() < timeoutMs)
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
    return done();
}

inline void Serve(int ms)
{
    ServeUntil([] { return false; }, ms);
}

} // namespace benchloop
