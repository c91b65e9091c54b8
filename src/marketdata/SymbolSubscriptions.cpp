// The host's symbol subscriptions and the stream to it: the symbol map and quote records, the
// broker's subscription calls, snapshots re-sent to a host that subscribes again, and the start
// and stop of the host-feed threads.
#include "core/CVOrderServerFormUnit.h"

#include "host/CallbackThreadUnit.h"
#include "host/DataStreamUnit.h"
#include "marketdata/FieldIds.h"
#include "marketdata/HistoryRequests.h"
#include "support/timetoolunit.h"

#include <optional>

using platform::SafeArray;
using platform::Variant;
using platform::VarType;

namespace {

constexpr std::int32_t kQuoteBit = 1;
constexpr std::int32_t kDepthBit = 2;

// The symbol as text with a-z upper-cased; nothing when the variant has no text form.
std::optional<std::string> UpperSymbol(const Variant& symbol)
{
    std::string text;
    try {
        text = symbol.ToString();
    } catch (...) {
        return std::nullopt;
    }
    for (char& c : text)
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
    return text;
}

// One guarded proxy call with the symbol as its only argument; a failure is ignored.
void CallProxy(const Variant& proxy, const char* method, const std::string& symbol)
{
    try {
        platform::DispatchPtr object = proxy.ToDispatch();
        if (!object)
            return;
        Variant arg(symbol);
        platform::InvokeByRef(*object, method, {&arg});
    } catch (...) {
    }
}

} // namespace

TDateTime TCVOrderServerForm::UtcReferenceTime()
{
    const TDateTime local = ReferenceTime();
    return LocalTimeTool ? LocalTimeTool->ToUtc(local) : local;
}

TCVOrderServerRealTime* TCVOrderServerForm::FindRealTime(const std::string& Symbol, std::int32_t* Index)
{
    // The map's keys compare without regard to case: the event's symbol is looked up as it came.
    auto it = SymbolMap.find(Symbol);
    if (it == SymbolMap.end())
        return nullptr;
    const auto index = static_cast<std::size_t>(it->second->Index);
    if (Index)
        *Index = it->second->Index;
    return index < RealTimeList.size() ? RealTimeList[index].get() : nullptr;
}

bool TCVOrderServerForm::TSubscribedGate::IsSubscribed(const std::string& Symbol)
{
    std::shared_lock lock(Lock);
    return Form && Form->SymbolMap.count(Symbol) != 0;
}

TDataStreamJob* TCVOrderServerForm::BuildSnapshotJob(const TCVOrderServerRealTime& Record, bool IsSpecification)
{
    // Only a host that subscribes a known symbol again asks for these: an answer to its call,
    // never dropped for want of a job.
    TDataStreamJob* job = AcquireStreamJob(TJobLane::Answer);
    if (!job)
        return nullptr;
    job->Symbol = Record.Symbol;
    ClearVariant(job->FieldIds);
    ClearVariant(job->Values);
    if (IsSpecification) {
        const int n = Record.HasTickSize ? 6 : 5;
        SafeArray ids = SafeArray::Vector(VarType::Integer, n);
        SafeArray values = SafeArray::Vector(VarType::Variant, n);
        const std::int32_t idList[] = {fieldid::Time, fieldid::ContractSize, fieldid::Description, fieldid::Marker,
                                       fieldid::SpecOne, fieldid::TickSize};
        std::copy(idList, idList + n, ids.Integers().begin());
        auto& v = values.Variants();
        v[0] = Variant::FromDate(Record.UpdateTime);
        v[1] = Variant(Record.ContractSize);
        v[2] = Variant(Record.Name);
        v[3] = Variant(std::int32_t(1));
        v[4] = Variant(std::int32_t(1));
        if (Record.HasTickSize)
            v[5] = Variant(Record.TickSize);
        job->FieldIds = Variant(std::move(ids));
        job->Values = Variant(std::move(values));
    } else {
        SafeArray ids = SafeArray::Vector(VarType::Integer, 12);
        SafeArray values = SafeArray::Vector(VarType::Double, 12);
        ids.Integers() = {fieldid::Time,        fieldid::Open, fieldid::High,    fieldid::Low,
                          fieldid::Last,        fieldid::Settlement, fieldid::TotalVolume, fieldid::Bid,
                          fieldid::BidSize,     fieldid::Ask,  fieldid::AskSize, fieldid::Marker};
        values.Doubles() = {Record.UpdateTime,        Record.OpenPrice,  Record.HighPrice,
                            Record.LowPrice,          Record.LastPrice,  Record.Settlement,
                            double(Record.TotalVol),  Record.BidPrice,   double(Record.BidSize),
                            Record.AskPrice,          double(Record.AskSize), 1.0};
        job->FieldIds = Variant(std::move(ids));
        job->Values = Variant(std::move(values));
    }
    return job;
}

namespace {

// The common part of AddSymbol and AddDepthSymbol: sets the bits, makes the record of a new
// symbol, and for a known one builds both snapshots. Returns the bits that were clear before.
struct AddResult {
    std::int32_t newBits = 0;
    TDataStreamJob* spec = nullptr;
    TDataStreamJob* quote = nullptr;
};

} // namespace

static AddResult AddSubscription(TCVOrderServerForm& form, const std::string& symbol, std::int32_t bits)
{
    AddResult r;
    std::lock_guard lock(form.RealTimeLock);
    auto it = form.SymbolMap.find(symbol);
    if (it != form.SymbolMap.end()) {
        TCVOrderServerRealTime& record = *form.RealTimeList[static_cast<std::size_t>(it->second->Index)];
        r.newBits = bits & ~record.Subscriptions;
        record.Subscriptions |= bits;
        r.spec = form.BuildSnapshotJob(record, true);
        r.quote = form.BuildSnapshotJob(record, false);
        if (r.quote)
            record.SentTotalVol = record.TotalVol;
        return r;
    }
    // A new subscription starts from a record with default values: the symbol's retired record
    // when it had one (indices stay valid either way: records are never removed), else a new one.
    auto record = std::make_unique<TCVOrderServerRealTime>();
    record->Symbol = symbol;
    record->Subscriptions = bits;
    std::int32_t index;
    if (auto retired = form.RetiredRealTime.find(symbol); retired != form.RetiredRealTime.end()) {
        index = retired->second;
        form.RetiredRealTime.erase(retired);
        *form.RealTimeList[static_cast<std::size_t>(index)] = std::move(*record);
    } else {
        form.RealTimeList.push_back(std::move(record));
        index = static_cast<std::int32_t>(form.RealTimeList.size() - 1);
    }
    {
        std::unique_lock gate(form.SubscribedGate->Lock);
        form.SymbolMap.emplace(symbol, std::make_unique<TkvIndexMapper>(index));
    }
    r.newBits = bits;
    return r;
}

// Clears one bit; the entry goes when no bit is left. True when the bit was set.
static bool RemoveSubscription(TCVOrderServerForm& form, const std::string& symbol, std::int32_t bit)
{
    std::lock_guard lock(form.RealTimeLock);
    auto it = form.SymbolMap.find(symbol);
    if (it == form.SymbolMap.end())
        return false;
    TCVOrderServerRealTime& record = *form.RealTimeList[static_cast<std::size_t>(it->second->Index)];
    const bool wasSet = (record.Subscriptions & bit) != 0;
    record.Subscriptions &= ~bit;
    if (record.Subscriptions == 0) {
        form.RetiredRealTime[it->first] = it->second->Index;
        std::unique_lock gate(form.SubscribedGate->Lock);
        form.SymbolMap.erase(it);
    }
    return wasSet;
}

void TCVOrderServerForm::AddSymbol(const Variant& Symbol)
{
    if (!Ready)
        return;
    const auto symbol = UpperSymbol(Symbol);
    if (!symbol)
        return;
    const AddResult r = AddSubscription(*this, *symbol, kQuoteBit);
    QueueSnapshotJob(r.spec);
    QueueSnapshotJob(r.quote);
    if (r.newBits & kQuoteBit)
        CallProxy(BrokerProxy, "SubscribeContract", *symbol);
}

void TCVOrderServerForm::AddDepthSymbol(const Variant& ASymbol)
{
    if (!Ready)
        return;
    const auto symbol = UpperSymbol(ASymbol);
    if (!symbol)
        return;
    const AddResult r = AddSubscription(*this, *symbol, kQuoteBit | kDepthBit);
    QueueSnapshotJob(r.spec);
    QueueSnapshotJob(r.quote);
    if (r.newBits & kQuoteBit)
        CallProxy(BrokerProxy, "Subscribe", *symbol);
    if (r.newBits & kDepthBit)
        CallProxy(BrokerProxy, "SubscribeDepth", *symbol);
}

void TCVOrderServerForm::DeleteSymbol(const Variant& Symbol)
{
    if (!Ready)
        return;
    const auto symbol = UpperSymbol(Symbol);
    if (symbol && RemoveSubscription(*this, *symbol, kQuoteBit))
        CallProxy(BrokerProxy, "UnsubscribeContract", *symbol);
}

void TCVOrderServerForm::DeleteDepthSymbol(const Variant& ASymbol)
{
    if (!Ready)
        return;
    const auto symbol = UpperSymbol(ASymbol);
    if (symbol && RemoveSubscription(*this, *symbol, kDepthBit))
        CallProxy(BrokerProxy, "UnsubscribeDepth", *symbol);
}

void TCVOrderServerForm::StartStreaming()
{
    if (!Ready)
        return;
    if (Streaming)
        StopStreaming();
    Streaming = true;
    StartSnapshotServer();
    StartHistoryServer();
    StartDepthServer();
    // Posted once while one waits: the event queue paces its deliveries, and a host restarting
    // its stream in a loop must not queue its messages ahead of everyone else's. A waiting
    // stream-start message queues the marker when it runs, after the latest start's reset.
    QueuePost(WM_SRV_REFRESHSTATUS, 0, 1, 0, true);
    QueuePost(WM_SRV_STREAMSTARTED, 0, 1, 0, true);
}

void TCVOrderServerForm::StopStreaming()
{
    Streaming = false;
    if (!Ready)
        return;
    std::vector<std::string> symbols;
    {
        std::lock_guard lock(RealTimeLock);
        for (const auto& entry : SymbolMap)
            symbols.push_back(entry.first);
    }
    for (const std::string& symbol : symbols) {
        DeleteSymbol(Variant(symbol));
        DeleteDepthSymbol(Variant(symbol));
    }
    {
        // Every symbol has gone: nothing is left to send.
        std::lock_guard lock(RealTimeLock);
        WaitingSpecs.Clear();
        WaitingQuotes.Clear();
    }
    StopSnapshotServer();
    StopHistoryServer();
    StopDepthServer();
    QueuePost(WM_SRV_REFRESHSTATUS, 0, 1, 0, true);
}

void TCVOrderServerForm::QueueStreamMarker()
{
    // The history inbox accepts again: requests whose records were lost with the old threads, and
    // those that waited for the stream, go to the broker now.
    SettleHistoryNotes();
    WakeHistoryDispatch();
    TDataStreamJob* job = AcquireStreamJob(TJobLane::Answer);
    if (!job)
        return;
    job->Symbol = StreamMarkerSymbol;
    SafeArray ids = SafeArray::Vector(VarType::Integer, 1);
    ids.Integers()[0] = fieldid::Marker;
    SafeArray values = SafeArray::Vector(VarType::Double, 1);
    values.Doubles()[0] = -1.0;
    job->FieldIds = Variant(std::move(ids));
    job->Values = Variant(std::move(values));
    QueueSnapshotJob(job);
}
