#pragma once
// Objects of other programs created by program id. A program id is a bus name on the session
// bus; its class factory makes the object (the bus starts the serving program when a service
// file names it) and the object is then called late-bound by method name.
//
// Making an object never waits: the serving program may itself be waiting in a call to us (a
// host that serves its factory on the thread that called us), so its factory may answer only
// after our answer has reached it.
//
// A method call made from the main thread waits for its answer in a nested event loop that keeps
// serving incoming calls and posted messages, so a program that calls back while it is being
// called does not deadlock; every call has a time-out. A method call made while another such
// wait is under way is sent without waiting for its answer, so those waits never nest: it has a
// time-out of its own, and a failed answer goes to the caller's LateFailure when it comes
// (IDispatchLike::InvokeTellingLateFailure). A time-out fails with RPC_E_TIMEOUT and the text
// "no answer within N s".
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "platform/Variant.h"

class QObject;

namespace platform {

// The end of making an object: the object, or nullptr and the failure (REGDB_E_CLASSNOTREG when
// no program serves the id, RPC_E_TIMEOUT when the factory or the object did not answer within
// ObjectCreationTimeoutMs, CO_E_SERVER_EXEC_FAILURE for any other failure).
using ObjectMade = std::function<void(DispatchPtr object, const OleError* failure)>;

// How long the factory and the new object are given to answer. A host busy in a call of its own
// (or still starting) answers late but answers; only a host that never answers runs into this.
inline constexpr int ObjectCreationTimeoutMs = 10 * 60 * 1000;

// Called when the object starts waiting for an owner of the program id: once while nobody owns
// it, and once more each time an owner leaves the bus before its factory has answered.
using ObjectWaiting = std::function<void()>;

// Starts making an object by program id and returns at once (main thread). `done` runs later on
// the main thread from the event loop, unless `context` (when given) has been destroyed by then:
// an object that nobody takes is released again. Without `waiting`, a program id that nobody
// serves fails the creation at once. With it, the creation waits for the name to get an owner
// (calling `waiting`) and goes on as soon as it has one; an owner that leaves the bus before its
// factory answers is waited past in the same way. Destroying `context` ends the wait.
void CreateOleObject(const std::string& progId, QObject* context, ObjectMade done, ObjectWaiting waiting = {});

// Every call to another program's object names an interface: the one the object's introspection
// declares the member on (compared without regard to case; "" when it declares none), else the
// library's own interface of that role: the program id up to its first dot, a dot and `role`
// (Corvalent.IClassFactory for CreateInstance, Corvalent.IUnknown for Release).
std::string DeclaredInterface(const std::string& introspectionXml, std::string_view member);
std::string LibraryInterface(const std::string& progId, std::string_view role);
inline constexpr const char* FactoryRole = "IClassFactory";
inline constexpr const char* ReleaseRole = "IUnknown";

// Test seam: objects are made by this function instead (nullptr restores the bus). It may call
// `done` at once or keep it and call it later; the second form also gets the creation's
// `waiting` (empty when the caller passed none).
using OleObjectFactory = std::function<void(const std::string& progId, ObjectMade done)>;
using WaitingOleObjectFactory =
    std::function<void(const std::string& progId, ObjectMade done, ObjectWaiting waiting)>;
void SetOleObjectFactory(OleObjectFactory factory);
void SetOleObjectFactory(WaitingOleObjectFactory factory);
void SetOleObjectFactory(std::nullptr_t);

// The time-out of every method call to another program's object, in milliseconds (default 5000).
void SetOutgoingCallTimeout(int milliseconds);
int OutgoingCallTimeout();

// Whether the main thread is waiting for an answer from another program right now.
bool InsideOutgoingCall();

} // namespace platform
