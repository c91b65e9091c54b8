#include "broker/ZADEventQueue.h"

#include "host/DataStreamUnit.h"
#include "marketdata/SymbolKey.h"

#include <algorithm>
#include <optional>

using platform::DispArgs;
using platform::Variant;

namespace {

constexpr platform::UINT kDeliverEvent = 0x0400 + 1;

// The variant-to-text conversion of the sink; Null, arrays and objects cannot be text.
std::optional<std::string> GuardedText(const Variant& value)
{
    try {
        return value.ToString();
    } catch (...) {
        return std::nullopt;
    }
}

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

platform::Variant TZADEventQueue::Invoke(std::string_view name, DispArgs& args)
{
    TCVZADEvent::BoundCall call = TCVZADEvent::Bind(name, args);
    const std::int32_t dispId = TCVZADEvent::DispIdOf(name);
    const std::size_t bytes = EstimateBytes(args);
    const int kind = MarketKind(dispId);
    if (kind >= 0) {
        Arrival a{dispId, static_cast<std::uint8_t>(kind), {}, true, bytes, {}, std::move(call)};
        // One whose symbol is not text is never merged (its handler drops it).
        const std::optional<std::string> symbol = GuardedText(args[0].value);
        if (symbol && !symbol->empty()) {
            a.key = FoldedSymbolKey(*symbol);
            a.subscribed = !subscribed_ || subscribed_(*symbol);
        }
        if (!a.subscribed && kind != kDepthKind) {
            ++unsubscribed_;   // its handler would drop it
            return {};
        }
        if (kind == kDepthKind) {
            a.levels.known = DepthSide(args[1].value, args[2].value, a.levels.askLow, a.levels.askHigh) &&
                             DepthSide(args[3].value, args[4].value, a.levels.bidLow, a.levels.bidHigh);
        }
        TCVZADEvent::BoundCall displaced;
        std::unique_lock lock(lock_);
        displaced = AddMarketData(a);
        UnlockAndWake(lock);
        return {};   // `displaced` (or the dropped call in `a`) is freed here, outside the lock
    }
    std::unique_lock lock(lock_);
    // A full priority lane holds a broker thread until the main thread makes room. The main
    // thread cannot wait for itself (a broker may raise events inside a call it serves), no
    // broker thread waits while the main thread waits in a call to the broker, nor does anyone
    // wait once the program ends. An event larger than the bound waits for an empty lane.
    if (std::this_thread::get_id() != mainThread_)
        while ((priority_.size() >= kLaneQuota || (!priority_.empty() && priorityBytes_ + bytes > kPriorityBytes)) &&
               brokerCalls_ == 0 && !closing_ && !platform::Terminating())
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

TZADEventQueue::Line::iterator TZADEventQueue::MergeTarget(Symbol& symbol, const Arrival& a)
{
    if (a.kind != kDepthKind)
        return symbol.hasLast[a.kind] ? symbol.last[a.kind] : line_.end();
    // The newest waiting depth event whose levels this one all carries.
    for (auto w = symbol.waiting.rbegin(); w != symbol.waiting.rend(); ++w)
        if ((*w)->kind == kDepthKind && a.levels.Covers((*w)->levels))
            return *w;
    return line_.end();
}

TCVZADEvent::BoundCall TZADEventQueue::AddMarketData(Arrival& a)
{
    const std::uint64_t seq = ++seq_;
    auto found = a.key.empty() ? symbols_.end() : symbols_.find(a.key);
    Symbol* symbol = found == symbols_.end() ? nullptr : &found->second;
    const bool roomLeft = line_.size() < kLaneQuota && marketBytes_ + a.bytes <= kMarketDataBytes;
    if (symbol && (line_.size() >= kMergeFrom || !roomLeft)) {
        const Line::iterator target = MergeTarget(*symbol, a);
        if (target != line_.end()) {
            // Only a symbol's first specification is stored: the waiting one is kept. An oversized
            // replacement that would take the lane beyond its bytes keeps the waiting one too.
            const bool oversized = a.bytes > kOverBoundEventBytes &&
                                   marketBytes_ - target->bytes + a.bytes > kMarketDataBytes;
            if (a.kind == kSpecKind || oversized) {
                if (oversized)
                    CountDropped();
                else {
                    ++merged_;
                    CountMarketDataEvents(1, 0);
                }
                return std::move(a.call);
            }
            ++merged_;
            CountMarketDataEvents(1, 0);
            // In place: the symbol keeps its place in the line, so a symbol that updates faster
            // than the line drains still comes round.
            MarketEvent& e = *target;
            if (!e.raised && symbol->waiting.back() != target) {
                e.raised = true;   // now later than events behind it in the line
                ++symbol->raised;
            }
            e.seq = seq;
            e.dispId = a.dispId;
            e.levels = a.levels;
            marketBytes_ = marketBytes_ - e.bytes + a.bytes;
            e.bytes = a.bytes;
            std::swap(e.call, a.call);
            return std::move(a.call);
        }
    }
    // Beyond the bounds only the latest event of a key a subscribed symbol's handler uses, of
    // ordinary size: at most one per key, since the next one replaces it.
    if (!roomLeft && !(a.subscribed && !a.key.empty() && a.bytes <= kOverBoundEventBytes &&
                       (a.kind != kDepthKind || a.levels.known))) {
        CountDropped();
        return std::move(a.call);
    }
    if (!symbol && !a.key.empty())
        symbol = &SymbolFor(std::move(a.key));
    Line::iterator it;
    if (spare_.empty()) {
        it = line_.insert(line_.end(), MarketEvent{});
    } else {
        it = spare_.begin();
        line_.splice(line_.end(), spare_, it);
    }
    *it = MarketEvent{a.dispId, std::move(a.call), seq, a.bytes, a.kind, false, symbol, a.levels};
    marketBytes_ += a.bytes;
    if (symbol) {
        symbol->idle = false;
        symbol->waiting.push_back(it);
        symbol->last[a.kind] = it;
        symbol->hasLast[a.kind] = true;
    }
    return {};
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
    // A symbol that once had many events waiting gives back the room.
    if (symbol.waiting.capacity() > 64)
        std::vector<Line::iterator>().swap(symbol.waiting);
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

void TZADEventQueue::ForgetFromSymbol(Line::iterator it)
{
    Symbol* symbol = it->symbol;
    if (!symbol)
        return;
    auto& waiting = symbol->waiting;
    // Nearly always the symbol's first.
    waiting.erase(waiting.front() == it ? waiting.begin() : std::find(waiting.begin(), waiting.end(), it));
    if (it->raised)
        --symbol->raised;
    if (symbol->hasLast[it->kind] && symbol->last[it->kind] == it)
        symbol->hasLast[it->kind] = false;
    if (waiting.empty())
        MakeIdle(*symbol);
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
    return priority_.size() + line_.size();
}

std::size_t TZADEventQueue::WaitingMarketData() const
{
    std::lock_guard lock(lock_);
    return line_.size();
}

std::size_t TZADEventQueue::WaitingPriority() const
{
    std::lock_guard lock(lock_);
    return priority_.size();
}

std::size_t TZADEventQueue::WaitingMarketDataBytes() const
{
    std::lock_guard lock(lock_);
    return marketBytes_;
}

std::size_t TZADEventQueue::SymbolEntries() const
{
    std::lock_guard lock(lock_);
    return symbols_.size();
}

bool TZADEventQueue::TakeNext(Queued& out, bool& marketData)
{
    const bool priority = !priority_.empty(), market = !line_.empty();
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
    // The event at the head of the line, unless its symbol holds an event that arrived before
    // it: a merge put a later event into the head's place, and a symbol's events run in the order
    // they (last) arrived, since the tick and price handlers compare each with the one before.
    Line::iterator next = line_.begin();
    if (Symbol* symbol = next->symbol; symbol && symbol->raised > 0) {
        for (const Line::iterator& w : symbol->waiting)
            if (w->seq < next->seq)
                next = w;
    }
    Queued out{next->dispId, std::move(next->call), next->bytes};
    marketBytes_ -= next->bytes;
    ForgetFromSymbol(next);
    next->symbol = nullptr;
    // The node is kept for a later event, up to a full lane's worth.
    if (spare_.size() < kLaneQuota)
        spare_.splice(spare_.end(), line_, next);
    else
        line_.erase(next);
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
        if (!priority_.empty() || !line_.empty())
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
