// The host heartbeat: each caller learns, once, of the orders it has not heard of yet. A record's
// mark names the last caller it was told to. Marks move when the lists are built, so a heartbeat
// handled while the host call waits does not list the same orders again; when the host does not
// take the news, they move back and the orders are listed again next time.
#include <mutex>
#include <vector>

#include "core/CVOrderServerDBUnit.h"
#include "core/CVOrderServerFormUnit.h"
#include "host/HostCallbackUnit.h"
#include "platform/Variant.h"

using platform::SafeArray;
using platform::Variant;
using platform::VarType;
using THeartBeatMark = TCVOrderServerForm::THeartBeatMark;

void TCVOrderServerForm::HeartBeat(std::int32_t CallerID)
{
    QueueOrderMessage(WM_SRV_HEARTBEAT, static_cast<platform::WPARAM>(CallerID), SrvRetryMode, 0);
}

namespace {

bool HeartBeatDue(std::int32_t mark, std::int32_t CallerID)
{
    // A negative caller is told of everything every time, whatever the marks say.
    return CallerID < 0 || mark != CallerID;
}

// Two passes under one hold of the lock: count, then fill an array made at that size.
template <class Records, class IdOf>
bool CollectList(const Records& records, std::int32_t CallerID, Variant& ids, std::vector<THeartBeatMark>* listed,
                 IdOf idOf)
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
        if (listed)
            listed->push_back({&*r, r->HeartBeatCallerId});
        r->HeartBeatCallerId = CallerID;
    }
    ids = Variant(std::move(a));
    return true;
}

} // namespace

bool TCVOrderServerForm::CollectHeartBeat(std::int32_t CallerID, Variant& OrderRefIds, Variant& ExternalIds,
                                          std::vector<THeartBeatMark>* Listed)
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
        any = CollectList(records, CallerID, OrderRefIds, Listed,
                          [](const TCVOrderServerItem& r) { return r.OrderRefId; });
    } catch (...) {
        OrderRefIds = Variant();
    }
    try {
        std::lock_guard lock(ExternalOrdersLock);
        any = CollectList(ExternalOrders, CallerID, ExternalIds, Listed,
                          [](const TCVOrderServerItem& r) { return r.BrokerIdAsInteger(); }) || any;
    } catch (...) {
        ExternalIds = Variant();
    }
    return any;
}

void TCVOrderServerForm::RestoreHeartBeat(std::int32_t CallerID, const std::vector<THeartBeatMark>& Listed)
{
    // Records are never freed while the controller lives (an adopted external order moves into
    // the order table), so the pointers are still good after the host call. A mark that another
    // caller has moved meanwhile stays where it is.
    std::scoped_lock lock(OrderLock, ExternalOrdersLock);
    for (const THeartBeatMark& m : Listed)
        if (m.Record->HeartBeatCallerId == CallerID)
            m.Record->HeartBeatCallerId = m.Previous;
}

void TCVOrderServerForm::ReportHeartBeat(int CallerId)
{
    const std::int32_t caller = CallerId;
    Variant orderRefIds, externalIds;
    std::vector<THeartBeatMark> listed;
    if (!CollectHeartBeat(caller, orderRefIds, externalIds, &listed))
        return;
    std::int32_t callerArg = caller;
    // Only news the host took counts as told.
    if (!hostnews::OnHeartBeatUpdate(HostCallback, callerArg, orderRefIds, externalIds))
        RestoreHeartBeat(caller, listed);
}
