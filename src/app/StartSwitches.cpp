/*
 * Passes the switches on, together with the running program's absolute path as read from Qt.
 */
#include "app/StartSwitches.h"

#include <QCoreApplication>

#include "app/TypeLibrary.h"

bool HandleStartSwitches(int argc, char** argv, int& exitCode)
{
    return typelib::ApplyStartSwitches(argc, argv, QCoreApplication::applicationFilePath().toStdString(), exitCode);
}
