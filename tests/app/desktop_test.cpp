// The program on a virtual X display with a window manager that has a notification area:
// scripts/desktopcheck shows the window at the first start, logs in with the simulated broker,
// opens the icon's menu, brings the window back from the icon at the first double-click and on a
// second copy's request, and saves pictures of the panel and the menu on the way.
#include <gtest/gtest.h>

#include <QFileInfo>
#include <QImage>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>

TEST(ProgramDesktop, WindowIconAndMenuOnAVirtualDisplayWithANotificationArea)
{
    for (const char* tool : {"xvfb-run", "icewm", "xdotool", "import", "convert"})
        if (QStandardPaths::findExecutable(tool).isEmpty())
            GTEST_SKIP() << tool << " is not installed";
    QTemporaryDir tmp;
    const QString build = QFileInfo(qEnvironmentVariable("PROGRAM_DIR")).dir().absolutePath();
    QProcess script;
    script.setProcessChannelMode(QProcess::MergedChannels);
    script.start(qEnvironmentVariable("SOURCE_DIR") + "/scripts/desktopcheck", {tmp.path(), build});
    ASSERT_TRUE(script.waitForFinished(240000));
    ASSERT_EQ(script.exitCode(), 0) << script.readAll().toStdString();

    // Logged in, the broker panels are lime; before the login nothing on the panel is.
    auto hasColour = [&](const char* file, QColor colour) {
        const QImage image(tmp.filePath(file));
        for (int y = 0; y < image.height(); ++y)
            for (int x = 0; x < image.width(); ++x)
                if (image.pixelColor(x, y) == colour)
                    return true;
        return false;
    };
    EXPECT_TRUE(hasColour("panel-logged-in.png", QColor(0, 255, 0)));
    EXPECT_FALSE(hasColour("panel-logged-out.png", QColor(0, 255, 0)));
    EXPECT_GT(QImage(tmp.filePath("menu.png")).width(), 0);
}
