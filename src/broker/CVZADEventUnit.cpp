/*
 * Implements the broker event sink. Each of the thirteen On… members runs its controller handler
 * call inside Frame, which turns any exception into a failure HRESULT and keeps its message in
 * errorDescription_. A single table, Members, ties each event's name, DISPID and argument count to
 * a binder; Bind, BindDispId and DispIdOf search it to turn a late-bound call into a BoundCall
 * that runs later on a TCVZADEvent. When a queued call fails, ReportQueuedFailure logs it through
 * HandleError, using failures_ (indexed by DISPID) to log each kind once and then count repeats.
 * FlushFailureCounts writes the counts that are due.
 */
#include "broker/CVZADEventUnit.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <optional>
#include <vector>

using platform::DispArgs;
using platform::OleError;
using platform::Variant;

namespace {

// Event texts arrive as UTF-8, which is already the program's text.
std::optional<std::string> GuardedText(const std::string& wide)
{
    // The string overload always yields a value, so the !sym checks after it never drop an event;
    // only the Variant overload below can yield none.
    return wide;
}

std::optional<std::string> GuardedText(const Variant& value)
{
    // Yields none whenever the Variant's ToString raises, and the caller then drops the event with
    // a success result and no log line.
    return EventArgumentText(value);
}

// Argument coercion as a dual interface's dispatch applies it.
struct Coerce {
    // Holds only a reference to the call's arguments. Each binder copies the coerced values into
    // its lambda's captures, so the BoundCall it returns stays valid after args is gone.
    const DispArgs& args;
    // A value that cannot convert raises here, inside the binder, so the error comes from Bind or
    // BindDispId rather than from the queued call.
    std::int32_t I(std::size_t k) const { return args[k].value.ToInteger(); }
    double D(std::size_t k) const { return args[k].value.ToDouble(); }
    std::string S(std::size_t k) const { return args[k].value.ToString(); }
    Variant V(std::size_t k) const { return args[k].value; }
};

// One event member. argc is the exact argument count required, and bind coerces arguments at the
// positions the member's signature gives them.
struct Member {
    const char* name;
    std::int32_t dispId;
    std::size_t argc;
    std::function<TCVZADEvent::BoundCall(const Coerce&)> bind;
};

// Allocated once and never destroyed, so the table stays usable during static destruction. Lookups
// match by name or DISPID, so table order only decides which entry wins a duplicate. Each dispId
// must stay within 0..13 so failures_ can count it.
const std::vector<Member>& Members()
{
    // In slot order.
    static const std::vector<Member>* members = new std::vector<Member>{
        {"OnStatusUpdate", 1, 1,
         [](const Coerce& a) -> TCVZADEvent::BoundCall {
             // For example, an argument 2 binds a call that runs e.OnStatusUpdate(2) when it is
             // invoked.
             return [s = a.I(0)](TCVZADEvent& e) { return e.OnStatusUpdate(s); };
         }},
        {"OnPriceUpdate", 3, 14,
         [](const Coerce& a) -> TCVZADEvent::BoundCall {
             // Fourteen positional arguments, 0 through 13, in the member's parameter order. A
             // change here must keep argc at 14 and match the signature of OnPriceUpdate.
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
             // The four depth arrays pass through as Variants, copied and not converted. Their
             // shape is left to the handler.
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
             // The account stays a Variant; the member itself converts it to text and drops the
             // event when it cannot.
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
    // Compares byte by byte, ignoring ASCII case, so "onerror" matches "OnError". Casting to
    // unsigned char keeps std::tolower defined for bytes above 127. The size test first makes
    // strings of different length fail at once.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

TCVZADEvent::BoundCall BindMember(const Member& m, const DispArgs& args)
{
    // Checked before any coercion, so the fixed indices in each binder are always in range.
    platform::RequireArgCount(args, m.argc, m.name);
    return m.bind(Coerce{args});
}

} // namespace

std::optional<std::string> EventArgumentText(const Variant& value)
{
    try {
        // Any exception from the conversion becomes none, not just conversion errors.
        return value.ToString();
    } catch (...) {
        return std::nullopt;
    }
}

// ---------------------------------------------------------------------------------------------
// TCVZADEvent

TCVZADEvent::TCVZADEvent(IZADEventHandlers* handlers) : handlers_(handlers ? *handlers : ControllerEventHandlers()) {}

// The frame of every member: an exception becomes the failure result, its message the description.
template <class Body>
platform::HRESULT TCVZADEvent::Frame(Body&& body)
{
    try {
        // The body runs synchronously, so the references its lambda captures stay valid.
        body();
        return platform::S_OK;
    } catch (...) {
        const auto error = std::current_exception();
        // Set only on failure. After a success, ErrorDescription still returns the previous
        // failure's message.
        errorDescription_ = platform::ExceptionText(error);
        return platform::ExceptionCode(error);
    }
}

const char* TCVZADEvent::MemberName(std::int32_t DispId)
{
    // A linear search over the table; an unknown DISPID gets the generic name "event" for log
    // lines.
    for (const Member& m : Members())
        if (m.dispId == DispId)
            return m.name;
    return "event";
}

std::uint64_t TCVZADEvent::Now() const
{
    // An empty clock_ falls back to the platform tick count.
    return clock_ ? clock_() : platform::GetTickCount64();
}

void TCVZADEvent::LogLine(const std::string& text)
{
    // Exceptions from the handler are swallowed here, so failure reporting itself never throws.
    try {
        handlers_.HandleError(text);
    } catch (...) {
        // Nothing further to tell it to.
    }
}

void TCVZADEvent::ReportQueuedFailure(std::int32_t DispId, HRESULT Result)
{
    // Success and warning results (zero or positive) are not failures and leave the counts
    // untouched.
    if (Result >= 0)
        return;
    const std::uint64_t now = Now();
    char code[16];
    // Prints the HRESULT's bit pattern as eight hex digits. For example, -2147024809 becomes
    // "80070057", and the text reads "(80070057): " followed by the description.
    std::snprintf(code, sizeof code, "%08X", static_cast<unsigned>(Result));
    // Reads the description the most recent failing Frame on this object left. It therefore
    // belongs to Result only if nothing else failed in between.
    const std::string what = std::string("(") + code + "): " + errorDescription_;
    // A DISPID outside 0..13 has no counter, so every such failure is logged in full.
    if (DispId < 0 || static_cast<std::size_t>(DispId) >= failures_.size()) {
        LogLine(std::string("Broker event ") + MemberName(DispId) + " failed " + what);
        return;
    }
    // When Occur returns true, this failure is written out in full. Otherwise it has only been
    // counted.
    if (failures_[static_cast<std::size_t>(DispId)].Occur(now, what)) {
        LogLine(std::string("Broker event ") + MemberName(DispId) + " failed " + what);
        return;
    }
    // Flushes with the same timestamp, so a later failure can write any count line that has come
    // due, for any kind, not only this one.
    FlushFailureCounts(now);
}

void TCVZADEvent::FlushFailureCounts()
{
    FlushFailureCounts(Now());
}

void TCVZADEvent::FlushFailureCounts(std::uint64_t now)
{
    // Walks all fourteen slots, including the unused slot 0. For example, with more 5 and seconds
    // 61 it writes "Broker event OnTickUpdate failed 5 more times in 61 s, the last " followed by
    // the stored text.
    for (std::size_t d = 0; d < failures_.size(); ++d)
        if (const auto count = failures_[d].Due(now))
            LogLine(std::string("Broker event ") + MemberName(static_cast<std::int32_t>(d)) + " failed " +
                    std::to_string(count->more) + " more times in " + std::to_string(count->seconds) +
                    " s, the last " + count->last);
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
        // Always a value for a std::string symbol, so the event always reaches the handler.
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
        // The line is built in its own try, so a throw from to_string or the append still logs the
        // part built so far. An exception from HandleError itself still reaches Frame.
        try {
            text = std::to_string(Code) + " ";
            text += ErrorMessage;
        } catch (...) {
        }
        // An error event is logged unconditionally, even with empty text.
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
        // The symbol is checked before the account. Either one being unreadable, such as a Null
        // account, drops the event with a success result.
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
        // The symbol is a Variant here, so a Null or array symbol drops the stream event without a
        // log line.
        auto sym = GuardedText(Symbol);
        if (!sym)
            return;
        handlers_.HandleStreamUpdate(*sym, ADateTime, APrice, ASize, AType);
    });
}

TCVZADEvent::BoundCall TCVZADEvent::Bind(std::string_view name, const DispArgs& args)
{
    // Takes the first entry whose name matches without regard to case. The binder's argument-count
    // or coercion errors propagate to the caller.
    for (const Member& m : Members())
        if (SameName(m.name, name))
            return BindMember(m, args);
    // The message carries the name as given, so the caller can see what was asked for.
    throw OleError(platform::DISP_E_UNKNOWNNAME, "Unknown name: " + std::string(name));
}

TCVZADEvent::BoundCall TCVZADEvent::BindDispId(std::int32_t dispId, const DispArgs& args)
{
    // An exact DISPID match; BindMember then checks the argument count as Bind does.
    for (const Member& m : Members())
        if (m.dispId == dispId)
            return BindMember(m, args);
    throw OleError(platform::DISP_E_UNKNOWNNAME, "Unknown DISPID " + std::to_string(dispId));
}

std::int32_t TCVZADEvent::DispIdOf(std::string_view name)
{
    // Only looks the name up and binds nothing, so no argument checks run; -1 means no member has
    // that name.
    for (const Member& m : Members())
        if (SameName(m.name, name))
            return m.dispId;
    return -1;
}
