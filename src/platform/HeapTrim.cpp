/*
 * Returns free heap pages to the system, either at once or on a timer that the application object
 * owns.
 */
#include "platform/HeapTrim.h"

#include <QCoreApplication>
#include <QTimer>

#include <malloc.h>

namespace platform {

void TrimHeap()
{
    ::malloc_trim(0);
}

void StartHeapTrimming(int periodMs)
{
    QCoreApplication* app = QCoreApplication::instance();
    // Without an application object, or with a period of zero or less, no timer starts.
    if (!app || periodMs <= 0)
        return;
    auto* timer = new QTimer(app);
    QObject::connect(timer, &QTimer::timeout, [] { TrimHeap(); });
    timer->start(periodMs);
}

} // namespace platform
