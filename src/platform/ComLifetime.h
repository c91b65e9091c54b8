#pragma once
// The count of automation objects that out-of-process clients hold. When the program was started
// by the bus on a client's behalf, the release of the last of them ends the message loop at once.
// Two more ends keep a copy from outliving the session that it serves: a bus-started copy that no
// client asks for an object, and any copy whose session bus connection is lost.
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

// How long a bus-started copy waits, from the moment it serves its class, for a client's first
// object (docs/wire.md, "Objects and their lifetime"). ORDERSERVER_FIRST_OBJECT_WAIT_MS overrides it.
inline constexpr int kFirstObjectWaitMs = 10000;
int FirstObjectWaitMs();
// A time in milliseconds (0 to one hour) from the environment variable `name`, else `fallback`.
int MillisecondsFromEnvironment(const char* name, int fallback);

// For a bus-started copy: runs `onNone` on the main thread when no client has been given an object
// `waitMs` after this call. Does nothing in a copy started by hand.
void ExpectFirstObjectWithin(int waitMs, std::function<void()> onNone);

// Watches the session bus connection, which must exist and be connected when this is called (it
// does nothing otherwise): when the connection is lost, `onLost` runs once on the main thread.
// Call it before claiming a name on the bus: a peer that sees the name may end the bus at once,
// and a bus lost before the watch began is not told.
// Nothing on a lost bus can reach the program again, nor any object it serves.
void WatchSessionBus(std::function<void()> onLost);

} // namespace platform
