#pragma once
// The count of automation objects that out-of-process clients hold. When the program was started
// by the bus on a client's behalf, the release of the last of them ends the message loop at once.
#include <functional>

namespace platform {

// Set once at start-up from the start switches (AUTOMATION / EMBEDDING).
void SetStartedByCom(bool value);
bool StartedByCom();

// Called by the automation server for every object a client gets and every one it lets go.
void ComObjectCreated();
void ComObjectReleased();
int ComObjectCount();
// Lowers the count to zero without ending anything (the user's confirmed close does this).
void ResetComObjectCount();

// What happens when a COM-started program loses its last object; default: quit the event loop.
void SetLastReleaseAction(std::function<void()> action);

} // namespace platform
