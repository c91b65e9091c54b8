#include "broker/CVZADEventUnit.h"

#include "host/DataStreamUnit.h"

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
constexpr std::uint8_t kSpecKind = 4;

} // namespace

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

platform::Variant TZADEventQueue::Invoke(std::string_view name, DispArgs& args)
{
    TCVZADEvent::BoundCall call = TCVZADEvent::Bind(name, args);
    const std::int32_t dispId = TCVZADEvent::DispIdOf(name);
    const int kind = MarketKind(dispId);
    if (kind >= 0) {
        // Events are merged by the symbol exactly as the broker spelt it (depth records keep
        // that spelling); one whose symbol is not text is never merged (its handler drops it).
        std::string key = GuardedText(args[0].value).value_or(std::string());
        TCVZADEvent::BoundCall displaced;
        std::unique_lock lock(lock_);
        displaced = AddMarketData(dispId, static_cast<std::uint8_t>(kind), std::move(key), std::move(call));
        UnlockAndWake(lock);
        return {};   // `displaced` is freed here, outside the lock
    }
    std::unique_lock lock(lock_);
    // A full priority lane holds a broker thread until the main thread makes room. The main
    // thread cannot wait for itself (a broker may raise events inside a call it serves), nor does
    // anyone wait once the program ends.
    if (std::this_thread::get_id() != mainThread_)
        while (priority_.size() >= kLaneQuota && !closing_ && !platform::Terminating())
            room_.wait_for(lock, std::chrono::milliseconds(50));
    priority_.push_back({dispId, std::move(call)});
    UnlockAndWake(lock);
    return {};
}

TCVZADEvent::BoundCall TZADEventQueue::AddMarketData(std::int32_t dispId, std::uint8_t kind, std::string key,
                                                     TCVZADEvent::BoundCall call)
{
    const std::uint64_t seq = ++seq_;
    Symbol* symbol = nullptr;
    if (!key.empty()) {
        auto [it, added] = symbols_.try_emplace(key);
        symbol = &it->second;
        if (added)
            symbol->key = std::move(key);
    }
    if (line_.size() >= kMergeFrom && symbol && symbol->hasLast[kind]) {
        ++merged_;
        CountMarketDataEvents(1, 0);
        if (kind == kSpecKind)
            return call;   // only a symbol's first specification is stored: keep the waiting one
        // In place: the symbol keeps its place in the line, so a symbol that updates faster than
        // the line drains still comes round.
        MarketEvent& e = *symbol->last[kind];
        if (!e.raised && symbol->waiting.back() != symbol->last[kind]) {
            e.raised = true;   // now later than events behind it in the line
            ++symbol->raised;
        }
        e.seq = seq;
        e.dispId = dispId;
        std::swap(e.call, call);
        return call;
    }
    if (line_.size() >= kLaneQuota) {
        ++dropped_;
        CountMarketDataEvents(0, 1);
        if (symbol && symbol->waiting.empty())
            symbols_.erase(symbols_.find(symbol->key));
        return call;
    }
    auto it = line_.insert(line_.end(), MarketEvent{dispId, std::move(call), seq, kind, false, symbol});
    if (symbol) {
        symbol->waiting.push_back(it);
        symbol->last[kind] = it;
        symbol->hasLast[kind] = true;
    }
    return {};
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
        symbols_.erase(symbols_.find(symbol->key));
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

bool TZADEventQueue::TakeNext(Queued& out)
{
    if (!priority_.empty()) {
        out = std::move(priority_.front());
        priority_.pop_front();
        if (priority_.size() + 1 == kLaneQuota)
            room_.notify_all();
        return true;
    }
    if (line_.empty())
        return false;
    // The event at the head of the line, unless its symbol holds an event that arrived before
    // it: a merge put a later event into the head's place, and a symbol's events run in the order
    // they (last) arrived, since the tick and price handlers compare each with the one before.
    Line::iterator next = line_.begin();
    if (Symbol* symbol = next->symbol; symbol && symbol->raised > 0) {
        for (const Line::iterator& w : symbol->waiting)
            if (w->seq < next->seq)
                next = w;
    }
    out.dispId = next->dispId;
    out.call = std::move(next->call);
    ForgetFromSymbol(next);
    line_.erase(next);
    return true;
}

void TZADEventQueue::WndProc(platform::Message& message)
{
    if (message.Msg != kDeliverEvent)
        return;
    {
        std::lock_guard lock(lock_);
        wakePending_ = false;   // events that come from now on wake again, also a nested loop
    }
    const auto deadline = std::chrono::steady_clock::now() + kBatchBudget;
    for (;;) {
        Queued event;
        {
            std::lock_guard lock(lock_);
            if (!TakeNext(event))
                break;
        }
        // One event at a time: a handler may pump messages, and a wake handled inside it goes on
        // with the next event in order.
        target_->ReportQueuedFailure(event.dispId, event.call(*target_));
        event.call = nullptr;
        if (std::chrono::steady_clock::now() >= deadline)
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
