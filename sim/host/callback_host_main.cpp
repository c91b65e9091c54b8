// cvdataserver-sim: the simulated host's callback service.
//   cvdataserver-sim [--record FILE] [--quiet]   serve "Corvalent.CVDataServerCallback" until ended
//   cvdataserver-sim --register | --unregister   write or remove its bus activation file
// The control object (/Control, Corvalent.SimHostControl) answers Records, Count, Clear,
// FailWith(method, message) and DelayBy(method, ms); e.g.
//   gdbus call --session -d Corvalent.CVDataServerCallback -o /Control -m Corvalent.SimHostControl.Records
#include "CallbackHost.h"
#include "platform/ComLifetime.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QSocketNotifier>
#include <QStandardPaths>

#include <csignal>
#include <cstdio>
#include <sys/socket.h>
#include <unistd.h>

namespace {

int g_signalPipe[2] = {-1, -1};

void OnSignal(int)
{
    const char c = 1;
    [[maybe_unused]] auto n = ::write(g_signalPipe[1], &c, 1);
}

QString ServiceFile()
{
    QString base = qEnvironmentVariable("XDG_DATA_HOME");
    if (base.isEmpty())
        base = QDir::homePath() + QStringLiteral("/.local/share");
    return base + QStringLiteral("/dbus-1/services/") + QLatin1String(simhost::kServiceName) +
           QStringLiteral(".service");
}

int Register(const QString& program, const QString& record)
{
    const QString path = ServiceFile();
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate | QIODevice::Text)) {
        std::fprintf(stderr, "cannot write %s\n", qPrintable(path));
        return 1;
    }
    QString exec = program;
    if (!record.isEmpty())
        exec += QStringLiteral(" --record ") + record;
    f.write(QStringLiteral("[D-BUS Service]\nName=%1\nExec=%2\n")
                .arg(QLatin1String(simhost::kServiceName), exec)
                .toUtf8());
    std::printf("%s\n", qPrintable(path));
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("Simulated host callback service"));
    parser.addHelpOption();
    QCommandLineOption record(QStringLiteral("record"), QStringLiteral("Append every news call to FILE."),
                              QStringLiteral("FILE"));
    QCommandLineOption quiet(QStringLiteral("quiet"), QStringLiteral("Do not echo news calls to stdout."));
    QCommandLineOption reg(QStringLiteral("register"), QStringLiteral("Write the bus activation file."));
    QCommandLineOption unreg(QStringLiteral("unregister"), QStringLiteral("Remove the bus activation file."));
    parser.addOptions({record, quiet, reg, unreg});
    parser.process(app);

    if (parser.isSet(reg))
        return Register(QCoreApplication::applicationFilePath(),
                        parser.isSet(record) ? QFileInfo(parser.value(record)).absoluteFilePath() : QString());
    if (parser.isSet(unreg)) {
        QFile::remove(ServiceFile());
        return 0;
    }

    simhost::CallbackHost host(QDBusConnection::sessionBus());
    host.SetEcho(!parser.isSet(quiet));
    if (parser.isSet(record) && !host.RecordTo(parser.value(record))) {
        std::fprintf(stderr, "cannot open %s\n", qPrintable(parser.value(record)));
        return 1;
    }
    // A service the bus started has no terminal to be stopped from: it ends with its bus, as the
    // order server does, instead of lingering after the session. Watched before the name is
    // claimed: a bus lost between the two would go unseen.
    platform::WatchSessionBus([] {
        std::fprintf(stderr, "cvdataserver-sim: the session bus connection was lost: ending\n");
        QCoreApplication::exit(0);
    });
    QString error;
    if (!host.Start(&error)) {
        std::fprintf(stderr, "cannot serve %s: %s\n", simhost::kServiceName, qPrintable(error));
        return 1;
    }
    std::fprintf(stderr, "cvdataserver-sim: serving %s on the session bus (process %lld)\n",
                 simhost::kServiceName, static_cast<long long>(::getpid()));
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, g_signalPipe) == 0) {
        auto* notifier = new QSocketNotifier(g_signalPipe[0], QSocketNotifier::Read, &app);
        QObject::connect(notifier, &QSocketNotifier::activated, &app, &QCoreApplication::quit);
        std::signal(SIGTERM, OnSignal);
        std::signal(SIGINT, OnSignal);
    }
    return app.exec();
}
