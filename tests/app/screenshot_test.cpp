// The program's window really shows on an X display: scripts/screenshot starts it under a virtual
// display, brings it forward and captures a picture that must not be blank.
#include <gtest/gtest.h>

#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>

TEST(ProgramWindow, ShowsUnderAVirtualDisplay)
{
    for (const char* tool : {"xvfb-run", "import", "convert"})
        if (QStandardPaths::findExecutable(tool).isEmpty())
            GTEST_SKIP() << tool << " is not installed";
    QTemporaryDir tmp;
    const QString shot = tmp.filePath("window.png");
    const QString build = QFileInfo(qEnvironmentVariable("PROGRAM_DIR")).dir().absolutePath();
    QProcess script;
    script.setProcessChannelMode(QProcess::MergedChannels);
    script.start(qEnvironmentVariable("SOURCE_DIR") + "/scripts/screenshot", {shot, build});
    ASSERT_TRUE(script.waitForFinished(180000));
    EXPECT_EQ(script.exitCode(), 0) << script.readAll().toStdString();
    EXPECT_GT(QFileInfo(shot).size(), 0);
}
