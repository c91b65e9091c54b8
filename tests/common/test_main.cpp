// Every test binary gets a QApplication on the main thread, so message delivery,
// widgets and D-Bus work the way they do in the program.
#include <QApplication>
#include <gtest/gtest.h>

#include "platform/Application.h"

int main(int argc, char** argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    ::testing::InitGoogleTest(&argc, argv);
    platform::Application app(argc, argv);
    return RUN_ALL_TESTS();
}
