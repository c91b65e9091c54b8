#include "broker/CVZADEventUnit.h"

#include "host/DataStreamUnit.h"
#include "marketdata/SymbolKey.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <optional>
#include <vector>

using platform::DispArgs;
using platform::OleError;
using platform::Variant;

namespace {

constexpr platform::UINT kDeliverEvent = 0x0400 + 1;

// Event texts arrive as UTF-8, which is already the program's text.
std::optional<std::string> GuardedText(const std::string& wide)
{
    return wide;
}

// The variant-to-text conversion; Null, arrays and objects cannot be text.
std::optional<std::string> GuardedText(const Variant& value)
{
    try {
        return value.ToString();
    } catch (...) {
        return std::nullopt;
    }
}

// Argument coercion as a dual interface's dispatch applies it.
struct Coerce {
    const DispArgs& args;
    std::int32_t I(std::size_t k) const { return args[k].value.ToInteger(); }
    double D(std::size_t k) const { return args[k].value.ToDouble(); }
    std::string S(std::size_t k) const { return args[k].value.ToString(); }
    Variant V(std::size_t k) const { return args[k].value; }
};

struct Member {
    const char* name;
    std::int32_t dispId;
    std::size_t argc;
    std::function<TCVZADEvent::BoundCall(const Coerce&)> bind;
};

const std::vector<Member>& Members()
{
    // In slot order.
    static const std::vector<Member>* members = new std::vector<Member>{
        {"OnStatusUpdate", 1, 1,
         [](const Coerce& a) -> TCVZADEvent::BoundCall {
             return [s = a.I(0)](TCVZADEvent& e) { return e.OnStatusUpdate(s); };
         }},
        {"OnPriceUpdate", 3, 14,
         [](const Coerce& a) -> TCVZADEvent::BoundCall {
             return [sym = a.S(0), askP = a.D(1), askS = a.I(2), bidP = a.D(3), bidS = a.I(4), lastT = a.D(5),
                     lastP = a.D(6), lastS = a.I(7), openP = a.D(8), highP = a.D(9), lowP = a.D(10), vol = a.I(11),
                     oi = a.I(12), settle = a.D(13)](TCVZADEvent& e) {
                 return e.OnPriceUpdate(sym, askP, askS, bidP, bidS, lastT, lastP, lastS, openP, highP, lowP, vol, oi, settle);
             };
         }},
        {"OnError", 4, 2,
         [](const Coerce& a) -> TCVZADEvent::BoundCall {
             return [code = a.I(0), text = a.S(1)](TCVZADEvent& e) { return e.OnError(code, text); };
         }},
        {"OnSpecUpdate", 5, 8,
         [](const Coerce& a) -> TCVZADEvent::BoundCall {
             return [sym = a.S(0), size = a.D(1), month = a.I(2), year = a.I(3), mult = a.I(4), tick = a.D(5),
                     exch = a.S(6), name = a.S(7)](TCVZADEvent& e) {
                 return e.OnSpecUpdate(sym, size, month, year, mult, tick, exch, name);
             };
         }},
        {"OnTickUpdate", 6, 9,
         [](const Coerce& a) -> TCVZADEvent::BoundCall {
             return [sym = a.S(0), askP = a.D(1), askS = a.I(2), bidP = a.D(3), bidS = a.I(4), lastT = a.D(5),
                     lastP = a.D(6), lastS = a.I(7), vol = a.I(8)](TCVZADEvent& e) {
                 return e.OnTickUpdate(sym, askP, askS, bidP, bidS, lastT, lastP, lastS, vol);
             };
         }},
        {"OnDepthUpdate", 2, 5,
         [](const Coerce& a) -> TCVZADEvent::BoundCall {
             return [sym = a.S(0), ap = a.V(1), as = a.V(2), bp = a.V(3), bs = a.V(4)](TCVZADEvent& e) {
                 return e.OnDepthUpdate(sym, ap, as, bp, bs);
             };
         }},
        {"OnDailyDataUpdate", 7, 9,
         [](const Coerce& a) -> TCVZADEvent::BoundCall {
             return [sym = a.S(0), d = a.V(1), o = a.V(2), h = a.V(3), l = a.V(4), c = a.V(5), v = a.V(6), oi = a.V(7),
                     n = a.I(8)](TCVZADEvent& e) { return e.OnDailyDataUpdate(sym, d, o, h, l, c, v, oi, n); };
         }},
        {"OnMinuteDataUpdate", 8, 8,
         [](const Coerce& a) -> TCVZADEvent::BoundCall {
             return [sym = a.S(0), d = a.V(1), o = a.V(2), h = a.V(3), l = a.V(4), c = a.V(5), v = a.V(6),
                     n = a.I(7)](TCVZADEvent& e) { return e.OnMinuteDataUpdate(sym, d, o, h, l, c, v, n); };
         }},
        {"OnTickDataUpdate", 9, 6,
         [](const Coerce& a) -> TCVZADEvent::BoundCall {
             return [sym = a.S(0), d = a.V(1), p = a.V(2), v = a.V(3), t = a.V(4), n = a.I(5)](TCVZADEvent& e) {
                 return e.OnTickDataUpdate(sym, d, p, v, t, n);
             };
         }},
        {"OnOrderStatusUpdate", 10, 11,
         [](const Coerce& a) -> TCVZADEvent::BoundCall {
             return [id = a.I(0), acct = a.S(1), sym = a.S(2), type = a.I(3), mod = a.I(4), size = a.I(5),
                     price = a.D(6), tif = a.I(7), status = a.I(8), filled = a.I(9), avg = a.D(10)](TCVZADEvent& e) {
                 return e.OnOrderStatusUpdate(id, acct, sym, type, mod, size, price, tif, status, filled, avg);
             };
         }},
        {"OnOrderIDAssigned", 11, 2,
         [](const Coerce& a) -> TCVZADEvent::BoundCall {
             return [o = a.I(0), n = a.I(1)](TCVZADEvent& e) { return e.OnOrderIDAssigned(o, n); };
         }},
        {"OnPositionStatusUpdate", 12, 4,
         [](const Coerce& a) -> TCVZADEvent::BoundCall {
             return [acct = a.V(0), sym = a.S(1), cost = a.D(2), size = a.I(3)](TCVZADEvent& e) {
                 return e.OnPositionStatusUpdate(acct, sym, cost, size);
             };
         }},
        {"OnStreamUpdate", 13, 5,
         [](const Coerce& a) -> TCVZADEvent::BoundCall {
             return [sym = a.V(0), t = a.D(1), p = a.D(2), s = a.I(3), type = a.I(4)](TCVZADEvent& e) {
                 return e.OnStreamUpdate(sym, t, p, s, type);
             };
         }},
    };
    return *members;
}

bool SameName(std::string_view a, std::string_view b)
{
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

TCVZADEvent::BoundCall BindMember(const Member& m, const DispArgs& args)
{
    platform::RequireArgCount(args, m.argc, m.name);
    return m.bind(Coerce{args});
}

} // namespace

// ---------------------------------------------------------------------------------------------
// TCVZADEvent

TCVZADEvent::TCVZADEvent(IZADEventHandlers* handlers) : handlers_(handlers ? *handlers : ControllerEventHandlers()) {}

// The frame of every member: an exception becomes the failure result, its message the description.
template <class Body>
platform::HRESULT TCVZADEvent::Frame(Body&& body)
{
    try {
        body();
        return platform::S_OK;
    } catch (...) {
        const auto error = std::current_exception();
        errorDescription_ = platform::ExceptionText(error);
        return platform::ExceptionCode(error);
    }
}

const char* TCVZADEvent::MemberName(std::int32_t DispId)
{
    for (const Member& m : Members())
        if (m.dispId == DispId)
            return m.name;
    return "event";
}

std::uint64_t TCVZADEvent::Now() const
{
    return clock_ ? clock_() : platform::GetTickCount64();
}

void TCVZADEvent::LogLine(const std::string& text)
{
    try {
        handlers_.HandleError(text);
    } catch (...) {
        // Nothing further to tell it to.
    }
}

void TCVZADEvent::ReportQueuedFailure(std::int32_t DispId, HRESULT Result)
{
    if (Result >= 0)
        return;
    const std::uint64_t now = Now();
    char code[16];
    std::snprintf(code, sizeof code, "%08X", static_cast<unsigned>(Result));
    const std::string what = std::string("(") + code + "): " + errorDescription_;
    if (DispId < 0 || static_cast<std::size_t>(DispId) >= failures_.size()) {
        LogLine(std::string("Broker event ") + MemberName(DispId) + " failed " + what);
        return;
    }
    FailureCount& f = failures_[static_cast<std::size_t>(DispId)];
    if (!f.active) {
        f = {true, now, 0, {}};
        LogLine(std::string("Broker event ") + MemberName(DispId) + " failed " + what);
        return;
    }
    ++f.more;
    f.last = what;
    FlushFailureCounts(now);
}

void TCVZADEvent::FlushFailureCounts()
{
    FlushFailureCounts(Now());
}

void TCVZADEvent::FlushFailureCounts(std::uint64_t now)
{
    for (std::size_t d = 0; d < failures_.size(); ++d) {
        FailureCount& f = failures_[d];
        if (!f.active || now - f.since < kFailureSummaryMs)
            continue;
        if (f.more == 0) {
            f.active = false;   // quiet for a minute: the next failure is news again
            continue;
        }
        LogLine(std::string("Broker event ") + MemberName(static_cast<std::int32_t>(d)) + " failed " +
                std::to_string(f.more) + " more times in " + std::to_string((now - f.since) / 1000) + " s, the last " +
                f.last);
        f.since = now;
        f.more = 0;
    }
}

platform::HRESULT TCVZADEvent::OnStatusUpdate(std::int32_t StatusCode)
{
    return Frame([&] { handlers_.HandleStatusUpdate(StatusCode); });
}

platform::HRESULT TCVZADEvent::OnPriceUpdate(const std::string& Symbol, double AskPrice, std::int32_t AskSize,
                                             double BidPrice, std::int32_t BidSize, double LastDateTime, double LastPrice,
                                             std::int32_t LastSize, double OpenPrice, double HighPrice, double LowPrice,
                                             std::int32_t TotalVol, std::int32_t OpenInt, double Settlement)
{
    return Frame([&] {
        auto sym = GuardedText(Symbol);
        if (!sym)
            return;
        handlers_.HandlePriceUpdate(*sym, AskPrice, AskSize, BidPrice, BidSize, LastDateTime, LastPrice, LastSize,
                                    OpenPrice, HighPrice, LowPrice, TotalVol, OpenInt, Settlement);
    });
}

platform::HRESULT TCVZADEvent::OnError(std::int32_t Code, const std::string& ErrorMessage)
{
    return Frame([&] {
        // Whatever went wrong while building the line, the line built so far is still logged.
        std::string text;
        try {
            text = std::to_string(Code) + " ";
            text += ErrorMessage;
        } catch (...) {
        }
        handlers_.HandleError(text);
    });
}

platform::HRESULT TCVZADEvent::OnSpecUpdate(const std::string& Symbol, double ContractSize, std::int32_t ExpMonth,
                                            std::int32_t ExpYear, std::int32_t PriceMultiplier, double TickSize,
                                            const std::string& Exchange, const std::string& Name)
{
    return Frame([&] {
        auto sym = GuardedText(Symbol);
        if (!sym)
            return;
        handlers_.HandleSpecUpdate(*sym, ContractSize, ExpMonth, ExpYear, PriceMultiplier, TickSize, Exchange, Name);
    });
}

platform::HRESULT TCVZADEvent::OnTickUpdate(const std::string& Symbol, double AskPrice, std::int32_t AskSize,
                                            double BidPrice, std::int32_t BidSize, double LastDateTime, double LastPrice,
                                            std::int32_t LastSize, std::int32_t TotalVol)
{
    return Frame([&] {
        auto sym = GuardedText(Symbol);
        if (!sym)
            return;
        handlers_.HandleTickUpdate(*sym, AskPrice, AskSize, BidPrice, BidSize, LastDateTime, LastPrice, LastSize, TotalVol);
    });
}

platform::HRESULT TCVZADEvent::OnDepthUpdate(const std::string& Symbol, const Variant& AskPrices,
                                             const Variant& AskSizes, const Variant& BidPrices, const Variant& BidSizes)
{
    return Frame([&] {
        auto sym = GuardedText(Symbol);
        if (!sym)
            return;
        handlers_.HandleDepthUpdate(*sym, AskPrices, AskSizes, BidPrices, BidSizes);
    });
}

platform::HRESULT TCVZADEvent::OnDailyDataUpdate(const std::string& Symbol, const Variant& Dates,
                                                 const Variant& OpenPrices, const Variant& HighPrices,
                                                 const Variant& LowPrices, const Variant& ClosePrices,
                                                 const Variant& Volumes, const Variant& OpenInts, std::int32_t NumRec)
{
    return Frame([&] {
        auto sym = GuardedText(Symbol);
        if (!sym)
            return;
        handlers_.HandleDailyDataUpdate(*sym, Dates, OpenPrices, HighPrices, LowPrices, ClosePrices, Volumes, OpenInts,
                                        NumRec);
    });
}

platform::HRESULT TCVZADEvent::OnMinuteDataUpdate(const std::string& Symbol, const Variant& Dates,
                                                  const Variant& OpenPrices, const Variant& HighPrices,
                                                  const Variant& LowPrices, const Variant& ClosePrices,
                                                  const Variant& Volumes, std::int32_t NumRec)
{
    return Frame([&] {
        auto sym = GuardedText(Symbol);
        if (!sym)
            return;
        handlers_.HandleMinuteDataUpdate(*sym, Dates, OpenPrices, HighPrices, LowPrices, ClosePrices, Volumes, NumRec);
    });
}

platform::HRESULT TCVZADEvent::OnTickDataUpdate(const std::string& Symbol, const Variant& Dates, const Variant& Prices,
                                                const Variant& Volumes, const Variant& Types, std::int32_t NumRec)
{
    return Frame([&] {
        auto sym = GuardedText(Symbol);
        if (!sym)
            return;
        handlers_.HandleTickDataUpdate(*sym, Dates, Prices, Volumes, Types, NumRec);
    });
}

platform::HRESULT TCVZADEvent::OnOrderStatusUpdate(std::int32_t OrderID, const std::string& Account,
                                                   const std::string& AOrderSymbol, std::int32_t AOrderType,
                                                   std::int32_t AOrderMod, std::int32_t AOrderSize, double AOrderPrice,
                                                   std::int32_t AOrderTIF, std::int32_t Status, std::int32_t FilledSize,
                                                   double AvgFilledPrice)
{
    return Frame([&] {
        auto sym = GuardedText(AOrderSymbol);
        if (!sym)
            return;
        handlers_.HandleOrderStatusUpdate(OrderID, Account, *sym, AOrderType, AOrderMod, AOrderSize, AOrderPrice,
                                          AOrderTIF, Status, FilledSize, AvgFilledPrice);
    });
}

platform::HRESULT TCVZADEvent::OnOrderIDAssigned(std::int32_t OldOrderID, std::int32_t NewOrderID)
{
    return Frame([&] { handlers_.HandleOrderIDAssigned(OldOrderID, NewOrderID); });
}

platform::HRESULT TCVZADEvent::OnPositionStatusUpdate(const Variant& Account, const std::string& Symbol, double PosCost,
                                                      std::int32_t PosSize)
{
    return Frame([&] {
        auto sym = GuardedText(Symbol);
        if (!sym)
            return;
        auto account = GuardedText(Account);
        if (!account)
            return;
        handlers_.HandlePositionStatusUpdate(*account, *sym, PosCost, PosSize);
    });
}

platform::HRESULT TCVZADEvent::OnStreamUpdate(const Variant& Symbol, double ADateTime, double APrice,
                                              std::int32_t ASize, std::int32_t AType)
{
    return Frame([&] {
        auto sym = GuardedText(Symbol);
        if (!sym)
            return;
        handlers_.HandleStreamUpdate(*sym, ADateTime, APrice, ASize, AType);
    });
}

TCVZADEvent::BoundCall TCVZADEvent::Bind(std::string_view name, const DispArgs& args)
{
    for (const Member& m : Members())
        if (SameName(m.name, name))
            return BindMember(m, args);
    throw OleError(platform::DISP_E_UNKNOWNNAME, "Unknown name: " + std::string(name));
}

TCVZADEvent::BoundCall TCVZADEvent::BindDispId(std::int32_t dispId, const DispArgs& args)
{
    for (const Member& m : Members())
        if (m.dispId == dispId)
            return BindMember(m, args);
    throw OleError(platform::DISP_E_UNKNOWNNAME, "Unknown DISPID " + std::to_string(dispId));
}

std::int32_t TCVZADEvent::DispIdOf(std::string_view name)
{
    for (const Member& m : Members())
        if (SameName(m.name, name))
            return m.dispId;
    return -1;
}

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
