#include "platform/Application.h"

#include "platform/Messages.h"

namespace platform {

Application::Application(int& argc, char** argv) : QApplication(argc, argv)
{
    SetTerminating(false);
    QObject::connect(this, &QCoreApplication::aboutToQuit, [] { SetTerminating(true); });
    // Make sure message delivery lives on this thread before any worker posts.
    InitMessageDelivery();
}

Application::~Application()
{
    SetTerminating(true);
}

bool Application::notify(QObject* receiver, QEvent* event)
{
    try {
        return QApplication::notify(receiver, event);
    } catch (...) {
        HandleException(std::current_exception());
        return false;
    }
}

} // namespace platform
