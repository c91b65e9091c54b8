// The GDBus example host (examples/gdbus_host.c: C, one thread, one main loop, its objects declared
// from the host interface file the program ships) against the real program logged in to the
// simulated broker, on a private bus. GDBus routes a call by its interface, so every call the
// program makes to the host must name the one the host declares. The host calls
// StartOrderProcessing from its bus-acquired callback, before it owns its name, and must still
// get its order news; run once more in the order the docs advise (the name first).
#include <gtest/gtest.h>

#include <QFileInfo>
#include <QProcess>

#include "common/ExampleHostRun.h"
#include "common/OrderRoadE2ESupport.h"
#include "common/TestWaits.h"

class GDBusHostExample : public ::testing::TestWithParam<const char*> {};

TEST_P(GDBusHostExample, EveryStepWorksAgainstTheProgram)
{
    const QString hostProgram = QStringLiteral(GDBUS_HOST_PATH);
    ASSERT_TRUE(QFileInfo::exists(hostProgram)) << hostProgram.toStdString();

    OrderRoadE2E road;
    ASSERT_TRUE(road.Error().isEmpty()) << road.Error().toStdString();
    QStringList args{QStringLiteral("--wait-scale"), QString::number(TestWaitScale())};
    if (std::string(GetParam()) == "NameFirst")
        args << QStringLiteral("--own-name-first");
    ExpectExampleHostPasses(road, hostProgram, args);
}

INSTANTIATE_TEST_SUITE_P(Orders, GDBusHostExample, ::testing::Values("NameLate", "NameFirst"),
                         [](const ::testing::TestParamInfo<const char*>& info) { return std::string(info.param); });
