#include "host/HostCallbackUnit.h"

#include "core/CVOrderServerFormUnit.h"
#include "platform/OleObject.h"

#include <cstdio>
#include <map>
#include <memory>
#include <set>

using platform::DispArgs;
using platform::HRESULT;
using platform::DispatchPtr;
using platform::Variant;

namespace hostnews {
namespace {

// The object itself, kept alive for the call even if the callback is dropped while it runs.
DispatchPtr ObjectOf(const Variant& callback)
{
    if (callback.Type() != platform::VarType::Dispatch)
        return nullptr;
    try {
        return callback.ToDispatch();
    } catch (...) {
        return nullptr;
    }
}

// The news methods whose failure has been logged, for each object that failed: a host that
// cannot take a kind of news would otherwise fill the log with one line per news. Kept per
// object, as calls to an old object may still fail after a newer object's have (a call made
// while another waits for its answer fails later, when its own answer comes).
using ObjectKey = std::weak_ptr<platform::IDispatchLike>;
std::map<ObjectKey, std::set<std::string>, std::owner_less<ObjectKey>> g_logged;   // main thread only

// `subject`: what the news was about, e.g. " for order 17" (or "").
void LogFailure(const ObjectKey& object, const char* method, const std::string& subject, const platform::OleError& e)
{
    // Objects that are gone make no more calls; a failure of one still on its way finds it again
    // unless another object's failure came between.
    std::erase_if(g_logged, [&](const auto& entry) {
        const bool same = !entry.first.owner_before(object) && !object.owner_before(entry.first);
        return !same && entry.first.expired();
    });
    if (!g_logged[object].insert(method).second)
        return;
    AddLogLine(std::string("Host call ") + method + subject + " failed (" + HexCode(e.Code()) + "): " + e.what() +
               "; later failures of this news are not logged");
}

bool Call(const Variant& callback, const char* method, DispArgs& args, const std::string& subject = {})
{
    DispatchPtr object = ObjectOf(callback);
    if (!object)
        return false;
    const ObjectKey key = object;
    try {
        object->InvokeTellingLateFailure(method, args, [key, method, subject](const platform::OleError& e) {
            LogFailure(key, method, subject, e);
        });
        return true;
    } catch (const platform::OleError& e) {
        LogFailure(key, method, subject, e);
    } catch (const std::exception& e) {
        LogFailure(key, method, subject, platform::OleError(platform::E_FAIL, e.what()));
    } catch (...) {
        LogFailure(key, method, subject, platform::OleError(platform::E_FAIL, "unknown failure"));
    }
    return false;
}

} // namespace

bool HoldsObject(const Variant& callback) { return ObjectOf(callback) != nullptr; }

std::string HexCode(HRESULT code)
{
    char text[16];
    std::snprintf(text, sizeof text, "%08X", static_cast<unsigned>(code));
    return text;
}

bool OnOrderStatusUpdate(const Variant& callback, std::int32_t RefId, bool Found, std::int32_t Status,
                         std::int32_t FillSize, double FillPrice)
{
    DispArgs args{{Variant(RefId)}, {Variant(Found), false}, {Variant(Status)}, {Variant(FillSize)},
                  {Variant(FillPrice)}};
    return Call(callback, "OnOrderStatusUpdate", args, " for order " + std::to_string(RefId));
}

bool OnAccountInfoUpdate(const Variant& callback, Variant& Info)
{
    DispArgs args{{Info}};
    const bool ok = Call(callback, "OnAccountInfoUpdate", args);
    if (ok)
        Info = args[0].value;
    return ok;
}

bool OnAccountListUpdate(const Variant& callback, Variant& List)
{
    DispArgs args{{List}};
    const bool ok = Call(callback, "OnAccountListUpdate", args);
    if (ok)
        List = args[0].value;
    return ok;
}

bool OnPositionInfoUpdate(const Variant& callback, std::string& Symbol, std::string& SymExp, std::int32_t& SymType,
                          std::string& SymExch, std::int32_t& PosSize, double& PosCost, std::string& Account)
{
    DispArgs args{{Variant(Symbol)}, {Variant(SymExp)}, {Variant(SymType)}, {Variant(SymExch)},
                  {Variant(PosSize)}, {Variant(PosCost)}, {Variant(Account)}};
    if (!Call(callback, "OnPositionInfoUpdate", args))
        return false;
    // What the host wrote into an argument replaces the caller's value; a value that does not
    // convert leaves it as it was.
    auto take = [&](std::size_t i, auto& target) {
        try {
            using T = std::decay_t<decltype(target)>;
            if constexpr (std::is_same_v<T, std::string>)
                target = args[i].value.ToString();
            else if constexpr (std::is_same_v<T, double>)
                target = args[i].value.ToDouble();
            else
                target = args[i].value.ToInteger();
        } catch (...) {
        }
    };
    take(0, Symbol);
    take(1, SymExp);
    take(2, SymType);
    take(3, SymExch);
    take(4, PosSize);
    take(5, PosCost);
    take(6, Account);
    return true;
}

bool OnHeartBeatUpdate(const Variant& callback, std::int32_t& CallerID, Variant& OrderRefIds, Variant& ExternalIds)
{
    DispArgs args{{Variant(CallerID)}, {OrderRefIds}, {ExternalIds}};
    if (!Call(callback, "OnHeartBeatUpdate", args))
        return false;
    try {
        CallerID = args[0].value.ToInteger();
    } catch (...) {
    }
    OrderRefIds = args[1].value;
    ExternalIds = args[2].value;
    return true;
}

} // namespace hostnews

// ---- The controller's host callback ----------------------------------------------------------

void TCVOrderServerForm::CreateHostCallback()
{
    // Dropping the old object tells its serving program to release it; nothing waits for that.
    try {
        HostCallback = Variant();
    } catch (...) {
    }
    // News held for an object still being made go to this one: the host asked for them both.
    // Each request has a context of its own: replacing it drops the answer to the one before,
    // and ends its wait for the host's name.
    const std::uint64_t request = ++HostCallbackRequest;
    HostCallbackPending = true;
    HostCallbackAsk = std::make_unique<QObject>();
    // A host that starts its work before it owns its name (GDBus's bus-acquired callback) gets
    // its object, and the news held meanwhile, as soon as the name appears. A host that leaves
    // the bus inside its factory has gone the same way: the name's next owner gets them.
    platform::CreateOleObject(
        HostCallbackProgId, HostCallbackAsk.get(),
        [this, request](platform::DispatchPtr object, const platform::OleError* failure) {
            if (failure && request == HostCallbackRequest && HostCallbackPending)
                AddLogLine("Host call CreateInstance failed (" + hostnews::HexCode(failure->Code()) +
                           "): " + failure->what() + "; no host news until the next StartOrderProcessing");
            HostCallbackMade(request, std::move(object));
        },
        [this] {
            AddLogLine(std::string("Waiting for the host: nobody owns ") + HostCallbackProgId +
                       " yet; its news object is made once the name appears");
        });
}

void TCVOrderServerForm::HostCallbackMade(std::uint64_t Request, platform::DispatchPtr Object)
{
    // The answer to a start that a later start or StopOrderProcessing replaced: `Object` goes out
    // of scope here, which releases it.
    if (Request != HostCallbackRequest || !HostCallbackPending)
        return;
    HostCallbackPending = false;
    std::vector<HeldHostNews> held = std::move(HeldNews);
    HeldNews.clear();
    HeldNewsKeys.clear();
    // No host registered, or its server failed: no host news until the next start.
    if (!Object)
        return;
    try {
        HostCallback = Variant(std::move(Object));
    } catch (...) {
        return;
    }
    // Handled anew, each news carries the state as it is when sent, as every news does.
    for (const HeldHostNews& n : held)
        QueueOrderMessage(n.Msg, n.WParam, SrvRetryMode, 0, n.LParam);
}

bool TCVOrderServerForm::HoldHostNews(std::uint32_t Msg, platform::WPARAM WParam, platform::LPARAM LParam)
{
    if (!HostCallbackPending)
        return false;
    const HeldHostNews news{Msg, WParam, LParam};
    if (HeldNewsKeys.insert(news).second)
        HeldNews.push_back(news);
    return true;
}

void TCVOrderServerForm::StartOrderProcessing()
{
    OrderProcessing = true;
    CreateHostCallback();
}

void TCVOrderServerForm::StopOrderProcessing()
{
    OrderProcessing = false;
    HostCallbackPending = false;
    HostCallbackAsk.reset();
    HeldNews.clear();
    HeldNewsKeys.clear();
    try {
        HostCallback = Variant();
    } catch (...) {
    }
}
