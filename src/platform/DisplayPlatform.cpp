#include "platform/DisplayPlatform.h"

#include <cstdlib>
#include <cstring>
#include <vector>

namespace platform {
namespace {

std::string EnvText(const char* name)
{
    const char* value = std::getenv(name);
    return value ? std::string(value) : std::string();
}

} // namespace

std::string ChooseDisplayPlatform(const DisplayEnvironment& env)
{
    if (env.platformArgument || !env.qpaPlatform.empty())
        return {};
    if (env.display.empty() && env.waylandDisplay.empty())
        return "offscreen";
    // Qt's own preference (a Wayland session prefers Wayland, else X), with offscreen last: Qt tries
    // the names in turn and skips a plugin that is missing or cannot open its display.
    std::vector<std::string> names;
    if (!env.waylandDisplay.empty() && env.sessionType == "wayland")
        names.push_back("wayland");
    if (!env.display.empty())
        names.push_back("xcb");
    if (!env.waylandDisplay.empty() && env.sessionType != "wayland")
        names.push_back("wayland");
    names.push_back("offscreen");
    std::string list;
    for (const auto& name : names)
        list += (list.empty() ? "" : ";") + name;
    return list;
}

std::string ApplyDisplayPlatform(int argc, char** argv)
{
    DisplayEnvironment env;
    env.qpaPlatform = EnvText("QT_QPA_PLATFORM");
    env.display = EnvText("DISPLAY");
    env.waylandDisplay = EnvText("WAYLAND_DISPLAY");
    env.sessionType = EnvText("XDG_SESSION_TYPE");
    for (int i = 1; i < argc && argv[i]; ++i)
        if (std::strcmp(argv[i], "-platform") == 0 || std::strcmp(argv[i], "--platform") == 0)
            env.platformArgument = true;
    const std::string choice = ChooseDisplayPlatform(env);
    if (!choice.empty())
        setenv("QT_QPA_PLATFORM", choice.c_str(), 1);
    return choice;
}

} // namespace platform
