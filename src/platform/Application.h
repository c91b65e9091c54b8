#pragma once
// The application object: a QApplication whose event delivery routes every escaping exception
// to the application's exception handler, and that sets the terminating flag when it quits.
#include <QApplication>

namespace platform {

class Application : public QApplication {
public:
    Application(int& argc, char** argv);
    ~Application() override;
    bool notify(QObject* receiver, QEvent* event) override;
};

} // namespace platform
