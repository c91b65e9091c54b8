// The example host of docs/wire.md (examples/host.py, Python with python3-dbus) against the real
// program logged in to the simulated broker, on a private bus: orders with their news, a limit
// order and its cancel, positions, a heartbeat, quotes and depth, history, a stream restart. Run
// single-threaded (its blocking calls and the program's calls to it share one thread and one
// connection) and threaded, so the docs cannot drift from what the program does.
#include <gtest/gtest.h>

#include <QFileInfo>
#include <QProcess>

#include "common/ExampleHostRun.h"
#include "common/OrderRoadE2ESupport.h"
#include "common/TestWaits.h"

namespace {

const QString kPython = QStringLiteral("/usr/bin/python3");

struct Mode {
    const char* name;
    const char* flag;
};

class PythonHostExample : public ::testing::TestWithParam<Mode> {};

TEST_P(PythonHostExample, EveryStepWorksAgainstTheProgram)
{
    const QString example = qEnvironmentVariable("SOURCE_DIR") + QStringLiteral("/examples/host.py");
    ASSERT_TRUE(QFileInfo::exists(example)) << example.toStdString();
    ASSERT_EQ(QProcess::execute(kPython, {QStringLiteral("-c"), QStringLiteral("import dbus, gi")}), 0)
        << "python3-dbus and python3-gi are missing: run scripts/setup";

    OrderRoadE2E road;
    ASSERT_TRUE(road.Error().isEmpty()) << road.Error().toStdString();
    ExpectExampleHostPasses(road, kPython,
                            {QStringLiteral("-u"), example, QString::fromLatin1(GetParam().flag),
                             QStringLiteral("--wait-scale"), QString::number(TestWaitScale())});
}

INSTANTIATE_TEST_SUITE_P(Modes, PythonHostExample,
                         ::testing::Values(Mode{"SingleThreadedBlocking", "--blocking"}, Mode{"Threaded", "--threaded"}),
                         [](const ::testing::TestParamInfo<Mode>& info) { return std::string(info.param.name); });

} // namespace
