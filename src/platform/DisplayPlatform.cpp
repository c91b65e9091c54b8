#include "platform/DisplayPlatform.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <vector>

namespace platform {
namespace {

std::string EnvText(const char* name)
{
    const char* value = std::getenv(name);
    return value ? std::string(value) : std::string();
}

// Opens the X display as Qt's xcb platform would, through libxcb loaded at run time (the program
// does not link it). Without libxcb the display counts as opening: Qt decides then.
bool XDisplayOpens(const std::string& display)
{
    void* xcb = dlopen("libxcb.so.1", RTLD_NOW | RTLD_LOCAL);
    if (!xcb)
        return true;
    using Connect = void* (*)(const char*, int*);
    using HasError = int (*)(void*);
    using Disconnect = void (*)(void*);
    auto connect = reinterpret_cast<Connect>(dlsym(xcb, "xcb_connect"));
    auto hasError = reinterpret_cast<HasError>(dlsym(xcb, "xcb_connection_has_error"));
    auto disconnect = reinterpret_cast<Disconnect>(dlsym(xcb, "xcb_disconnect"));
    if (!connect || !hasError || !disconnect)
        return true;
    void* connection = connect(display.c_str(), nullptr);
    const bool opens = connection && hasError(connection) == 0;
    if (connection)
        disconnect(connection);
    // libxcb stays loaded: Qt's xcb plugin uses the same library.
    return opens;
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
    if (!env.display.empty() && env.xDisplayOpens)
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
    if (!env.platformArgument && env.qpaPlatform.empty() && !env.display.empty())
        env.xDisplayOpens = XDisplayOpens(env.display);
    const std::string choice = ChooseDisplayPlatform(env);
    if (!env.xDisplayOpens && choice == "offscreen")
        std::fprintf(stderr,
                     "CVOrderServerZAD: the display %s cannot be opened: the order server runs without a window "
                     "(a host can still drive it over the session bus)\n",
                     env.display.c_str());
    if (!choice.empty())
        setenv("QT_QPA_PLATFORM", choice.c_str(), 1);
    return choice;
}

} // namespace platform
