#pragma once
// Runs an example host against the program of an end-to-end road: the host serves the host's
// class itself, runs its own checks and prints "ok: done" when all have passed.
#include <gtest/gtest.h>

#include <QProcess>
#include <QStringList>

#include "common/AutomationTestBus.h"
#include "common/OrderRoadE2ESupport.h"

inline void ExpectExampleHostPasses(OrderRoadE2E& road, const QString& program, const QStringList& args)
{
    road.DropHost();
    QProcess host;
    host.setProcessEnvironment(road.Bus().Environment());
    host.setProcessChannelMode(QProcess::MergedChannels);
    host.start(program, args);
    ASSERT_TRUE(host.waitForStarted(10000));
    const bool ended = AutomationTestBus::WaitFor([&] { return host.state() == QProcess::NotRunning; }, 300000);
    if (!ended) {
        host.kill();
        host.waitForFinished(5000);
    }
    const QByteArray out = host.readAll();
    ASSERT_TRUE(ended) << "the example host did not end:\n" << out.toStdString();
    EXPECT_EQ(host.exitStatus(), QProcess::NormalExit) << out.toStdString();
    EXPECT_EQ(host.exitCode(), 0) << out.toStdString();
    EXPECT_TRUE(out.contains("ok: done")) << out.toStdString();
}
