// The broker's market-data events: stored in the quote record of a subscribed symbol and, while
// the host's stream runs, sent to the host as field-id records (quotes and contract specifications
// to the snapshot inbox, depth levels to the depth inbox).
#include "core/CVOrderServerFormUnit.h"

#include "host/DataStreamUnit.h"
#include "marketdata/FieldIds.h"
#include "platform/Utf8Prefix.h"

#include <algorithm>
#include <cmath>
#include <initializer_list>
#include <limits>

using platform::SafeArray;
using platform::Variant;
using platform::VarType;

namespace {

// A contract description is a line for a person, kept in the symbol's record for the life of the
// program: a longer one from the broker is cut (at a character boundary) to this many bytes.
constexpr std::size_t kDescriptionBytes = 1000;

bool SamePrice(double a, double b)
{
    return std::fabs(a - b) <= 1e-8;
}

// Fills a job with Integer ids and Double values (the same count).
void FillNumeric(TDataStreamJob& job, const std::vector<std::int32_t>& ids, const std::vector<double>& values)
{
    ClearVariant(job.FieldIds);
    ClearVariant(job.Values);
    SafeArray a = SafeArray::Vector(VarType::Integer, static_cast<std::int32_t>(ids.size()));
    SafeArray b = SafeArray::Vector(VarType::Double, static_cast<std::int32_t>(values.size()));
    a.Integers() = ids;
    b.Doubles() = values;
    job.FieldIds = Variant(std::move(a));
    job.Values = Variant(std::move(b));
}

// How deep arrays may nest inside one depth element. The bus limits the nesting of containers in
// a message (64), and every array level of an element takes four of them (its tagged Variant, the
// payload, the bounds-and-elements struct, the element list): a depth call has room for 14 levels;
// deeper elements cannot travel. 12 leaves a margin.
constexpr int kDepthElementNesting = 12;

// Whether the bus can carry the value inside a depth record: every Variant can, except an object
// reference (there is no such thing on the bus) and arrays nested deeper than the message allows.
bool DepthElementTravels(const Variant& value, int nesting = 0)
{
    if (!value.IsArray())
        return value.Type() != VarType::Dispatch;
    if (nesting >= kDepthElementNesting)
        return false;
    if (value.Type() != VarType::Variant)
        return true;
    const std::vector<Variant>& items = value.Array().Variants();
    return std::all_of(items.begin(), items.end(),
                       [&](const Variant& item) { return DepthElementTravels(item, nesting + 1); });
}

// A depth element goes to the host as the broker sent it: Empty, Null, Boolean, Date, numbers,
// text and arrays keep their type and value. A value the bus cannot carry goes as Empty: sent, it
// would fail the host call and end the depth stream.
Variant DepthElement(const Variant& element)
{
    return DepthElementTravels(element) ? element : Variant();
}

// Element i of a one-dimensional depth array; raises when there is none (not an array, two
// dimensions, or an index outside its bounds).
const Variant DepthAt(const Variant& array, std::int32_t i, const char* what)
{
    if (!array.IsArray() || array.Array().Dimensions() != 1)
        throw platform::OleError(platform::DISP_E_TYPEMISMATCH, std::string(what) + " is not a one-dimensional array");
    return array.Array().Get({i});
}

// One depth level's record: the symbol as the broker sent it, level "L" + index, price and size.
void FillDepthLevel(TDataStreamJob& job, const std::string& symbol, double t, std::int32_t index,
                    std::int32_t priceId, std::int32_t sizeId, const Variant& price, const Variant& size)
{
    job.Symbol = symbol;
    ClearVariant(job.FieldIds);
    ClearVariant(job.Values);
    SafeArray ids = SafeArray::Vector(VarType::Integer, 5);
    ids.Integers() = {fieldid::Time, fieldid::DepthLevel, priceId, sizeId, fieldid::DepthZero};
    SafeArray values = SafeArray::Vector(VarType::Variant, 5);
    values.Variants() = {Variant(t), Variant("L" + std::to_string(index)), price, size, Variant(std::int32_t(0))};
    job.FieldIds = Variant(std::move(ids));
    job.Values = Variant(std::move(values));
}

// Why a depth event cannot pass on whole, or "" when it can: more levels than kMaxDepthLevels, a
// level's record too large for a host call (a very long symbol), or more bytes than depth records
// may hold at once. Sides that are no one-dimensional arrays count no levels here; reading them
// fails as before.
std::string DepthEventRefusal(const std::string& symbol, const Variant& askPrices, const Variant& askSizes,
                              const Variant& bidPrices, const Variant& bidSizes)
{
    auto levels = [](const Variant& prices) -> std::size_t {
        if (!prices.IsArray() || prices.Array().Dimensions() != 1)
            return 0;
        return static_cast<std::size_t>(std::max(0, prices.Array().Bound(1).count));
    };
    const std::size_t n = levels(askPrices) + levels(bidPrices);
    if (n > kMaxDepthLevels)
        return std::to_string(n) + " levels, more than the " + std::to_string(kMaxDepthLevels) + " one event may pass on";
    if (n == 0)
        return {};
    // A level's record without its two elements, whose bytes the arrays' estimates count.
    static const std::size_t levelBytes = [] {
        TDataStreamJob sample;
        FillDepthLevel(sample, "", 0.0, std::numeric_limits<std::int32_t>::min(), fieldid::Ask, fieldid::AskSize,
                       Variant(), Variant());
        return WireSizeEstimate(sample);
    }();
    const std::size_t record = levelBytes + symbol.size();
    if (record > kMaxRecordWireBytes)
        return std::to_string(record) + " bytes a level, more than " + std::to_string(kMaxRecordWireBytes) +
               " fit in a host call";
    const std::size_t bytes = n * record + WireSizeEstimate(askPrices) + WireSizeEstimate(askSizes) +
                              WireSizeEstimate(bidPrices) + WireSizeEstimate(bidSizes);
    if (bytes > static_cast<std::size_t>(kDepthByteShare))
        return std::to_string(bytes) + " bytes, more than the " + std::to_string(kDepthByteShare) +
               " depth records may hold at once";
    return {};
}

// The contract-details record of a quote record, from the first contract details the broker sent.
void FillSpecification(TDataStreamJob& job, const TCVOrderServerRealTime& r)
{
    job.Symbol = r.Symbol;
    ClearVariant(job.FieldIds);
    ClearVariant(job.Values);
    SafeArray ids = SafeArray::Vector(VarType::Integer, 6);
    ids.Integers() = {fieldid::Time, fieldid::ContractSize, fieldid::Description, fieldid::Marker, r.SpecFieldId,
                      fieldid::TickSize};
    SafeArray values = SafeArray::Vector(VarType::Variant, 6);
    values.Variants() = {Variant(double(r.UpdateTime)), Variant(r.ContractSize), Variant(r.Name),
                         Variant(std::int32_t(1)), Variant(std::int32_t(1)), Variant(r.TickSize)};
    job.FieldIds = Variant(std::move(ids));
    job.Values = Variant(std::move(values));
}

// The full quote of a quote record, as it is stored now.
void FillFullQuote(TDataStreamJob& job, TCVOrderServerRealTime& r)
{
    job.Symbol = r.Symbol;
    FillNumeric(job,
                {fieldid::Time, fieldid::Open, fieldid::High, fieldid::Low, fieldid::Last, fieldid::Settlement,
                 fieldid::TotalVolume, fieldid::Bid, fieldid::BidSize, fieldid::Ask, fieldid::AskSize,
                 fieldid::LastTradePrice, fieldid::LastTradeSize, fieldid::Marker},
                {r.UpdateTime, r.OpenPrice, r.HighPrice, r.LowPrice, r.LastPrice, r.Settlement, double(r.TotalVol),
                 r.BidPrice, double(r.BidSize), r.AskPrice, double(r.AskSize), r.LastPrice, double(r.LastSize), 1.0});
    r.SentTotalVol = r.TotalVol;
}

// A tick record of the groups in `parts` (TQuoteParts) at the record's values now, with
// `tradeSize` as its last trade size.
void FillTick(TDataStreamJob& job, TCVOrderServerRealTime& r, std::uint8_t parts, double tradeSize)
{
    job.Symbol = r.Symbol;
    std::vector<std::int32_t> ids{fieldid::Time};
    std::vector<double> values{std::max(double(r.UpdateTime), double(r.LastDateTime))};
    if (parts & QuoteTrade) {
        ids.insert(ids.end(), {fieldid::LastTradePrice, fieldid::LastTradeSize, fieldid::TotalVolume});
        values.insert(values.end(), {r.LastPrice, tradeSize, double(r.TotalVol)});
        r.SentTotalVol = r.TotalVol;
    }
    if (parts & QuoteBid) {
        ids.insert(ids.end(), {fieldid::Bid, fieldid::BidSize});
        values.insert(values.end(), {r.BidPrice, double(r.BidSize)});
    }
    if (parts & QuoteAsk) {
        ids.insert(ids.end(), {fieldid::Ask, fieldid::AskSize});
        values.insert(values.end(), {r.AskPrice, double(r.AskSize)});
    }
    FillNumeric(job, ids, values);
}

// The record of a symbol's quote updates that waited for room, merged: the full quote when a full
// quote waited, else a tick record of the groups that changed, at their latest values. Its last
// trade size is the volume traded since the host's last record that carried volume, when it grew
// since; otherwise (no such record yet, or the volume went back) the latest trade's size, as a
// live tick's is: the day's volume before the host had any is not one trade.
void FillWaitingQuote(TDataStreamJob& job, TCVOrderServerRealTime& r)
{
    if (r.QuoteWaiting & QuoteFull) {
        FillFullQuote(job, r);
        return;
    }
    const double size = r.SentTotalVol && r.TotalVol > *r.SentTotalVol
                            ? double(std::int64_t(r.TotalVol) - *r.SentTotalVol)
                            : double(r.LastSize);
    FillTick(job, r, r.QuoteWaiting, size);
}

void QueueSnapshotJobs(const std::vector<TDataStreamJob*>& jobs)
{
    for (TDataStreamJob* job : jobs)
        QueueSnapshotJob(job);
}

} // namespace

void TCVOrderServerForm::HandleSpecUpdate(const std::string& Symbol, double ContractSize, std::int32_t, std::int32_t,
                                          std::int32_t, double TickSize, const std::string&, const std::string& Name)
{
    if (!LoggedIn)
        return;
    const TDateTime t = UtcReferenceTime();
    TDataStreamJob* job = nullptr;
    std::vector<TDataStreamJob*> waited;
    {
        std::lock_guard lock(RealTimeLock);
        std::int32_t index = 0;
        TCVOrderServerRealTime* r = FindRealTime(Symbol, &index);
        if (!r)
            return;
        r->UpdateTime = t;
        if (r->SpecPending) {
            r->Name = platform::Utf8Prefix(Name, kDescriptionBytes);
            r->ContractSize = ContractSize;
            r->TickSize = TickSize;
            r->HasTickSize = true;
            r->SpecFieldId = fieldid::SpecOne;
            r->SpecPending = false;
        }
        if (Streaming && (job = SendOrWait(*r, index, true, 0, waited)))
            FillSpecification(*job, *r);
    }
    QueueSnapshotJobs(waited);
    QueueSnapshotJob(job);
}

void TCVOrderServerForm::HandlePriceUpdate(const std::string& Symbol, double AskPrice, std::int32_t AskSize,
                                           double BidPrice, std::int32_t BidSize, double LastDateTime, double LastPrice,
                                           std::int32_t LastSize, double OpenPrice, double HighPrice, double LowPrice,
                                           std::int32_t TotalVol, std::int32_t, double Settlement)
{
    if (!LoggedIn)
        return;
    const TDateTime t = UtcReferenceTime();
    TDataStreamJob* job = nullptr;
    std::vector<TDataStreamJob*> waited;
    {
        std::lock_guard lock(RealTimeLock);
        std::int32_t index = 0;
        TCVOrderServerRealTime* r = FindRealTime(Symbol, &index);
        if (!r)
            return;
        r->UpdateTime = t;
        r->OpenPrice = OpenPrice;
        r->HighPrice = HighPrice;
        r->LowPrice = LowPrice;
        r->Settlement = Settlement;
        r->TotalVol = TotalVol;
        r->BidPrice = BidPrice;
        r->BidSize = BidSize;
        r->HasBidPrice = true;
        r->AskPrice = AskPrice;
        r->AskSize = AskSize;
        r->HasAskPrice = true;
        // A trade already stored keeps its values: trades come first.
        if (r->LastDateTime == 0) {
            r->LastDateTime = LastDateTime;
            r->HasLastDateTime = true;
            r->LastSize = LastSize;
            r->LastPrice = LastPrice;
        }
        if (Streaming && (job = SendOrWait(*r, index, false, QuoteFull, waited)))
            FillFullQuote(*job, *r);
    }
    QueueSnapshotJobs(waited);
    QueueSnapshotJob(job);
}

void TCVOrderServerForm::HandleTickUpdate(const std::string& Symbol, double AskPrice, std::int32_t AskSize,
                                          double BidPrice, std::int32_t BidSize, double LastDateTime, double LastPrice,
                                          std::int32_t LastSize, std::int32_t TotalVol)
{
    if (!LoggedIn)
        return;
    const TDateTime t = UtcReferenceTime();
    TDataStreamJob* job = nullptr;
    std::vector<TDataStreamJob*> waited;
    {
        std::lock_guard lock(RealTimeLock);
        std::int32_t index = 0;
        TCVOrderServerRealTime* r = FindRealTime(Symbol, &index);
        if (!r)
            return;
        r->UpdateTime = t;
        const bool tradeChanged = !(r->HasLastDateTime && SamePrice(r->LastPrice, LastPrice) &&
                                    r->LastSize == LastSize && r->TotalVol == TotalVol);
        if (tradeChanged) {
            r->LastDateTime = LastDateTime;
            r->HasLastDateTime = true;
            if (TotalVol > r->TotalVol) {
                r->LastSize = static_cast<std::int32_t>(std::int64_t(TotalVol) - r->TotalVol);
                r->TotalVol = TotalVol;
            } else {
                r->LastSize = LastSize;
            }
            r->LastPrice = LastPrice;
        }
        const bool bidChanged = !(r->HasBidPrice && SamePrice(r->BidPrice, BidPrice) && r->BidSize == BidSize);
        if (bidChanged) {
            r->BidPrice = BidPrice;
            r->BidSize = BidSize;
            r->HasBidPrice = true;
        }
        const bool askChanged = !(r->HasAskPrice && SamePrice(r->AskPrice, AskPrice) && r->AskSize == AskSize);
        if (askChanged) {
            r->AskPrice = AskPrice;
            r->AskSize = AskSize;
            r->HasAskPrice = true;
        }
        // A job is taken only when a record goes out, so unchanged ticks cost the pool nothing.
        const std::uint8_t parts = (tradeChanged ? QuoteTrade : 0) | (bidChanged ? QuoteBid : 0) |
                                   (askChanged ? QuoteAsk : 0);
        if (Streaming && parts && (job = SendOrWait(*r, index, false, parts, waited)))
            FillTick(*job, *r, parts, double(r->LastSize));
    }
    QueueSnapshotJobs(waited);
    QueueSnapshotJob(job);
}

void TCVOrderServerForm::HandleStreamUpdate(const std::string& Symbol, double ADateTime, double APrice,
                                            std::int32_t ASize, std::int32_t)
{
    if (!LoggedIn)
        return;
    const TDateTime t = UtcReferenceTime();
    TDataStreamJob* job = nullptr;
    std::vector<TDataStreamJob*> waited;
    {
        std::lock_guard lock(RealTimeLock);
        std::int32_t index = 0;
        TCVOrderServerRealTime* r = FindRealTime(Symbol, &index);
        if (!r)
            return;
        r->UpdateTime = t;
        r->LastDateTime = ADateTime;
        r->HasLastDateTime = true;
        r->LastSize = ASize;
        r->LastPrice = APrice;
        if (Streaming && (job = SendOrWait(*r, index, false, QuoteTrade, waited))) {
            job->Symbol = r->Symbol;
            FillNumeric(*job, {fieldid::Time, fieldid::LastTradePrice, fieldid::LastTradeSize},
                        {std::max(double(t), ADateTime), r->LastPrice, double(r->LastSize)});
        }
    }
    QueueSnapshotJobs(waited);
    QueueSnapshotJob(job);
}

void TCVOrderServerForm::TWaitingRecords::Add(std::int32_t Index)
{
    const auto i = static_cast<std::size_t>(Index);
    if (i >= Queued.size())
        Queued.resize(i + 1);
    if (Queued[i])
        return;
    Queued[i] = true;
    Order.push_back(Index);
}

std::int32_t TCVOrderServerForm::TWaitingRecords::TakeFirst()
{
    const std::int32_t index = Order.front();
    Order.pop_front();
    Queued[static_cast<std::size_t>(index)] = false;
    return index;
}

void TCVOrderServerForm::TWaitingRecords::Clear()
{
    Order.clear();
    Queued.clear();
}

TDataStreamJob* TCVOrderServerForm::SendOrWait(TCVOrderServerRealTime& Record, std::int32_t Index, bool Specification,
                                               std::uint8_t QuoteParts, std::vector<TDataStreamJob*>& Jobs)
{
    TWaitingRecords& waiting = Specification ? WaitingSpecs : WaitingQuotes;
    const TJobLane lane = Specification ? TJobLane::Spec : TJobLane::Quote;
    // Nothing waits before it: the record goes out as it is.
    if (waiting.Order.empty() && StreamLaneHasRoom(lane))
        if (TDataStreamJob* job = AcquireStreamJob(lane))
            return job;
    // It waits behind the others, merged with what of it already waits: a record built and then
    // dropped for want of room would be work for nothing, and a symbol waits once however fast it
    // changes, so the records waiting are bounded by the symbols subscribed.
    bool& spec = Record.SpecWaiting;
    if (Specification ? spec : Record.QuoteWaiting != 0)
        CountFoldedQuoteUpdates(1);
    if (Specification)
        spec = true;
    else
        Record.QuoteWaiting |= QuoteParts;
    waiting.Add(Index);
    TakeWaitingRecords(Jobs);
    return nullptr;
}

void TCVOrderServerForm::TakeWaitingRecords(std::vector<TDataStreamJob*>& Jobs)
{
    auto drain = [&](TWaitingRecords& waiting, bool specification) {
        const TJobLane lane = specification ? TJobLane::Spec : TJobLane::Quote;
        for (int pass = 0; pass < 2; ++pass) {
            while (!waiting.Order.empty()) {
                TCVOrderServerRealTime& r = *RealTimeList[static_cast<std::size_t>(waiting.Order.front())];
                // A symbol unsubscribed meanwhile, or subscribed afresh in the same record, has
                // nothing waiting any more.
                if (r.Subscriptions == 0 || !(specification ? r.SpecWaiting : r.QuoteWaiting != 0)) {
                    r.SpecWaiting = specification ? false : r.SpecWaiting;
                    r.QuoteWaiting = specification ? r.QuoteWaiting : 0;
                    waiting.TakeFirst();
                    continue;
                }
                TDataStreamJob* job = StreamLaneHasRoom(lane) ? AcquireStreamJob(lane) : nullptr;
                if (!job)
                    break;
                waiting.TakeFirst();
                if (specification) {
                    r.SpecWaiting = false;
                    FillSpecification(*job, r);
                } else {
                    FillWaitingQuote(*job, r);
                    r.QuoteWaiting = 0;
                }
                Jobs.push_back(job);
            }
            if (waiting.Order.empty())
                return;
            // Ask to be told of room, then look once more: room that came meanwhile told no one.
            if (!FeedRoomHookSet) {
                SetStreamRoomHook([handle = FeedRoomTarget.Handle()] { platform::PostMessage(handle, 1, 0, 0); });
                FeedRoomHookSet = true;
            }
            WantStreamRoom(lane);
            if (!StreamLaneHasRoom(lane))
                return;
        }
    };
    drain(WaitingSpecs, true);
    drain(WaitingQuotes, false);
}

void TCVOrderServerForm::TFeedRoomTarget::WndProc(platform::Message&)
{
    form_.SendWaitingRecords();
}

void TCVOrderServerForm::SendWaitingRecords()
{
    if (!Streaming || !LoggedIn)
        return;
    std::vector<TDataStreamJob*> jobs;
    {
        std::lock_guard lock(RealTimeLock);
        TakeWaitingRecords(jobs);
    }
    QueueSnapshotJobs(jobs);
}

void TCVOrderServerForm::HandleDepthUpdate(const std::string& Symbol, const Variant& AskPrices,
                                           const Variant& AskSizes, const Variant& BidPrices, const Variant& BidSizes)
{
    if (!LoggedIn || !Streaming)
        return;
    // Refused before it takes a job; a broker that sends one such event tends to send a stream of
    // them, which the log counts rather than lists.
    if (const std::string why = DepthEventRefusal(Symbol, AskPrices, AskSizes, BidPrices, BidSizes); !why.empty()) {
        ReportRefusedRecord("Depth event for \"" + ShortSymbol(Symbol) + "\" refused: " + why);
        return;
    }
    const double t = UtcReferenceTime();
    auto side = [&](const Variant& prices, const Variant& sizes, std::int32_t priceId, std::int32_t sizeId) {
        if (!prices.IsArray() || prices.Array().Dimensions() != 1)
            throw platform::OleError(platform::DISP_E_TYPEMISMATCH, "Depth prices are not a one-dimensional array");
        const platform::ArrayBound bound = prices.Array().Bound(1);
        for (std::int64_t i = bound.lower; i <= std::int64_t(bound.upper()); ++i) {
            const auto index = static_cast<std::int32_t>(i);
            // Read both elements before taking a job: a level that cannot be read costs none.
            const Variant price = DepthElement(DepthAt(prices, index, "Depth prices"));
            const Variant size = DepthElement(DepthAt(sizes, index, "Depth sizes"));
            TDataStreamJob* job = AcquireStreamJob(TJobLane::Depth);
            if (!job)
                continue;   // depth holds its share of jobs: the level is dropped (and counted)
            FillDepthLevel(*job, Symbol, t, index, priceId, sizeId, price, size);
            QueueDepthJob(job);
        }
    };
    side(AskPrices, AskSizes, fieldid::Ask, fieldid::AskSize);
    side(BidPrices, BidSizes, fieldid::Bid, fieldid::BidSize);
}
