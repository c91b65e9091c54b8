#include "broker/ZADEventQueue.h"

#include "host/DataStreamUnit.h"
#include "marketdata/SymbolKey.h"

#include <algorithm>
#include <optional>

using platform::DispArgs;
using platform::Variant;

namespace {

constexpr platform::UINT kDeliverEvent = 0x0400 + 1;

} // namespace

// ---------------------------------------------------------------------------------------------
// TZADEventQueue

namespace {

// The market-data members and their kind in a symbol's set of kept events.
int MarketKind(std::int32_t dispId)
{
    switch (dispId) {
    case 3: return 0;    // OnPriceUpdate
    case 6: return 1;    // OnTickUpdate
    case 13: return 2;   // OnStreamUpdate
    case 2: return 3;    // OnDepthUpdate
    case 5: return 4;    // OnSpecUpdate
    default: return -1;
    }
}
constexpr std::uint8_t kDepthKind = 3;
constexpr std::uint8_t kSpecKind = 4;

// What an event holds besides its arguments: its node, the bound call and the call's own copy.
constexpr std::size_t kEventOverhead = 256;

std::size_t ValueBytes(const Variant& value, int nesting = 0)
{
    if (!value.IsArray())
        return value.Type() == platform::VarType::String ? value.AsStringRaw().size() : 0;
    const platform::SafeArray& a = value.Array();
    switch (a.ElementType()) {
    case platform::VarType::Integer: return a.Integers().size() * sizeof(std::int32_t);
    case platform::VarType::Double:
    case platform::VarType::Date: return a.Doubles().size() * sizeof(double);
    case platform::VarType::String: {
        std::size_t n = 0;
        for (const std::string& s : a.Strings())
            n += sizeof(std::string) + s.size();
        return n;
    }
    default: {
        const std::vector<Variant>& items = a.Variants();
        std::size_t n = items.size() * sizeof(Variant);
        // Arrays nested deeper than any depth level the program passes on count as their slots.
        if (nesting < 16)
            for (const Variant& item : items)
                n += ValueBytes(item, nesting + 1);
        return n;
    }
    }
}

// The bounds of a depth side: its prices and sizes both one-dimensional with the same bounds.
bool DepthSide(const Variant& prices, const Variant& sizes, std::int64_t& low, std::int64_t& high)
{
    if (!prices.IsArray() || !sizes.IsArray() || prices.Array().Dimensions() != 1 || sizes.Array().Dimensions() != 1)
        return false;
    const platform::ArrayBound b = prices.Array().Bound(1);
    if (!(b == sizes.Array().Bound(1)))
        return false;
    low = b.lower;
    high = std::int64_t(b.lower) + b.count - 1;
    return true;
}

} // namespace

bool TZADEventQueue::Levels::Covers(const Levels& other) const
{
    auto side = [](std::int64_t low, std::int64_t high, std::int64_t otherLow, std::int64_t otherHigh) {
        return otherHigh < otherLow || (low <= otherLow && otherHigh <= high);
    };
    return known && other.known && side(askLow, askHigh, other.askLow, other.askHigh) &&
           side(bidLow, bidHigh, other.bidLow, other.bidHigh);
}

std::size_t TZADEventQueue::EstimateBytes(const DispArgs& args)
{
    std::size_t n = kEventOverhead;
    for (const platform::DispArg& a : args)
        n += ValueBytes(a.value);
    return n;
}

TZADEventQueue::TZADEventQueue(std::shared_ptr<TCVZADEvent> target)
    : target_(std::move(target)), mainThread_(std::this_thread::get_id())
{
    window_ = Handle(); // made here, before any other thread can post to it
}

TZADEventQueue::~TZADEventQueue()
{
    {
        std::lock_guard lock(lock_);
        closing_ = true;
    }
    room_.notify_all();
    for (auto* chain : {&line_, &spare_})
        while (MarketEvent* e = chain->first) {
            chain->Remove(e);
            delete e;
        }
}

template <TZADEventQueue::Link TZADEventQueue::MarketEvent::*L>
void TZADEventQueue::Chain<L>::PushBack(MarketEvent* e)
{
    (e->*L).prev = last;
    (e->*L).next = nullptr;
    (last ? (last->*L).next : first) = e;
    last = e;
    ++size;
}

template <TZADEventQueue::Link TZADEventQueue::MarketEvent::*L>
void TZADEventQueue::Chain<L>::Remove(MarketEvent* e)
{
    Link& link = e->*L;
    (link.prev ? (link.prev->*L).next : first) = link.next;
    (link.next ? (link.next->*L).prev : last) = link.prev;
    link = {};
    --size;
}

void TZADEventQueue::SetClock(std::function<std::uint64_t()> clock)
{
    clock_ = clock;
    target_->SetClock(std::move(clock));
}

std::uint64_t TZADEventQueue::Now() const
{
    return clock_ ? clock_() : platform::GetTickCount64();
}

std::int64_t TZADEventQueue::MicroNow() const
{
    if (microClock_)
        return microClock_();
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

void TZADEventQueue::EnterBrokerCall()
{
    {
        std::lock_guard lock(lock_);
        ++brokerCalls_;
    }
    room_.notify_all();
}

void TZADEventQueue::LeaveBrokerCall()
{
    std::lock_guard lock(lock_);
    --brokerCalls_;
}

bool TZADEventQueue::MayWait() const
{
    // The main thread cannot wait for itself (a broker may raise events inside a call it serves),
    // no broker thread waits while the main thread waits in a call to the broker, nor does anyone
    // wait once the program ends.
    return std::this_thread::get_id() != mainThread_ && brokerCalls_ == 0 && !closing_ && !platform::Terminating();
}

platform::Variant TZADEventQueue::Invoke(std::string_view name, DispArgs& args)
{
    TCVZADEvent::BoundCall call = TCVZADEvent::Bind(name, args);
    const std::int32_t dispId = TCVZADEvent::DispIdOf(name);
    const std::size_t bytes = EstimateBytes(args);
    const int kind = MarketKind(dispId);
    if (kind >= 0) {
        // One whose symbol is not text, and all but depth of a symbol nobody subscribed, its
        // handler would drop.
        const std::optional<std::string> symbol = EventArgumentText(args[0].value);
        const bool subscribed = symbol && (!subscribed_ || subscribed_(*symbol));
        if (!symbol || (!subscribed && kind != kDepthKind)) {
            ++unsubscribed_;
            return {};
        }
        Arrival a{dispId, static_cast<std::uint8_t>(kind), FoldedSymbolKey(*symbol), subscribed, bytes, {},
                  std::move(call)};
        a.bytes += a.key.size();   // the symbol's entry holds a copy
        if (kind == kDepthKind) {
            a.levels.known = DepthSide(args[1].value, args[2].value, a.levels.askLow, a.levels.askHigh) &&
                             DepthSide(args[3].value, args[4].value, a.levels.bidLow, a.levels.bidHigh);
        }
        std::vector<TCVZADEvent::BoundCall> freed;
        std::unique_lock lock(lock_);
        while (AddMarketData(a, MayWait(), freed) == Added::Wait)
            room_.wait_for(lock, std::chrono::milliseconds(50));
        UnlockAndWake(lock);
        return {};   // what was displaced or dropped is freed here, outside the lock
    }
    std::unique_lock lock(lock_);
    // A full priority lane holds a broker thread until the main thread makes room. An event larger
    // than the bound waits for an empty lane.
    while ((priority_.size() >= kLaneQuota || (!priority_.empty() && priorityBytes_ + bytes > kPriorityBytes)) &&
           MayWait())
        room_.wait_for(lock, std::chrono::milliseconds(50));
    priority_.push_back({dispId, std::move(call), bytes});
    priorityBytes_ += bytes;
    UnlockAndWake(lock);
    return {};
}

void TZADEventQueue::CountDropped()
{
    ++dropped_;
    CountMarketDataEvents(0, 1);
}

TZADEventQueue::MarketEvent* TZADEventQueue::MergeTarget(Symbol& symbol, const Arrival& a) const
{
    if (a.kind != kDepthKind)
        return symbol.last[a.kind];
    // The newest of the symbol's latest depth events whose levels this one all carries.
    std::size_t looked = 0;
    for (MarketEvent* e = symbol.depth.last; e && looked < kDepthKeys; e = e->inDepth.prev, ++looked)
        if (a.levels.Covers(e->levels))
            return e;
    return nullptr;
}

bool TZADEventQueue::Fits(std::size_t bytes, bool slot) const
{
    return (!slot || marketEvents_ < kMarketDataEvents) && marketBytes_ + bytes <= kMarketDataBytes;
}

void TZADEventQueue::MakeRoom(std::size_t bytes, bool slot, const MarketEvent* keep,
                              std::vector<TCVZADEvent::BoundCall>& freed)
{
    MarketEvent* e = unsubscribedLine_.first;
    while (!Fits(bytes, slot) && e) {
        MarketEvent* next = e->inUnsubscribed.next;
        if (e != keep) {
            freed.push_back(std::move(e->call));
            Remove(*e);
            CountDropped();
        }
        e = next;
    }
}

void TZADEventQueue::Count(MarketEvent& e, bool in)
{
    std::size_t& events = e.kind == kSpecKind ? specEvents_ : marketEvents_;
    std::size_t& bytes = e.kind == kSpecKind ? specBytes_ : marketBytes_;
    if (in) {
        ++events;
        bytes += e.bytes;
    } else {
        --events;
        bytes -= e.bytes;
    }
}

void TZADEventQueue::Replace(MarketEvent& e, Arrival& a)
{
    // In place: the event keeps its place in the line, so a symbol that updates faster than the
    // line drains still comes round; it now runs after the symbol's events that arrived before it.
    Count(e, false);
    e.dispId = a.dispId;
    e.levels = a.levels;
    e.bytes = a.bytes;
    std::swap(e.call, a.call);
    Count(e, true);
    if (e.subscribed != a.subscribed) {
        e.subscribed = a.subscribed;
        if (a.subscribed)
            unsubscribedLine_.Remove(&e);
        else
            unsubscribedLine_.PushBack(&e);
    }
    e.symbol->order.MoveToBack(&e);
    if (e.kind == kDepthKind)
        e.symbol->depth.MoveToBack(&e);
}

TZADEventQueue::Added TZADEventQueue::AddMarketData(Arrival& a, bool mayWait, std::vector<TCVZADEvent::BoundCall>& freed)
{
    const bool spec = a.kind == kSpecKind;
    const bool specRoom = specEvents_ < kLaneQuota && (specEvents_ == 0 || specBytes_ + a.bytes <= kSpecificationBytes);
    const bool room = spec ? specRoom : Fits(a.bytes, true);
    auto found = symbols_.find(a.key);
    Symbol* symbol = found == symbols_.end() ? nullptr : &found->second;
    if (symbol && (line_.size >= kMergeFrom || !room)) {
        MarketEvent* target = MergeTarget(*symbol, a);
        bool merge = target != nullptr;
        // A symbol with as many depth events waiting as are compared gives up its oldest.
        if (!target && a.kind == kDepthKind && symbol->depth.size >= kDepthKeys)
            target = symbol->depth.first;
        if (target) {
            // Only a symbol's first contract specification is stored: the waiting one is kept.
            if (spec) {
                ++merged_;
                CountMarketDataEvents(1, 0);
                return Added::Done;
            }
            if (!(a.bytes <= target->bytes || Fits(a.bytes - target->bytes, false))) {
                if (a.subscribed)
                    MakeRoom(a.bytes - target->bytes, false, target, freed);
                if (!Fits(a.bytes - target->bytes, false)) {
                    CountDropped();
                    return Added::Done;
                }
            }
            Replace(*target, a);   // `a` now holds the call it replaced
            if (merge) {
                ++merged_;
                CountMarketDataEvents(1, 0);
            } else {
                CountDropped();   // the levels only the oldest carried
            }
            return Added::Done;
        }
    }
    if (spec && !specRoom && mayWait)
        return Added::Wait;
    if (!spec && !room) {
        if (a.subscribed && unsubscribedLine_.first) {
            MakeRoom(a.bytes, true, nullptr, freed);
            // The symbol's own entry may have gone with its last waiting event.
            found = symbols_.find(a.key);
            symbol = found == symbols_.end() ? nullptr : &found->second;
        }
        if (!Fits(a.bytes, true)) {
            CountDropped();
            return Added::Done;
        }
    }
    if (!symbol)
        symbol = &SymbolFor(std::move(a.key));
    MarketEvent* e = spare_.first;
    if (e)
        spare_.Remove(e);
    else
        e = new MarketEvent;
    e->dispId = a.dispId;
    e->call = std::move(a.call);
    e->bytes = a.bytes;
    e->kind = a.kind;
    e->subscribed = a.subscribed;
    e->symbol = symbol;
    e->levels = a.levels;
    line_.PushBack(e);
    Count(*e, true);
    symbol->idle = false;
    symbol->order.PushBack(e);
    if (a.kind == kDepthKind)
        symbol->depth.PushBack(e);
    else
        symbol->last[a.kind] = e;
    if (!a.subscribed)
        unsubscribedLine_.PushBack(e);
    return Added::Done;
}

TZADEventQueue::Symbol& TZADEventQueue::SymbolFor(std::string key)
{
    std::unordered_map<std::string, Symbol>::iterator at;
    Symbol* oldest = symbols_.size() >= kSymbolEntries ? OldestIdle() : nullptr;
    if (oldest) {
        // The oldest idle entry becomes the new symbol's: no entry is made or freed.
        auto node = symbols_.extract(*oldest->key);
        node.key() = std::move(key);
        node.mapped() = Symbol{};
        at = symbols_.insert(std::move(node)).position;
    } else {
        at = symbols_.try_emplace(std::move(key)).first;
    }
    at->second.key = &at->first;
    return at->second;
}

void TZADEventQueue::MakeIdle(Symbol& symbol)
{
    // No symbol a broker trades has a name this long: such an entry is not kept.
    if (symbol.key->size() > kKeptKeyBytes) {
        symbols_.erase(symbols_.find(*symbol.key));
        return;
    }
    symbol.idle = true;
    // An entry keeps its place in the list while it comes and goes, so that an event costs no
    // list work; OldestIdle passes over (and takes out) the ones that are busy again.
    if (!symbol.listed) {
        symbol.listed = true;
        symbol.idleNext = nullptr;
        (idleLast_ ? idleLast_->idleNext : idleFirst_) = &symbol;
        idleLast_ = &symbol;
    }
}

TZADEventQueue::Symbol* TZADEventQueue::OldestIdle()
{
    while (Symbol* first = idleFirst_) {
        idleFirst_ = first->idleNext;
        if (!idleFirst_)
            idleLast_ = nullptr;
        first->listed = false;
        if (first->idle)
            return first;
    }
    return nullptr;
}

void TZADEventQueue::Remove(MarketEvent& e)
{
    line_.Remove(&e);
    Count(e, false);
    if (!e.subscribed)
        unsubscribedLine_.Remove(&e);
    Symbol& symbol = *e.symbol;
    symbol.order.Remove(&e);
    if (e.kind == kDepthKind)
        symbol.depth.Remove(&e);
    else if (symbol.last[e.kind] == &e)
        symbol.last[e.kind] = nullptr;
    e.symbol = nullptr;
    e.call = nullptr;
    // The node is kept for a later event, up to a full lane's worth.
    if (spare_.size < kLaneQuota)
        spare_.PushBack(&e);
    else
        delete &e;
    if (!symbol.order.first)
        MakeIdle(symbol);
}

void TZADEventQueue::UnlockAndWake(std::unique_lock<std::mutex>& lock)
{
    const bool post = !wakePending_;
    wakePending_ = true;
    // The post goes out unlocked, and the lock is not taken again: no caller needs it afterwards.
    lock.unlock();
    if (post)
        Wake();
}

void TZADEventQueue::Wake()
{
    if (!platform::PostMessage(window_, kDeliverEvent, 0, 0)) {
        // The window is gone or the program is ending; the next event tries again.
        std::lock_guard lock(lock_);
        wakePending_ = false;
    }
}

std::size_t TZADEventQueue::Waiting() const
{
    std::lock_guard lock(lock_);
    return priority_.size() + line_.size;
}

std::size_t TZADEventQueue::WaitingMarketData() const
{
    std::lock_guard lock(lock_);
    return marketEvents_;
}

std::size_t TZADEventQueue::WaitingMarketDataBytes() const
{
    std::lock_guard lock(lock_);
    return marketBytes_;
}

std::size_t TZADEventQueue::WaitingSpecifications() const
{
    std::lock_guard lock(lock_);
    return specEvents_;
}

std::size_t TZADEventQueue::WaitingPriority() const
{
    std::lock_guard lock(lock_);
    return priority_.size();
}

std::size_t TZADEventQueue::SymbolEntries() const
{
    std::lock_guard lock(lock_);
    return symbols_.size();
}

bool TZADEventQueue::TakeNext(Queued& out, bool& marketData)
{
    const bool priority = !priority_.empty(), market = line_.first != nullptr;
    if (!priority && !market)
        return false;
    // A lane with nothing to do does not save up its turns beyond the credit.
    if (!priority)
        priorityUsed_ = std::max(priorityUsed_, marketUsed_ - kLaneCredit.count());
    if (!market)
        marketUsed_ = std::max(marketUsed_, priorityUsed_ - kLaneCredit.count());
    marketData = market && (!priority || marketUsed_ < priorityUsed_);
    if (marketData) {
        out = TakeMarketData();
        return true;
    }
    out = std::move(priority_.front());
    priority_.pop_front();
    priorityBytes_ -= out.bytes;
    room_.notify_all();
    return true;
}

TZADEventQueue::Queued TZADEventQueue::TakeMarketData()
{
    // The event at the head of the line, unless its symbol holds an event that arrived before it:
    // a merge put a later event into the head's place, and a symbol's events run in the order
    // they (last) arrived, since the tick and price handlers compare each with the one before.
    // The symbol's own chain is in that order, so its first is the one.
    MarketEvent& next = *line_.first->symbol->order.first;
    Queued out{next.dispId, std::move(next.call), next.bytes};
    const bool spec = next.kind == kSpecKind;
    Remove(next);
    if (spec)
        room_.notify_all();
    return out;
}

void TZADEventQueue::WndProc(platform::Message& message)
{
    if (message.Msg != kDeliverEvent)
        return;
    {
        std::lock_guard lock(lock_);
        wakePending_ = false;   // events that come from now on wake again, also a nested loop
    }
    const std::int64_t deadline = MicroNow() + kBatchBudget.count();
    for (;;) {
        Queued event;
        bool marketData = false;
        {
            std::lock_guard lock(lock_);
            if (!TakeNext(event, marketData))
                break;
        }
        // One event at a time: a handler may pump messages, and a wake handled inside it goes on
        // with the next event in order.
        const std::int64_t start = MicroNow();
        target_->ReportQueuedFailure(event.dispId, event.call(*target_));
        event.call = nullptr;
        const std::int64_t end = MicroNow();
        (marketData ? marketUsed_ : priorityUsed_) += end - start;
        if (end >= deadline)
            break;
    }
    {
        std::unique_lock lock(lock_);
        if (!priority_.empty() || line_.first)
            UnlockAndWake(lock);
    }
    target_->FlushFailureCounts();
    ReportMarketData();
}

void TZADEventQueue::ReportMarketData()
{
    const std::uint64_t merged = merged_.load(), dropped = dropped_.load();
    if (merged == reportedMerged_ && dropped == reportedDropped_) {
        congestionReported_ = congestionReported_ && Now() - summaryAt_ < kSummaryMs;
        return;
    }
    const std::uint64_t now = Now();
    if (!congestionReported_) {
        target_->LogLine("Market data comes faster than it can be handed on: while " + std::to_string(kMergeFrom) +
                         " or more events wait, a symbol's newer event replaces its waiting one of the same kind");
        congestionReported_ = true;
        summaryAt_ = now;
        return;
    }
    if (now - summaryAt_ < kSummaryMs)
        return;
    target_->LogLine("Market data: " + std::to_string(merged - reportedMerged_) + " events replaced by newer ones, " +
                     std::to_string(dropped - reportedDropped_) + " dropped (no room) in " +
                     std::to_string((now - summaryAt_) / 1000) + " s");
    reportedMerged_ = merged;
    reportedDropped_ = dropped;
    summaryAt_ = now;
}

// ---------------------------------------------------------------------------------------------
// The marked proxy

namespace {

class TMarkedBrokerProxy : public platform::IDispatchLike {
public:
    TMarkedBrokerProxy(platform::DispatchPtr proxy, std::shared_ptr<TZADEventQueue> queue)
        : proxy_(std::move(proxy)), queue_(std::move(queue))
    {
    }
    Variant Invoke(std::string_view name, DispArgs& args) override
    {
        queue_->EnterBrokerCall();
        struct Leave {
            TZADEventQueue& queue;
            ~Leave() { queue.LeaveBrokerCall(); }
        } leave{*queue_};
        return proxy_->Invoke(name, args);
    }

private:
    platform::DispatchPtr proxy_;
    std::shared_ptr<TZADEventQueue> queue_;
};

} // namespace

platform::DispatchPtr MarkedBrokerProxy(platform::DispatchPtr proxy, std::shared_ptr<TZADEventQueue> queue)
{
    return std::make_shared<TMarkedBrokerProxy>(std::move(proxy), std::move(queue));
}
