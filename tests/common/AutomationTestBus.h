#pragma once
// A private session bus for tests that run the real program: its own dbus-daemon with its own
// XDG_DATA_HOME (so activation files written there are found) and XDG_RUNTIME_DIR, and helpers
// to start the program on it, call it and wait for conditions.
#include <QDBusConnection>
#include <QDBusMessage>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTemporaryDir>

#include <functional>
#include <memory>

class AutomationTestBus {
public:
    // The display everything on this bus gets (the daemon's environment, so also the programs it
    // activates): Qt's offscreen platform, or no display variables at all (DISPLAY, WAYLAND_DISPLAY
    // and QT_QPA_PLATFORM unset; `display`, when given, becomes DISPLAY) so the program has to choose.
    enum class DisplayMode { Offscreen, ProgramChooses };
    explicit AutomationTestBus(DisplayMode mode = DisplayMode::Offscreen, const QString& display = {});
    ~AutomationTestBus();

    bool Ok() const { return connected_; }
    const QString& Address() const { return address_; }
    QString DataHome() const { return dir_.path() + QStringLiteral("/data"); }
    QString Home() const { return dir_.path() + QStringLiteral("/home"); }
    // The environment a program on this bus runs with (offscreen, traced, private folders).
    QProcessEnvironment Environment() const;

    // A new client connection (a separate peer on the bus), or the default one.
    QDBusConnection Client(const QString& name = QStringLiteral("automation-test-client"));
    void DropClient(const QString& name);

    // Starts build/bin/CVOrderServerZAD (or the program file given) with the arguments; the
    // caller owns the process.
    std::unique_ptr<QProcess> StartProgram(const QStringList& args, const QProcessEnvironment& extra = {},
                                           const QString& programFile = {});
    // A copy of the program in a folder of its own (its settings file lands beside it).
    QString CopyProgram();
    // Runs build/bin/<program> to its end and returns its exit code (-1 when it did not end).
    int RunToEnd(const QString& program, const QStringList& args, QByteArray* output = nullptr, int timeoutMs = 60000);

    // Ends the dbus-daemon at once (SIGKILL), as a session bus that goes away under its clients.
    void KillDaemon();

    // Whether the bus name has an owner now.
    bool NameOwned(const QString& name);
    // A call that keeps the event loop running while it waits. Its time-out and every WaitFor
    // limit stretch by the suite's wait scale (common/TestWaits.h).
    QDBusMessage Call(QDBusConnection bus, const QDBusMessage& message, int timeoutMs = 30000);

    static bool WaitFor(const std::function<bool()>& condition, int timeoutMs = 30000);
    // The same for work that shows its progress (records taken, symbols answered): gives up only
    // once progress() has not changed for stillMs (common/TestWaits.h, WaitWhileMoving).
    static bool WaitWhileMoving(const std::function<bool()>& condition, const std::function<long long()>& progress,
                                int stillMs = 30000);
    static QString ProgramDir();

private:
    QTemporaryDir dir_;
    DisplayMode mode_;
    QString display_;
    QProcess daemon_;
    QString address_;
    bool connected_ = false;
};
