// Order intake and the action queue: the host's NewOrder and CancelOrder only store and queue;
// the action message sends the queued actions to the broker proxy in runs of bounded length.
#include "core/OrderIntake.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include "core/CVOrderServerDBUnit.h"
#include "core/CVOrderServerFormUnit.h"
#include "host/HostCallbackUnit.h"
#include "support/EventQueueThreadUnit.h"
#include "platform/Messages.h"
#include "platform/Variant.h"

using platform::Variant;

namespace {

std::function<std::uint64_t()> g_actionTicks;   // main thread only

} // namespace

// Sets the clock that ProcessActions' run deadline reads; an empty function makes ActionTicks fall
// back to GetTickCount64.
void SetActionTickSource(std::function<std::uint64_t()> ticks) { g_actionTicks = std::move(ticks); }

std::uint64_t ActionTicks() { return g_actionTicks ? g_actionTicks() : platform::GetTickCount64(); }

// The statuses after which an order is over; SendCancelOrder then drops a cancel instead of
// keeping it for the broker's id.
bool IsFinalOrderStatus(std::int32_t status)
{
    switch (status) {
    case OrderStatus::Filled:
    case OrderStatus::Cancelled:
    case OrderStatus::Rejected:
    case OrderStatus::Rejected7:
    case OrderStatus::BrokerRejected:
        return true;
    default:
        return false;
    }
}

void TCVOrderServerForm::QueueOrderMessage(std::uint32_t Msg, platform::WPARAM WParam, int RetryMode, int DelayMs,
                                           platform::LPARAM LParam)
{
    // Every order message goes through EventQueueThread with the caller's retry mode and delay;
    // the last argument is always false here.
    EventQueueThread->PostEvent(this, Msg, WParam, LParam, RetryMode, DelayMs, false);
}

void TCVOrderServerForm::QueueOrderNews(std::int32_t OrderRefId, int Position)
{
    // Several records may share a host id: the news names the one that changed.
    QueueOrderMessage(WM_SRV_ORDERSTATUS, static_cast<platform::WPARAM>(OrderRefId), 4, 0,
                      Position >= 0 ? static_cast<platform::LPARAM>(Position) + 1 : 0);
}

void TCVOrderServerForm::PostRefreshOrders()
{
    // Posted straight to the window rather than through EventQueueThread; WM_SRV_REFRESHORDERS
    // makes the Orders grid re-read its row count.
    platform::PostMessage(Handle(), WM_SRV_REFRESHORDERS, 0, 0);
}

void TCVOrderServerForm::UpdateLastRequestTime()
{
    // Called first in NewOrder and CancelOrder, so the time is stamped even when orders are
    // refused.
    LastRequestTime = ReferenceTime();
}

bool TCVOrderServerForm::HasQueuedActions()
{
    std::lock_guard lock(ActionQueueLock);
    return !ActionQueue.empty();
}

void TCVOrderServerForm::NewOrder(const Variant& Symbol, const Variant& SymExp, std::int32_t SymType,
                                  const Variant& SymExch, std::int32_t OrderType, std::int32_t OrderTimeFrame,
                                  std::int32_t OrderModifier, std::int32_t OrderSize, double OrderPrice,
                                  std::int32_t OrderRefId, const Variant& AnAccount)
{
    UpdateLastRequestTime();
    if (!Settings.AcceptOrders)
        return;
    // Connecting is only requested; the order is still stored and queued, and ProcessActions sends
    // nothing until LoggedIn.
    if (!LoggedIn && Settings.AutoConnect)
        QueueOrderMessage(WM_SRV_CONNECT, 0, 4, 0);

    // A text that cannot be made (Null, an array) fails the call before anything is stored.
    auto item = std::make_unique<TCVOrderServerItem>();
    item->Account = AnAccount.ToString();
    item->Symbol = Symbol.ToString();
    item->SymExp = SymExp.ToString();
    item->SymExch = SymExch.ToString();
    item->SymType = SymType;
    item->OrderType = OrderType;
    item->OrderTimeFrame = OrderTimeFrame;
    item->OrderModifier = OrderModifier;
    item->OrderSize = OrderSize;
    item->OrderPrice = OrderPrice;
    item->OrderRefId = OrderRefId;
    item->ReceivedTime = ReferenceTime();

    // The table owns the record after Add; the action keeps this pointer and the position Add
    // returns, so later sends and news name this very record.
    TCVOrderServerItem* record = item.get();
    int position;
    {
        std::lock_guard lock(OrderLock);
        position = Orders->Add(std::move(item));
    }
    bool only;
    {
        std::lock_guard lock(ActionQueueLock);
        ActionQueue.push_back(std::make_unique<TkvActionQueueItem>(TkvActionQueueItem::KindNewOrder, OrderRefId,
                                                                   record, position));
        // Only the push that makes the queue non-empty posts WM_SRV_PROCESSACTIONS; later pushes
        // rely on the run already posted for the earlier actions.
        only = ActionQueue.size() == 1;
    }
    if (only)
        QueueOrderMessage(WM_SRV_PROCESSACTIONS, 0, 4, 0);
    // The grid shows the new order at once, before any broker answer.
    PostRefreshOrders();
    QueueOrderMessage(WM_SRV_REFRESHSTATUS, 0, 0, 0);
}

void TCVOrderServerForm::CancelOrder(std::int32_t OrderRefId)
{
    UpdateLastRequestTime();
    if (!Settings.AcceptOrders)
        return;
    if (!LoggedIn && Settings.AutoConnect)
        QueueOrderMessage(WM_SRV_CONNECT, 0, 4, 0);

    // A new order still waiting in the queue is withdrawn without a broker call. The withdrawn
    // action's own record is cancelled (another order under the same host id stays as it is).
    TCVOrderServerItem* withdrawn = nullptr;
    int withdrawnPosition = -1;
    {
        std::lock_guard lock(ActionQueueLock);
        // Only the first queued new order with this host id, in queue order, is withdrawn.
        for (auto it = ActionQueue.begin(); it != ActionQueue.end(); ++it) {
            const TkvActionQueueItem& action = **it;
            if (action.Kind == TkvActionQueueItem::KindNewOrder && action.Item &&
                action.Item->OrderRefId == OrderRefId) {
                // Counted as ProcessActions would count it had the order been sent.
                ++ProcessedCount;
                withdrawn = action.Item;
                withdrawnPosition = action.Position;
                ActionQueue.erase(it);
                break;
            }
        }
    }
    if (withdrawn) {
        {
            std::lock_guard lock(OrderLock);
            // Written under OrderLock, the lock the Orders grid reads under.
            withdrawn->Status = OrderStatus::Cancelled;
            withdrawn->UpdateTime = dt::Now();
        }
        QueueOrderNews(withdrawn->OrderRefId, withdrawnPosition);
        PostRefreshOrders();
        return;
    }
    // No queued new order matched: the cancel is queued without a record, and SendCancelOrder
    // looks it up by host id when it runs.
    QueueCancelAction(OrderRefId, nullptr, -1);
}

void TCVOrderServerForm::QueueCancelAction(std::int32_t OrderRefId, TCVOrderServerItem* Item, int Position)
{
    bool only;
    {
        std::lock_guard lock(ActionQueueLock);
        ActionQueue.push_back(
            std::make_unique<TkvActionQueueItem>(TkvActionQueueItem::KindCancel, OrderRefId, Item, Position));
        only = ActionQueue.size() == 1;
    }
    if (only)
        QueueOrderMessage(WM_SRV_PROCESSACTIONS, 0, 4, 0);
}

void TCVOrderServerForm::ProcessActions()
{
    // Nothing is popped while logged out: actions stay queued, and a connect is requested only
    // when AutoConnect is set and the proxy exists.
    if (!LoggedIn) {
        if (Settings.AutoConnect && ProxyCreated)
            QueueOrderMessage(WM_SRV_CONNECT, 0, 4, 0);
        return;
    }
    if (!OrderLinkUp || !ThirdLinkUp) {
        // Links not both up: the same run is posted again with a 200 ms delay.
        QueueOrderMessage(WM_SRV_PROCESSACTIONS, 0, 4, 200);
        return;
    }
    const std::uint64_t deadline = ActionTicks() + ActionRunMs;
    bool sent = false;
    bool more = false;
    // do-while: at least one action is sent per run even if the deadline has already passed.
    do {
        std::unique_ptr<TkvActionQueueItem> action;
        {
            std::lock_guard lock(ActionQueueLock);
            if (!ActionQueue.empty()) {
                // Popped under the queue lock but sent after releasing it, so NewOrder and
                // CancelOrder can queue while a broker call runs.
                action = std::move(ActionQueue.front());
                ActionQueue.pop_front();
            }
            more = !ActionQueue.empty();
        }
        if (!action)
            break;
        sent = true;
        if (action->Kind == TkvActionQueueItem::KindCancel) {
            SendCancelOrder(*action);
        } else {
            // Only new orders add to ProcessedCount; cancels do not.
            ++ProcessedCount;
            SendNewOrder(*action);
        }
    } while (more && ActionTicks() <= deadline);
    // The rest goes in the next run, after the messages that arrived meanwhile.
    if (more)
        QueueOrderMessage(WM_SRV_PROCESSACTIONS, 0, 4, 0);
    if (sent)
        QueueOrderMessage(WM_SRV_REFRESHSTATUS, 0, 0, 0);
}

void TCVOrderServerForm::SendNewOrder(const TkvActionQueueItem& Action)
{
    TCVOrderServerItem& item = *Action.Item;
    std::int32_t modifier = item.OrderModifier;
    if (Settings.StopToStopLimit && modifier == OrderModifier::Stop)
        modifier = OrderModifier::StopLimit;   // the record keeps the stop

    // Why the order did not go, when it did not: the log's next line after the transmit error.
    std::int32_t proxyId = 0;
    std::string reason;
    platform::DispatchPtr proxy;
    // A failing conversion is treated like a missing proxy.
    try {
        proxy = BrokerProxy.ToDispatch();
    } catch (...) {
    }
    if (!proxy) {
        reason = "no broker proxy";
    } else {
        try {
            Variant account(item.Account);
            Variant symbol(item.Symbol);
            Variant side(item.OrderType);
            Variant mod(modifier);
            Variant price(item.OrderPrice);
            Variant size(item.OrderSize);
            Variant timeFrame(item.OrderTimeFrame);
            // Each argument is passed as a pointer to a local Variant, that is, by reference.
            const Variant result = platform::InvokeByRef(*proxy, "SubmitOrder",
                                                         {&account, &symbol, &side, &mod, &price, &size, &timeFrame});
            try {
                // The inner try keeps an answer that is not an Integer apart from a call that
                // failed.
                proxyId = result.ToInteger();
                if (proxyId == 0)
                    reason = result.IsEmpty() ? "SubmitOrder answered Empty, read as 0: the proxy refused the order"
                                              : "SubmitOrder answered 0: the proxy refused the order";
            } catch (const std::exception& e) {
                reason = std::string("SubmitOrder answered no Integer: ") + e.what();
            }
        } catch (const platform::OleError& e) {
            reason = "SubmitOrder failed (" + hostnews::HexCode(e.Code()) + "): " + e.what();
        } catch (const std::exception& e) {
            reason = std::string("SubmitOrder failed: ") + e.what();
        } catch (...) {
            reason = "SubmitOrder failed";
        }
    }
    // The proxy id and its index entry are written together under OrderLock, so a lookup by proxy
    // id finds this record.
    if (proxyId != 0) {
        std::lock_guard lock(OrderLock);
        item.ProxyOrderId = std::to_string(proxyId);
        Orders->IndexProxyIdAt(Action.Position);
    }
    if (proxyId != 0) {
        QueueOrderMessage(WM_SRV_REFRESHSTATUS, 0, 1, 0);
        return;
    }
    const std::string order = "Order " + std::to_string(item.OrderRefId);
    // Two lines: the transmit error, then its reason.
    AddLogLines({order + " transmit error", order + ": " + reason});
    RejectOrder(item, Action.Position);
}

void TCVOrderServerForm::RejectOrder(TCVOrderServerItem& Item, int Position)
{
    std::int32_t id;
    {
        std::lock_guard lock(OrderLock);
        Item.Status = OrderStatus::Rejected;
        Item.UpdateTime = ReferenceTime();
        // A rejected order leaves PendingCancels, so no cancel keeps waiting for a broker id.
        PendingCancels.erase(&Item);
        id = Item.OrderRefId;
    }
    QueueOrderNews(id, Position);
}

void TCVOrderServerForm::SendCancelOrder(const TkvActionQueueItem& Action)
{
    std::int32_t brokerId = 0;
    {
        std::lock_guard lock(OrderLock);
        TCVOrderServerItem* item = Action.Item;
        // A cancel without a record looks it up by host id; an unknown id is dropped with nothing
        // logged.
        if (!item && !Orders->FindByHostId(Action.OrderRefId, item))
            return;
        brokerId = item->BrokerIdAsInteger();
        // A broker id of 0 means the broker has not yet given the order an id.
        if (brokerId == 0) {
            // The broker's order id has not arrived yet: the cancel waits for it, unless the
            // order is already over.
            if (!IsFinalOrderStatus(item->Status))
                PendingCancels.insert(item);
            return;
        }
    }
    // Any failure, a missing proxy included, is swallowed: no log line and no status change.
    try {
        platform::DispatchPtr proxy = BrokerProxy.ToDispatch();
        if (proxy) {
            Variant id(brokerId);
            platform::InvokeByRef(*proxy, "CancelOrder", {&id});
        }
    } catch (...) {
        // The order keeps its state; the broker's answer would have come as a status event.
    }
}
