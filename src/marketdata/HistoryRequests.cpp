// History requests: the host's requests are queued, sent to the broker proxy one at a time
// ("RequestData"), ended at once when they reach too far back, and turned from the broker's daily,
// minute and tick data events into history records for the host. Every request that is not
// cancelled ends with exactly one end record (RowCount 0, InProgress 0). All of it runs on the
// main thread; the locks are taken all the same.
#include "core/CVOrderServerFormUnit.h"

#include "host/DataStreamUnit.h"
#include "marketdata/FieldIds.h"
#include "marketdata/HistoryRequests.h"
#include "platform/Messages.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <mutex>
#include <new>
#include <string>
#include <vector>

using platform::SafeArray;
using platform::Variant;
using platform::VarType;

TkvRequestBuffer* HistoryRequestBuffer = nullptr;

namespace {

std::once_flag g_historyInit;

constexpr int kDispatchDelayMs = 50;
constexpr int kDispatchPollMs = 250;

// Milliseconds a pending request may go without history data, by kind 0 to 3.
constexpr std::array<std::uint32_t, 4> HistoryTimeouts = {15000, 15000, 15000, 25000};

// A job whose every field the history thread reads is set; the arrays are empty.
void ResetHistoryJob(TDataStreamJob& job, const std::string& symbol, std::int32_t kind, std::int32_t tag)
{
    ClearVariant(job.FieldIds);
    ClearVariant(job.Values);
    job.Symbol = symbol;
    job.Kind = kind;
    job.Tag = tag;
    job.IsTick = kind == historykind::Tick;
    job.IsNotice = false;
    job.DayNumber = 0;
    job.RowCount = 0;
    job.InProgress = 0;
}

// A job for an end record or rows: the host waits for them, so they come from the pool even when
// it is exhausted (the pool then makes one beyond its capacity).
TDataStreamJob* AcquireHistoryJob()
{
    return AcquireStreamJob(TJobLane::History);
}

// One column of a broker event, read as doubles. Checked once before any row is read.
class TColumn {
public:
    explicit TColumn(const Variant* v) : v_(v) {}
    bool Constant() const { return v_ == nullptr; }
    // A one-dimensional array indexed from 0 with at least `rows` elements.
    bool Holds(std::int32_t rows) const
    {
        if (!v_ || !v_->IsArray())
            return false;
        const SafeArray& a = v_->Array();
        return a.Dimensions() == 1 && a.Bound(1).lower == 0 && a.Bound(1).count >= rows;
    }
    // Raises when the element has no number form.
    double At(std::int32_t i) const
    {
        const SafeArray& a = v_->Array();
        switch (a.ElementType()) {
        case VarType::Double:
        case VarType::Date: return a.Doubles()[static_cast<std::size_t>(i)];
        case VarType::Integer: return a.Integers()[static_cast<std::size_t>(i)];
        default: return a.GetFlat(static_cast<std::size_t>(i)).ToDouble();
        }
    }

private:
    const Variant* v_;
};

std::int64_t FloorDiv(std::int64_t a, std::int64_t b)
{
    std::int64_t q = a / b;
    if ((a % b != 0) && ((a < 0) != (b < 0)))
        --q;
    return q;
}

} // namespace

void InitHistoryRequestUnit()
{
    std::call_once(g_historyInit, [] { HistoryRequestBuffer = new TkvRequestBuffer(kHistoryRequests); });
}

THistoryQueueList::~THistoryQueueList()
{
    for (TkvRequestObject* request : *this) {
        if (HistoryRequestBuffer)
            HistoryRequestBuffer->Release(request);
        else
            delete request;
    }
}

THistoryPendingList::~THistoryPendingList()
{
    for (TDataStreamJob* job : *this)
        DisposeJob(job);
}

namespace history {

double DaysBack(double now, double date)
{
    // nearbyint rounds ties to even in the default rounding mode.
    const double back = std::nearbyint(now - date) + 1;
    return back < 1 || std::isnan(back) ? 1 : back;
}

bool Decodable(double date)
{
    if (!std::isfinite(date))
        return false;
    const double day = std::trunc(date);
    return day >= std::numeric_limits<std::int32_t>::min() && day <= std::numeric_limits<std::int32_t>::max();
}

std::int64_t YearOf(double date)
{
    // Civil-from-days on 400-year eras; day 0 is 30 December 1899.
    // z counts days from 1 March of year 0.
    const std::int64_t z = static_cast<std::int64_t>(std::trunc(date)) + 693899;
    const std::int64_t era = FloorDiv(z, 146097);
    const std::int64_t doe = z - era * 146097;
    const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const std::int64_t mp = (5 * doy + 2) / 153;
    const std::int64_t month = mp < 10 ? mp + 3 : mp - 9;
    return yoe + era * 400 + (month <= 2 ? 1 : 0);
}

} // namespace history

std::uint32_t TCVOrderServerForm::HistoryTicks()
{
    return HistoryTickClock ? HistoryTickClock() : static_cast<std::uint32_t>(platform::GetTickCount64());
}

TDateTime TCVOrderServerForm::HistoryLocalNow()
{
    return HistoryLocalClock ? HistoryLocalClock() : dt::Now();
}

void TCVOrderServerForm::RequestHistory(const std::string& ASymbol, std::int32_t AType, TDateTime ADate,
                                        std::int32_t ATag)
{
    InitHistoryRequestUnit();
    bool wasEmpty;
    {
        std::lock_guard lock(HistoryQueueLock);
        wasEmpty = HistoryQueue.empty();
        TkvRequestObject* request = HistoryRequestBuffer->Acquire();
        request->Symbol = ASymbol;
        request->Kind = AType;
        request->Date = ADate;
        request->Tag = ATag;
        HistoryQueue.push_back(request);
    }
    if (wasEmpty)
        QueuePost(WM_SRV_HISTORYDISPATCH, 0, SrvRetryMode, kDispatchDelayMs);
}

bool TCVOrderServerForm::PopHistoryRequest(THistoryRequest& Request, bool& More)
{
    std::lock_guard lock(HistoryQueueLock);
    More = false;
    if (HistoryQueue.empty())
        return false;
    TkvRequestObject* request = HistoryQueue.front();
    HistoryQueue.pop_front();
    Request.Symbol = request->Symbol;
    Request.Kind = request->Kind;
    Request.Date = request->Date;
    Request.Tag = request->Tag;
    request->Symbol.clear();
    HistoryRequestBuffer->Release(request);
    More = !HistoryQueue.empty();
    return true;
}

void TCVOrderServerForm::AddPendingHistory(TDataStreamJob* Job)
{
    if (HistoryPending.empty())
        HistoryLastActivity = HistoryTicks();
    HistoryPending.push_back(Job);
}

bool TCVOrderServerForm::RemovePendingHistory(TDataStreamJob* Job)
{
    for (auto it = HistoryPending.begin(); it != HistoryPending.end(); ++it)
        if (*it == Job) {
            HistoryPending.erase(it);
            ++HistoryPendingRemovals;
            return true;
        }
    return false;
}

TDataStreamJob* TCVOrderServerForm::FindPendingHistory(const std::string& Symbol, std::int32_t Kind)
{
    TDataStreamJob* found = nullptr;
    for (TDataStreamJob* job : HistoryPending)
        if (job->Symbol == Symbol && job->Kind == Kind) {
            found = job;
            break;
        }
    // Any history data, for whatever symbol, restarts the pending request's clock.
    HistoryLastActivity = HistoryPending.empty() ? 0 : HistoryTicks();
    return found;
}

void TCVOrderServerForm::DispatchHistory()
{
    if (!HistoryPendingLock.TryEnter()) {
        QueuePost(WM_SRV_HISTORYDISPATCH, 0, SrvRetryMode, kDispatchPollMs);
        return;
    }
    const bool idle = HistoryPending.empty();
    HistoryPendingLock.Leave();
    if (!idle) {
        QueuePost(WM_SRV_HISTORYDISPATCH, 0, SrvRetryMode, kDispatchPollMs);
        return;
    }

    THistoryRequest request;
    bool more = false;
    if (!PopHistoryRequest(request, more))
        return;
    auto next = [&] {
        if (more)
            QueuePost(WM_SRV_HISTORYDISPATCH, 0, SrvRetryMode, kDispatchDelayMs);
    };

    TDataStreamJob* end = AcquireHistoryJob();
    if (!end) {
        next();
        return;
    }
    ResetHistoryJob(*end, request.Symbol, request.Kind, request.Tag);

    // A date that names no day at all still ends its request: the host waits for that record.
    if (!history::Decodable(request.Date)) {
        QueueHistoryJob(end);
        next();
        return;
    }
    end->DayNumber = static_cast<std::int32_t>(std::trunc(request.Date));

    const double daysBack = history::DaysBack(HistoryLocalNow(), request.Date);
    bool tooOld;
    switch (request.Kind) {
    case historykind::Daily: tooOld = daysBack > MaxDailyDays; break;
    case historykind::Minute: tooOld = daysBack > MaxMinuteDays; break;
    case historykind::Tick: tooOld = daysBack > MaxTickDays; break;
    default: tooOld = true; break;
    }
    if (tooOld) {
        QueueHistoryJob(end);
        next();
        return;
    }

    // The request is pending before the proxy is called: an answer that arrives inside the call
    // finds it, and no second request can start meanwhile.
    HistoryPendingLock.Enter();
    AddPendingHistory(end);
    const std::uint64_t removals = HistoryPendingRemovals;
    HistoryPendingLock.Leave();

    bool sent = false;
    try {
        platform::DispatchPtr proxy = BrokerProxy.ToDispatch();
        if (proxy) {
            Variant symbol(request.Symbol);
            Variant kind(request.Kind);
            Variant date(request.Date);
            platform::InvokeByRef(*proxy, "RequestData", {&symbol, &kind, &date});
            sent = true;
        }
    } catch (...) {
    }
    if (!sent) {
        // Still ours only when nothing has left the pending list since it was added.
        HistoryPendingLock.Enter();
        const bool ours = HistoryPendingRemovals == removals && RemovePendingHistory(end);
        HistoryPendingLock.Leave();
        if (ours)
            QueueHistoryJob(end);
    }
    next();
}

void TCVOrderServerForm::CancelRequest(std::int32_t ATag)
{
    {
        std::lock_guard lock(HistoryQueueLock);
        for (auto it = HistoryQueue.begin(); it != HistoryQueue.end(); ++it)
            if ((*it)->Tag == ATag) {
                TkvRequestObject* request = *it;
                HistoryQueue.erase(it);
                request->Symbol.clear();
                HistoryRequestBuffer->Release(request);
                return;
            }
    }
    HistoryPendingLock.Enter();
    TDataStreamJob* found = nullptr;
    for (TDataStreamJob* job : HistoryPending)
        if (job->Tag == ATag) {
            found = job;
            break;
        }
    if (found)
        RemovePendingHistory(found);
    HistoryPendingLock.Leave();
    if (found)
        DisposeJob(found);
    // An end record it lost to a failed host call is not owed any more.
    ForgetUndeliveredEnd(ATag);
}

void ResendUndeliveredHistoryEnds()
{
    if (!HistoryInbox || !HistoryInbox->Accepting())
        return;
    for (std::int32_t tag : TakeUndeliveredEnds()) {
        TDataStreamJob* end = AcquireHistoryJob();
        if (!end)
            return;
        ResetHistoryJob(*end, std::string(), 0, tag);
        QueueHistoryJob(end);
    }
}

void TCVOrderServerForm::HistoryTimer()
{
    if (!Streaming)
        return;
    ResendUndeliveredHistoryEnds();
    // A new round of notices only once the last round has gone out: while the host is slower
    // than one round per tick, notices would pile up ahead of the rows and take every job.
    if (StreamJobsOut(TJobLane::Notice) == 0) {
        std::lock_guard lock(HistoryQueueLock);
        for (const TkvRequestObject* request : HistoryQueue) {
            TDataStreamJob* notice = AcquireStreamJob(TJobLane::Notice);
            if (!notice)
                continue;
            ResetHistoryJob(*notice, request->Symbol, request->Kind, request->Tag);
            notice->IsNotice = true;
            notice->InProgress = 1;
            QueueHistoryJob(notice);
        }
    }
    if (!HistoryPendingLock.TryEnter())
        return;
    TDataStreamJob* expired = nullptr;
    if (!HistoryPending.empty()) {
        const std::uint32_t now = HistoryTicks();
        if (HistoryLastActivity == 0) {
            HistoryLastActivity = now;
        } else {
            TDataStreamJob* job = HistoryPending.front();
            const std::int64_t elapsed =
                std::abs(static_cast<std::int64_t>(static_cast<std::int32_t>(now - HistoryLastActivity)));
            const std::uint32_t limit =
                job->Kind >= 0 && job->Kind < 4 ? HistoryTimeouts[static_cast<std::size_t>(job->Kind)] : 15000;
            if (elapsed > limit) {
                RemovePendingHistory(job);
                expired = job;
            }
        }
    }
    HistoryPendingLock.Leave();
    if (expired)
        QueueHistoryJob(expired);
}

void TCVOrderServerForm::HandleHistoryData(const std::string& Symbol, std::int32_t Kind,
                                           std::initializer_list<const Variant*> Columns, std::int32_t NumRec)
{
    HistoryPendingLock.Enter();
    TDataStreamJob* pending = FindPendingHistory(Symbol, Kind);
    if (!pending) {
        HistoryPendingLock.Leave();
        return;
    }
    if (NumRec <= 0) {
        RemovePendingHistory(pending);
        HistoryPendingLock.Leave();
        pending->RowCount = 0;
        QueueHistoryJob(pending);
        return;
    }
    TDataStreamJob* record = AcquireHistoryJob();
    if (record)
        CopyJobFields(*pending, *record);
    HistoryPendingLock.Leave();
    if (!record)
        return;
    record->InProgress = 1;
    ClearVariant(record->FieldIds);
    ClearVariant(record->Values);

    // The arrays are checked against NumRec before anything is made, so a count the arrays do not
    // back cannot size the record.
    std::vector<TColumn> columns;
    for (const Variant* c : Columns) {
        columns.emplace_back(c);
        if (!columns.back().Constant() && !columns.back().Holds(NumRec)) {
            DisposeJob(record);
            return;
        }
    }

    static const std::int32_t dailyIds[] = {fieldid::Time, fieldid::Open, fieldid::High, fieldid::Low,
                                            fieldid::Last, fieldid::TotalVolume, fieldid::OpenInterest};
    static const std::int32_t minuteIds[] = {fieldid::Time, fieldid::Open, fieldid::High,
                                             fieldid::Low, fieldid::Last, fieldid::TotalVolume};
    static const std::int32_t tickIds[] = {fieldid::Time, fieldid::LastTradePrice, fieldid::LastTradeSize,
                                           fieldid::TickType};
    const std::int32_t* ids = Kind == historykind::Daily ? dailyIds : Kind == historykind::Minute ? minuteIds : tickIds;
    const auto cols = static_cast<std::int32_t>(columns.size());

    // Every record of the event is made before any is queued: an element without a number form
    // (or a record too large to make) sends nothing of the event, and the request stays pending.
    std::vector<TDataStreamJob*> records{record};
    try {
        const double day = record->DayNumber;
        const std::int64_t year = history::YearOf(day);
        std::vector<std::int32_t> kept;
        for (std::int32_t i = 0; i < NumRec; ++i) {
            const double date = columns[0].At(i);
            bool keep;
            if (Kind == historykind::Daily) {
                keep = history::Decodable(date) && history::YearOf(date) == year;
            } else {
                const double d = std::trunc(date);
                keep = d >= day && d <= day + 1;
            }
            if (keep)
                kept.push_back(i);
        }

        // A record that fits in a host call has one row per row of the event, the kept ones
        // first. One that would not fit is cut into records of the kept rows alone, each within
        // the limit, sent in order.
        const auto fullRows = static_cast<std::size_t>(NumRec);
        const auto keptRows = kept.size();
        const bool fits = HistoryRecordWireBytes(fullRows, std::size_t(cols)) <= kMaxRecordWireBytes;
        std::size_t perRecord = keptRows;
        if (!fits) {
            perRecord = 1;
            while (HistoryRecordWireBytes(perRecord * 2, std::size_t(cols)) <= kMaxRecordWireBytes)
                perRecord *= 2;
            for (std::size_t step = perRecord / 2; step > 0; step /= 2)
                if (HistoryRecordWireBytes(perRecord + step, std::size_t(cols)) <= kMaxRecordWireBytes)
                    perRecord += step;
        }
        const std::size_t parts = fits ? 1 : (keptRows + perRecord - 1) / perRecord;
        for (std::size_t part = 0; part < parts; ++part) {
            TDataStreamJob* job = record;
            if (part > 0) {
                job = AcquireHistoryJob();
                if (!job)
                    throw std::bad_alloc();
                records.push_back(job);
                CopyJobFields(*record, *job);
            }
            const std::size_t first = part * perRecord;
            const std::size_t rows = fits ? keptRows : std::min(perRecord, keptRows - first);
            const std::size_t stride = fits ? fullRows : rows;
            SafeArray idArray = SafeArray::Vector(VarType::Integer, cols);
            for (std::int32_t c = 0; c < cols; ++c)
                idArray.Integers()[static_cast<std::size_t>(c)] = ids[c];
            SafeArray values(VarType::Double, {{0, static_cast<std::int32_t>(stride)}, {0, cols}});
            std::vector<double>& cells = values.Doubles();
            for (std::size_t r = 0; r < rows; ++r) {
                const std::int32_t i = kept[first + r];
                for (std::int32_t c = 0; c < cols; ++c) {
                    const TColumn& column = columns[static_cast<std::size_t>(c)];
                    cells[r + static_cast<std::size_t>(c) * stride] = column.Constant() ? 15.0 : column.At(i);
                }
            }
            job->FieldIds = Variant(std::move(idArray));
            job->Values = Variant(std::move(values));
            job->RowCount = static_cast<std::int32_t>(rows);
            job->InProgress = 1;
        }
        if (parts == 0) {
            // Too large for one record and no row kept: there is nothing to send.
            DisposeJob(record);
            return;
        }
    } catch (...) {
        for (TDataStreamJob* job : records)
            DisposeJob(job);
        return;
    }
    for (TDataStreamJob* job : records)
        QueueHistoryJob(job);
}

void TCVOrderServerForm::HandleDailyDataUpdate(const std::string& Symbol, const Variant& Dates,
                                               const Variant& OpenPrices, const Variant& HighPrices,
                                               const Variant& LowPrices, const Variant& ClosePrices,
                                               const Variant& Volumes, const Variant& OpenInts, std::int32_t NumRec)
{
    HandleHistoryData(Symbol, historykind::Daily,
                      {&Dates, &OpenPrices, &HighPrices, &LowPrices, &ClosePrices, &Volumes, &OpenInts}, NumRec);
}

void TCVOrderServerForm::HandleMinuteDataUpdate(const std::string& Symbol, const Variant& Dates,
                                                const Variant& OpenPrices, const Variant& HighPrices,
                                                const Variant& LowPrices, const Variant& ClosePrices,
                                                const Variant& Volumes, std::int32_t NumRec)
{
    HandleHistoryData(Symbol, historykind::Minute, {&Dates, &OpenPrices, &HighPrices, &LowPrices, &ClosePrices, &Volumes},
                      NumRec);
}

void TCVOrderServerForm::HandleTickDataUpdate(const std::string& Symbol, const Variant& Dates, const Variant& Prices,
                                              const Variant& Volumes, const Variant&, std::int32_t NumRec)
{
    HandleHistoryData(Symbol, historykind::Tick, {&Dates, &Prices, &Volumes, nullptr}, NumRec);
}
