// Order-state tracking: the broker's order-id assignments and status events update the
// records, changes of host orders are announced to the host, and the host polls and adopts.
#include <memory>
#include <mutex>
#include <string>

#include "core/CVOrderServerDBUnit.h"
#include "core/CVOrderServerFormUnit.h"
#include "core/OrderIntake.h"
#include "host/HostCallbackUnit.h"
#include "platform/Messages.h"
#include "platform/Variant.h"

using platform::Variant;

namespace {

// A broker status event applied to a record: fills set the state from the cumulative size, a
// cancel or reject in the same event wins.
void ApplyStatusEvent(TCVOrderServerItem& item, std::int32_t Status, std::int32_t FilledSize, double AvgFilledPrice)
{
    // A positive cumulative size sets PartFilled, then Filled once it reaches the order size. For
    // example, with OrderSize 10, FilledSize 4 gives PartFilled and a later event with 10 gives
    // Filled. A zero or negative size leaves the fill fields and the state as they were.
    if (FilledSize > 0) {
        item.Status = OrderStatus::PartFilled;
        item.FillSize = FilledSize;   // the broker's cumulative size replaces ours
        item.FillPrice = AvgFilledPrice;
        if (item.FillSize >= item.OrderSize)
            item.Status = OrderStatus::Filled;
    }
    // Status values other than these two are not copied, so a record's state comes only from
    // fills, cancels and rejects.
    if (Status == OrderStatus::Cancelled)
        item.Status = OrderStatus::Cancelled;
    else if (Status == OrderStatus::BrokerRejected)
        item.Status = OrderStatus::BrokerRejected;
}

} // namespace

// When several external records share one broker id, the oldest (the front of its list) answers.
// The pointer refers into ExternalOrders, so it stays usable only until that record is taken.
TCVOrderServerItem* TCVOrderServerForm::FindExternalOrder(const std::string& BrokerOrderId)
{
    std::lock_guard lock(ExternalOrdersLock);
    const auto it = ExternalIndex.find(BrokerOrderId);
    return it == ExternalIndex.end() || it->second.empty() ? nullptr : it->second.front()->get();
}

// ExternalOrders owns the records, and ExternalIndex maps each broker id to list iterators in
// arrival order. List iterators stay valid when other elements are inserted or erased, which is
// what lets the index keep them.
void TCVOrderServerForm::AddExternalOrder(std::unique_ptr<TCVOrderServerItem> Record)
{
    std::lock_guard lock(ExternalOrdersLock);
    const std::string key = Record->BrokerOrderId;
    ExternalOrders.push_back(std::move(Record));
    // If the index insertion throws, the record just pushed is removed again, so the list never
    // holds a record the index cannot reach; the exception then goes on to the caller.
    try {
        ExternalIndex[key].push_back(std::prev(ExternalOrders.end()));
    } catch (...) {
        ExternalOrders.pop_back();
        throw;
    }
}

// Hands over ownership of the oldest external record with this broker id and drops the id from the
// index once its list is empty. Returns nullptr when no record has the id.
std::unique_ptr<TCVOrderServerItem> TCVOrderServerForm::TakeExternalOrder(const std::string& BrokerOrderId)
{
    std::lock_guard lock(ExternalOrdersLock);
    const auto entry = ExternalIndex.find(BrokerOrderId);
    if (entry == ExternalIndex.end() || entry->second.empty())
        return nullptr;
    const auto it = entry->second.front();
    // The record is moved out before erase, so erase destroys only an empty pointer.
    std::unique_ptr<TCVOrderServerItem> taken = std::move(*it);
    ExternalOrders.erase(it);
    entry->second.pop_front();
    if (entry->second.empty())
        ExternalIndex.erase(entry);
    return taken;
}

// The broker replaces the proxy-side id OldOrderID with its own NewOrderID. The host record is
// found by the old id as text, given the new id as BrokerOrderId and indexed by it. The work is
// split into two OrderLock sections so that TakeExternalOrder, which takes its own lock, runs
// between them.
void TCVOrderServerForm::HandleOrderIDAssigned(std::int32_t OldOrderID, std::int32_t NewOrderID)
{
    const std::string key = std::to_string(NewOrderID);
    TCVOrderServerItem* item = nullptr;
    int position = -1;
    {
        std::lock_guard lock(OrderLock);
        position = Orders->PositionByProxyId(std::to_string(OldOrderID));
        item = Orders->ItemAt(position);
        if (!item)
            return;   // external orders are never matched here
        item->BrokerOrderId = key;
        // The index entry must exist before the check below. If another record already held this
        // key, position becomes -1 and no external state is merged.
        Orders->IndexBrokerIdAt(position);
        // Only when the broker id now leads to this record can earlier events be its own.
        if (Orders->PositionByBrokerId(key) != position)
            position = -1;
    }
    // Status events that came before the id made an external record of this very order: its
    // state is this order's, and the record goes.
    std::unique_ptr<TCVOrderServerItem> early = position >= 0 ? TakeExternalOrder(key) : nullptr;
    // The record to cancel is chosen under the lock but queued after the lock is released, so
    // QueueCancelAction runs without OrderLock held.
    TCVOrderServerItem* cancelNow = nullptr;
    {
        std::lock_guard lock(OrderLock);
        if (early) {
            // The early record's status, fill size and average price go through the same rule as a
            // live event, so fills reported before the id assignment are kept.
            ApplyStatusEvent(*item, early->Status, early->FillSize, early->FillPrice);
            // An UpdateTime of 0 means the external record had no update after it was made, so its
            // ReceivedTime is used instead.
            item->UpdateTime = early->UpdateTime != 0 ? early->UpdateTime : early->ReceivedTime;
        }
        // A cancel that arrived before the broker knew the order goes now, unless the order is over.
        if (PendingCancels.erase(item) && !IsFinalOrderStatus(item->Status))
            cancelNow = item;
    }
    // Host news and a refresh go out only when external state was merged; a plain id assignment
    // changes no status.
    if (early) {
        QueueOrderNews(item->OrderRefId, position);
        PostRefreshOrders();
    }
    // PendingCancels.erase returns how many entries it removed, so a cancel is queued at most once
    // per record.
    if (cancelNow)
        QueueCancelAction(cancelNow->OrderRefId, cancelNow, -1);
}

// Records are looked up in a fixed order: host records by broker id under OrderLock, then external
// records under ExternalOrdersLock. Only when both miss is a new external record built from the
// event's order fields.
void TCVOrderServerForm::HandleOrderStatusUpdate(std::int32_t OrderID, const std::string& Account,
                                                 const std::string& AOrderSymbol, std::int32_t AOrderType,
                                                 std::int32_t AOrderMod, std::int32_t AOrderSize, double AOrderPrice,
                                                 std::int32_t AOrderTIF, std::int32_t Status, std::int32_t FilledSize,
                                                 double AvgFilledPrice)
{
    if (OrderID < 0)
        return;
    const std::string key = std::to_string(OrderID);

    // Shared by both lookups. It applies the event, stamps the current time and returns the
    // record's host id, which is -1 for an external record.
    auto update = [&](TCVOrderServerItem& item) {
        ApplyStatusEvent(item, Status, FilledSize, AvgFilledPrice);
        item.UpdateTime = dt::Now();
        return item.OrderRefId;
    };

    bool found = false;
    std::int32_t refId = -1;
    int position = -1;
    {
        std::lock_guard lock(OrderLock);
        TCVOrderServerItem* item = nullptr;
        // A lookup that throws counts as not found, so the event falls through to the external
        // records instead of escaping to the caller.
        try {
            position = Orders->PositionByBrokerId(key);
            item = Orders->ItemAt(position);
            found = item != nullptr;
        } catch (...) {
            found = false;
        }
        if (found)
            refId = update(*item);
        else
            position = -1;
    }
    if (!found) {
        std::lock_guard lock(ExternalOrdersLock);
        if (TCVOrderServerItem* external = FindExternalOrder(key)) {
            found = true;
            refId = update(*external);
        }
    }
    if (found) {
        QueueOrderNews(refId, position);
        PostRefreshOrders();
        return;
    }

    // An order no record carries: one the host did not place.
    auto record = std::make_unique<TCVOrderServerItem>();
    // The new record copies the event's order fields. Its OrderRefId of -1 means it has no host id
    // until GetOrderDetails adopts it, and its SymType is always Future.
    record->Symbol = AOrderSymbol;
    record->Account = Account;
    record->SymType = SymType::Future;
    record->OrderType = AOrderType;
    record->OrderModifier = AOrderMod;
    record->OrderTimeFrame = AOrderTIF;
    record->OrderSize = AOrderSize;
    record->OrderPrice = AOrderPrice;
    record->BrokerOrderId = key;
    record->OrderRefId = -1;
    record->Status = Status;
    record->FillSize = FilledSize;
    record->FillPrice = AvgFilledPrice;
    // No order news is queued here, since a record without a host id has nothing to tell the host;
    // only the order list is refreshed.
    AddExternalOrder(std::move(record));
    PostRefreshOrders();
}

bool TCVOrderServerForm::GetOrderStatus(std::int32_t OrderRefId, std::int32_t& Status, std::int32_t& FillSize,
                                        double& FillPrice)
{
    return GetOrderStatusCore(OrderRefId, Status, FillSize, FillPrice, false);
}

// The outputs are set to Rejected, 0 and 0 first, so every false return carries those values.
// Position is only a hint: the record there is used when its host id matches, and otherwise the
// table is searched by host id.
bool TCVOrderServerForm::GetOrderStatusCore(std::int32_t OrderRefId, std::int32_t& Status, std::int32_t& FillSize,
                                            double& FillPrice, bool ForReport, int Position)
{
    UpdateLastRequestTime();
    Status = OrderStatus::Rejected;
    FillSize = 0;
    FillPrice = 0;
    // AcceptOrders closes the host's questions, not the news of what really happened.
    if (!Settings.AcceptOrders && !ForReport)
        return false;
    // A call while logged out queues a connect request when AutoConnect is on; the answer still
    // comes from the stored records.
    if (!LoggedIn && Settings.AutoConnect)
        QueueOrderMessage(WM_SRV_CONNECT, 0, 4, 0);
    std::lock_guard lock(OrderLock);
    TCVOrderServerItem* item = Orders->ItemAt(Position);
    if (!item || item->OrderRefId != OrderRefId) {
        item = nullptr;
        if (!Orders->FindByHostId(OrderRefId, item) || !item)
            return false;
    }
    Status = item->Status;
    FillSize = item->FillSize;
    FillPrice = item->FillPrice;
    return true;
}

void TCVOrderServerForm::ReportOrderStatus(int HostOrderId, int Position)
{
    // A host id of zero or less sends nothing. Position is passed to HoldHostNews shifted by one
    // (-1 becomes 0). When HoldHostNews returns true, the report is held and nothing is sent now.
    if (HostOrderId <= 0 || HoldHostNews(WM_SRV_ORDERSTATUS, static_cast<platform::WPARAM>(HostOrderId),
                                         static_cast<platform::LPARAM>(Position) + 1))
        return;
    std::int32_t status;
    std::int32_t fillSize;
    double fillPrice;
    // ForReport lets the report go out even while AcceptOrders is off. When the order is not
    // found, the Rejected defaults are sent with found false.
    const bool found = GetOrderStatusCore(HostOrderId, status, fillSize, fillPrice, true, Position);
    hostnews::OnOrderStatusUpdate(HostCallback, HostOrderId, found, status, fillSize, fillPrice);
}

// Works in two modes. With NewRefId 0 it reads a host order by its host id. With a positive
// NewRefId it adopts the external record whose broker id is OrderRefId, gives it NewRefId as its
// host id and moves it into the order table.
bool TCVOrderServerForm::GetOrderDetails(std::int32_t OrderRefId, std::int32_t NewRefId, Variant& Account,
                                         Variant& Sym, Variant& SymExp, Variant& SymExch, std::int32_t& SymType,
                                         std::int32_t& OrderType, std::int32_t& OrderMod, std::int32_t& TimeFrame,
                                         std::int32_t& OrderSize, double& OrderPrice, std::int32_t& Status,
                                         std::int32_t& FillSize, double& FillPrice)
{
    // Every answer carries texts, empty ones when nothing is found.
    Account = Variant(std::string());
    Sym = Variant(std::string());
    SymExp = Variant(std::string());
    SymExch = Variant(std::string());
    SymType = OrderType = OrderMod = TimeFrame = OrderSize = 0;
    OrderPrice = 0;
    Status = OrderStatus::Rejected;
    FillSize = 0;
    FillPrice = 0;
    // Ready is checked before UpdateLastRequestTime, so a call made before the form is ready does
    // not count as a request.
    if (!Ready)
        return false;
    UpdateLastRequestTime();
    if (!Settings.AcceptOrders)
        return false;
    if (!LoggedIn && Settings.AutoConnect)
        QueueOrderMessage(WM_SRV_CONNECT, 0, 4, 0);

    auto fill = [&](const TCVOrderServerItem& item, bool adopted) {
        Account = Variant(item.Account);
        Sym = Variant(item.Symbol);
        // While Streaming is set, expiry and exchange are always answered empty.
        SymExp = Variant(Streaming ? std::string() : item.SymExp);
        SymExch = Variant(Streaming ? std::string() : item.SymExch);
        SymType = item.SymType;
        OrderType = item.OrderType;
        // On adoption a StopLimit modifier is reported to the host as Stop, while the record
        // itself keeps StopLimit.
        OrderMod = adopted && item.OrderModifier == OrderModifier::StopLimit ? OrderModifier::Stop : item.OrderModifier;
        TimeFrame = item.OrderTimeFrame;
        OrderSize = item.OrderSize;
        OrderPrice = item.OrderPrice;
        Status = item.Status;
        FillSize = item.FillSize;
        FillPrice = item.FillPrice;
    };

    if (NewRefId == 0) {
        std::lock_guard lock(OrderLock);
        TCVOrderServerItem* item = nullptr;
        if (!Orders->FindByHostId(OrderRefId, item) || !item)
            return false;
        fill(*item, false);
        return true;
    }

    // Taking over an external order (OrderRefId is then its broker order id). A host id that
    // already names an order, or a negative one, would leave the record unreachable: refused.
    if (NewRefId < 0)
        return false;
    {
        std::lock_guard lock(OrderLock);
        TCVOrderServerItem* existing = nullptr;
        if (Orders->FindByHostId(NewRefId, existing))
            return false;
    }
    // The broker id is looked up as the decimal text of OrderRefId, the same form of key that
    // HandleOrderStatusUpdate stores.
    std::unique_ptr<TCVOrderServerItem> record = TakeExternalOrder(std::to_string(OrderRefId));
    if (!record)
        return false;
    // The outputs are filled before the record is moved into the table, because record is empty
    // after the move.
    fill(*record, true);
    {
        std::lock_guard lock(OrderLock);
        record->OrderRefId = NewRefId;
        const int position = Orders->Add(std::move(record));
        // Indexing by broker id lets later status events for this order find the adopted record
        // instead of creating another external one.
        Orders->IndexBrokerIdAt(position);
    }
    PostRefreshOrders();
    return true;
}

void TCVOrderServerForm::RequestAllOrders()
{
    // A missing proxy does nothing, and any exception from the dispatch call is dropped; the order
    // list is refreshed in every case.
    try {
        platform::DispatchPtr proxy = BrokerProxy.ToDispatch();
        if (proxy) {
            platform::DispArgs none;
            proxy->Invoke("GetAllOrders", none);
        }
    } catch (...) {
    }
    PostRefreshOrders();
}
