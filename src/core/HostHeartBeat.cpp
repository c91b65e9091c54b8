// The host heartbeat: each caller learns, once, of the orders it has not heard of yet. A record's
// mark names the last caller it was told to. Marks move when the lists are built and stay moved
// whatever becomes of the host call: a failed call loses that one notification. (Moving them back
// after the call could reach a record freed while the call waited, and could tell a caller twice
// when a nested heartbeat succeeded meanwhile.)
#include <mutex>
#include <vector>

#include "core/CVOrderServerDBUnit.h"
#include "core/CVOrderServerFormUnit.h"
#include "host/HostCallbackUnit.h"
#include "platform/Variant.h"

using platform::SafeArray;
using platform::Variant;
using platform::VarType;

void TCVOrderServerForm::HeartBeat(std::int32_t CallerID)
{
    // The answer is built when it is sent and lists everything due to the caller by then, so a
    // caller's heartbeats that wait together need one answer. One queued message serves every
    // waiting caller: a burst of heartbeats puts no more than that ahead of order news in the
    // paced queue.
    if (WaitingHeartBeatCallers.insert(CallerID).second)
        WaitingHeartBeats.push_back(CallerID);
    if (HeartBeatQueued)
        return;
    HeartBeatQueued = true;
    QueueOrderMessage(WM_SRV_HEARTBEAT, 0, SrvRetryMode, 0);
}

namespace {

bool HeartBeatDue(std::int32_t mark, std::int32_t CallerID)
{
    // A negative caller is told of everything every time, whatever the marks say.
    return CallerID < 0 || mark != CallerID;
}

// Two passes under one hold of the lock: count, then fill an array made at that size.
template <class Records, class IdOf>
bool CollectList(const Records& records, std::int32_t CallerID, Variant& ids, IdOf idOf)
{
    std::size_t due = 0;
    for (const auto& r : records)
        due += r && HeartBeatDue(r->HeartBeatCallerId, CallerID) ? 1 : 0;
    if (due == 0)
        return false;
    SafeArray a = SafeArray::Vector(VarType::Variant, static_cast<std::int32_t>(due));
    std::vector<Variant>& out = a.Variants();
    std::size_t k = 0;
    for (const auto& r : records) {
        if (!r || !HeartBeatDue(r->HeartBeatCallerId, CallerID))
            continue;
        out[k++] = Variant(idOf(*r));
        r->HeartBeatCallerId = CallerID;
    }
    ids = Variant(std::move(a));
    return true;
}

} // namespace

bool TCVOrderServerForm::CollectHeartBeat(std::int32_t CallerID, Variant& OrderRefIds, Variant& ExternalIds)
{
    OrderRefIds = Variant();
    ExternalIds = Variant();
    if (!Ready)
        return false;
    bool any = false;
    try {
        std::lock_guard lock(OrderLock);
        std::vector<TCVOrderServerItem*> records;
        records.reserve(static_cast<std::size_t>(Orders->Count()));
        for (int i = 0; i < Orders->Count(); ++i)
            records.push_back(Orders->ItemAt(i));
        any = CollectList(records, CallerID, OrderRefIds, [](const TCVOrderServerItem& r) { return r.OrderRefId; });
    } catch (...) {
        OrderRefIds = Variant();
    }
    try {
        std::lock_guard lock(ExternalOrdersLock);
        any = CollectList(ExternalOrders, CallerID, ExternalIds,
                          [](const TCVOrderServerItem& r) { return r.BrokerIdAsInteger(); }) || any;
    } catch (...) {
        ExternalIds = Variant();
    }
    return any;
}

void TCVOrderServerForm::ReportHeartBeats()
{
    // Listed only once the object exists: listing marks the orders as told. The callers keep
    // waiting; the message is handled anew when the object is made, or with the next heartbeat.
    if (HoldHostNews(WM_SRV_HEARTBEAT, 0)) {
        HeartBeatQueued = false;
        return;
    }
    // HeartBeatQueued stays set during the run: a heartbeat that arrives while a host call waits
    // (the call serves messages meanwhile) joins this run or the next instead of starting a run
    // of its own nested inside the call. Each pass takes the head anew for the same reason.
    const std::uint64_t deadline = ActionTicks() + HeartBeatRunMs;
    while (!WaitingHeartBeats.empty()) {
        const std::int32_t caller = WaitingHeartBeats.front();
        WaitingHeartBeats.pop_front();
        WaitingHeartBeatCallers.erase(caller);
        ReportHeartBeat(caller);
        if (ActionTicks() > deadline)
            break;
    }
    HeartBeatQueued = !WaitingHeartBeats.empty();
    if (HeartBeatQueued)
        QueueOrderMessage(WM_SRV_HEARTBEAT, 0, SrvRetryMode, 0);
}

void TCVOrderServerForm::ReportHeartBeat(int CallerId)
{
    const std::int32_t caller = CallerId;
    Variant orderRefIds, externalIds;
    if (!CollectHeartBeat(caller, orderRefIds, externalIds))
        return;
    std::int32_t callerArg = caller;
    hostnews::OnHeartBeatUpdate(HostCallback, callerArg, orderRefIds, externalIds);
}
