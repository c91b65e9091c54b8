#pragma once
// Helpers for tests of the controller window and of the program as a process.
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <functional>
#include <string>

#include "common/TestWaits.h"
#include "platform/Messages.h"

#include "support/SupportStartup.h"

namespace controller_test {

// Starts the process-wide workers the controller posts through (once per test binary).
inline void StartSupportUnits()
{
    static bool started = [] {
        InitSupportUnits();
        return true;
    }();
    (void)started;
}

// Pumps the main thread until done() holds or timeoutMs (stretched, common/TestWaits.h) passed;
// returns done().
inline bool PumpUntil(const std::function<bool()>& done, int timeoutMs = 10000)
{
    QElapsedTimer timer;
    timer.start();
    while (!done() && timer.elapsed() < ScaledMs(timeoutMs)) {
        platform::PumpAll();
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    return done();
}

// Pumps the main thread for about ms milliseconds.
inline void PumpFor(int ms)
{
    QElapsedTimer timer;
    timer.start();
    PumpUntil([&] { return timer.elapsed() >= ms; }, ms + 1000);
}

// The built program, linked (or copied) into a private folder so its settings file and single
// instance lock are its own.
class ProgramCopy {
public:
    ProgramCopy()
    {
        folder = dir.path();
        runtime = folder + "/run";
        QDir().mkpath(runtime);
        QFile::setPermissions(runtime, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        QString built = qEnvironmentVariable("PROGRAM_DIR") + "/CVOrderServerZAD";
        program = folder + "/CVOrderServerZAD";
        QFile::copy(built, program);
    }

    // Starts a copy with tracing on and the offscreen platform.
    void Start(QProcess& process, const QStringList& args = {}) const
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("XDG_RUNTIME_DIR", runtime);
        env.insert("CVORDERSERVER_TRACE", "1");
        env.insert("QT_QPA_PLATFORM", "offscreen");
        process.setProcessEnvironment(env);
        process.setProgram(program);
        process.setArguments(args);
        process.setWorkingDirectory(folder);
        process.start();
    }

    // Reads the copy's standard error until it holds text, for timeoutMs (stretched) at most.
    static bool WaitForTrace(QProcess& process, QByteArray& seen, const char* text, int timeoutMs = 20000)
    {
        QElapsedTimer timer;
        timer.start();
        while (!seen.contains(text) && timer.elapsed() < ScaledMs(timeoutMs)) {
            if (process.state() == QProcess::NotRunning && !process.bytesAvailable()) {
                seen += process.readAllStandardError();
                break;
            }
            process.waitForReadyRead(100);
            seen += process.readAllStandardError();
        }
        return seen.contains(text);
    }

    QTemporaryDir dir;
    QString folder;
    QString runtime;
    QString program;
};

} // namespace controller_test
