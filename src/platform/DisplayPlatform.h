#pragma once
// Which Qt platform the program's windows use. Decided by the program itself, before the
// application object exists, however the program was started (by hand, by bus activation, for
// /regserver): with no display at all it runs on Qt's offscreen platform instead of aborting.
#include <string>

namespace platform {

struct DisplayEnvironment {
    std::string qpaPlatform;   // QT_QPA_PLATFORM
    std::string display;       // DISPLAY
    std::string waylandDisplay; // WAYLAND_DISPLAY
    std::string sessionType;   // XDG_SESSION_TYPE
    bool platformArgument = false; // -platform on the command line
    bool xDisplayOpens = true;     // DISPLAY names an X server that accepts us (or it was not tried)
};

// The QT_QPA_PLATFORM value to use, or "" to leave Qt's own choice alone:
// - a platform the user named (QT_QPA_PLATFORM or -platform) is kept;
// - no display named at all: "offscreen";
// - a display named: the platforms that can open it, then "offscreen" as the last resort; an X
//   display that cannot be opened (a stale DISPLAY in the bus's activation environment, a typo)
//   is not offered to Qt at all, which would only print its plugin errors before falling back.
std::string ChooseDisplayPlatform(const DisplayEnvironment& env);

// Reads the environment and the arguments and sets QT_QPA_PLATFORM when the choice says so; a
// named X display that cannot be opened gets one line on stderr. Call before the application
// object is made. Returns the value set ("" when none).
std::string ApplyDisplayPlatform(int argc, char** argv);

} // namespace platform
