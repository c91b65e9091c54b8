#pragma once
// Objects of other programs created by program id. A program id is a bus name on the session
// bus; its class factory makes the object (the bus starts the serving program when a service
// file names it) and the object is then called late-bound by method name.
//
// A call made from the main thread waits for its answer in a nested event loop that keeps
// serving incoming calls and posted messages, so a program that calls back while it is being
// called does not deadlock; every call has a time-out. A method call made while another such
// wait is under way is sent without waiting for its answer, so those waits never nest. Making an
// object needs its answer: that wait may run inside another one (a few levels deep at most).
#include <functional>
#include <string>

#include "platform/Variant.h"

namespace platform {

// Raises OleError: REGDB_E_CLASSNOTREG when no program serves the id, RPC_E_TIMEOUT when the
// factory does not answer in time, CO_E_SERVER_EXEC_FAILURE for any other failure.
DispatchPtr CreateOleObject(const std::string& progId);

// Test seam: objects are made by this function instead (nullptr restores the bus).
using OleObjectFactory = std::function<DispatchPtr(const std::string& progId)>;
void SetOleObjectFactory(OleObjectFactory factory);

// The time-out of every call to another program's object, in milliseconds (default 5000).
void SetOutgoingCallTimeout(int milliseconds);
int OutgoingCallTimeout();

// Whether the main thread is waiting for an answer from another program right now.
bool InsideOutgoingCall();

} // namespace platform
