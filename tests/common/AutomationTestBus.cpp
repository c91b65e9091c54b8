/*
 * Runs a private D-Bus session bus for each instance and starts the programs under test against
 * it. The constructor creates a temporary directory tree, starts dbus-daemon with an environment
 * pointing XDG directories and HOME into that tree, reads the bus address the daemon prints, and
 * opens a client connection. Environment() is the one source of environment for the daemon, for
 * StartProgram and for RunToEnd, so every child shares the bus and the directories. Every wait
 * here keeps serving this process's Qt events while it polls, under a timeout passed through
 * ScaledMs. The destructor drops the client connection and then stops the daemon.
 */
#include "common/AutomationTestBus.h"

#include <QCoreApplication>
#include <QDBusPendingCall>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>

#include <ctime>

#include "common/TestWaits.h"

AutomationTestBus::AutomationTestBus(DisplayMode mode, const QString& display) : mode_(mode), display_(display)
{
    QDir().mkpath(DataHome());
    QDir().mkpath(Home());
    QDir().mkpath(dir_.path() + QStringLiteral("/run"));
    // The runtime directory is made owner-only, since the XDG base directory rules require that
    // for XDG_RUNTIME_DIR.
    QFile::setPermissions(dir_.path() + QStringLiteral("/run"), QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    // address_ is still empty at this point, so the daemon's environment carries no bus address.
    // Programs started later are given one.
    daemon_.setProcessEnvironment(Environment());
    daemon_.setProgram(QStringLiteral("dbus-daemon"));
    // --nofork keeps the daemon as this QProcess's child, so it can be stopped, and
    // --print-address=1 writes the bus address to stdout.
    daemon_.setArguments({QStringLiteral("--session"), QStringLiteral("--nofork"), QStringLiteral("--print-address=1")});
    daemon_.setProcessChannelMode(QProcess::SeparateChannels);
    daemon_.start();
    if (!daemon_.waitForStarted(10000))
        return;
    QElapsedTimer t;
    t.start();
    // Polls in 200 ms steps for up to 20 s until the whole address line is readable.
    while (!daemon_.canReadLine() && t.elapsed() < 20000)
        daemon_.waitForReadyRead(200);
    address_ = QString::fromUtf8(daemon_.readLine()).trimmed();
    // An empty address leaves the constructor early, before connected_ is set.
    if (address_.isEmpty())
        return;
    connected_ = Client().isConnected();
}

AutomationTestBus::~AutomationTestBus()
{
    // The client connection is dropped before the bus goes away. The daemon gets 5 s to exit after
    // terminate before it is killed.
    DropClient(QStringLiteral("automation-test-client"));
    daemon_.terminate();
    if (!daemon_.waitForFinished(5000))
        daemon_.kill();
    daemon_.waitForFinished(5000);
}

void AutomationTestBus::KillDaemon()
{
    // This simulates losing the bus. connected_ is set to false.
    daemon_.kill();
    daemon_.waitForFinished(5000);
    connected_ = false;
}

QProcessEnvironment AutomationTestBus::Environment() const
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("XDG_DATA_HOME"), DataHome());
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), dir_.path() + QStringLiteral("/run"));
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), Home() + QStringLiteral("/.config"));
    env.insert(QStringLiteral("HOME"), Home());
    // Offscreen runs force Qt's offscreen platform. Otherwise all inherited display variables are
    // removed, so only display_ is used, and only when it is set.
    if (mode_ == DisplayMode::Offscreen) {
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    } else {
        for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"})
            env.remove(QString::fromLatin1(name));
        if (!display_.isEmpty())
            env.insert(QStringLiteral("DISPLAY"), display_);
    }
    env.insert(QStringLiteral("CVORDERSERVER_TRACE"), QStringLiteral("1"));
    env.insert(QStringLiteral("ORDERSERVER_RELEASE_DELAY_MS"), QStringLiteral("0"));
    if (!address_.isEmpty())
        env.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), address_);
    return env;
}

QDBusConnection AutomationTestBus::Client(const QString& name)
{
    // Qt returns an existing connection when one with this name is already open, so repeated calls
    // share it.
    return QDBusConnection::connectToBus(address_, name);
}

void AutomationTestBus::DropClient(const QString& name)
{
    QDBusConnection::disconnectFromBus(name);
}

QString AutomationTestBus::ProgramDir()
{
    QString dir = qEnvironmentVariable("PROGRAM_DIR");
    // PROGRAM_DIR overrides the default ../bin beside the test executable.
    return dir.isEmpty() ? QCoreApplication::applicationDirPath() + QStringLiteral("/../bin") : dir;
}

QString AutomationTestBus::CopyProgram()
{
    const QString folder = dir_.path() + QStringLiteral("/program");
    QDir().mkpath(folder);
    const QString file = folder + QStringLiteral("/CVOrderServerZAD");
    // QFile::copy does not overwrite, so a second call keeps the first copy. The path is returned
    // whatever the copy's result.
    QFile::copy(ProgramDir() + QStringLiteral("/CVOrderServerZAD"), file);
    return file;
}

std::unique_ptr<QProcess> AutomationTestBus::StartProgram(const QStringList& args, const QProcessEnvironment& extra,
                                                          const QString& programFile)
{
    auto p = std::make_unique<QProcess>();
    QProcessEnvironment env = Environment();
    // Keys in extra replace those of the base environment.
    for (const QString& key : extra.keys())
        env.insert(key, extra.value(key));
    p->setProcessEnvironment(env);
    p->setProcessChannelMode(QProcess::MergedChannels);
    p->start(programFile.isEmpty() ? ProgramDir() + QStringLiteral("/CVOrderServerZAD") : programFile, args);
    p->waitForStarted(10000);
    return p;
}

int AutomationTestBus::RunToEnd(const QString& program, const QStringList& args, QByteArray* output, int timeoutMs)
{
    QProcess p;
    p.setProcessEnvironment(Environment());
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.start(ProgramDir() + QLatin1Char('/') + program, args);
    if (!p.waitForStarted(10000))
        return -1;
    // Keep serving this process's own events while the program runs.
    WaitFor([&] { return p.state() == QProcess::NotRunning; }, timeoutMs);
    // A program still running at the timeout is killed. Timeouts, failed starts and crashes all
    // return -1.
    if (p.state() != QProcess::NotRunning) {
        p.kill();
        p.waitForFinished(5000);
        return -1;
    }
    if (output)
        *output = p.readAll();
    return p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
}

bool AutomationTestBus::NameOwned(const QString& name)
{
    QDBusMessage m = QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.DBus"), QStringLiteral("/org/freedesktop/DBus"),
                                                    QStringLiteral("org.freedesktop.DBus"), QStringLiteral("NameHasOwner"));
    m << name;
    QDBusMessage r = Call(Client(), m, 10000);
    // Both an error reply and an unowned name give false.
    return r.type() == QDBusMessage::ReplyMessage && r.arguments().value(0).toBool();
}

QDBusMessage AutomationTestBus::Call(QDBusConnection bus, const QDBusMessage& message, int timeoutMs)
{
    QDBusPendingCall call = bus.asyncCall(message, ScaledMs(timeoutMs));
    // The wait allows 5000 ms more than the call's own timeout, so the bus normally ends a slow
    // call itself and reply() carries its error.
    WaitFor([&] { return call.isFinished(); }, timeoutMs + 5000);
    return call.reply();
}

namespace {

// One turn of a wait: this process's events, then a short sleep unless the condition now holds.
void ServeEvents(const std::function<bool()>& condition)
{
    // Serves events for up to 20 ms, then delivers any posted events.
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    QCoreApplication::sendPostedEvents();
    // The 10 ms sleep is skipped when the condition already holds, so success is not delayed.
    if (!condition()) {
        struct timespec ts{0, 10 * 1000 * 1000};
        nanosleep(&ts, nullptr);
    }
}

} // namespace

bool AutomationTestBus::WaitFor(const std::function<bool()>& condition, int timeoutMs)
{
    // The timeout goes through ScaledMs before it is compared with the elapsed time.
    const int limitMs = ScaledMs(timeoutMs);
    QElapsedTimer t;
    t.start();
    while (!condition()) {
        if (t.elapsed() > limitMs)
            return false;
        ServeEvents(condition);
    }
    return true;
}

bool AutomationTestBus::WaitWhileMoving(const std::function<bool()>& condition,
                                        const std::function<long long()>& progress, int stillMs)
{
    // Delegates to the shared WaitWhileMoving, with ServeEvents as the step run between checks.
    return ::WaitWhileMoving(condition, progress, std::chrono::milliseconds(stillMs),
                             [&] { ServeEvents(condition); });
}
