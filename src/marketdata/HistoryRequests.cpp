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
void ResetHistoryJob(TDataStreamJob& job, const std::string& symbol, std::int32_t kind, std::int32_t tag,
                     std::uint64_t request = 0, std::uint64_t asking = 0)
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
    job.Request = request;
    job.Asking = asking;
    job.FirstRow = 0;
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
        request->Request = 0;
        request->Askings = 0;
        HistoryQueue.push_back(request);
    }
    if (wasEmpty)
        PostHistoryDispatch(kDispatchDelayMs);
}

void TCVOrderServerForm::PostHistoryDispatch(int DelayMs)
{
    HistoryDispatchIdle = false;
    QueuePost(WM_SRV_HISTORYDISPATCH, 0, SrvRetryMode, DelayMs);
}

bool TCVOrderServerForm::HistoryCanDeliver()
{
    return Streaming && HistoryInbox && HistoryInbox->Accepting();
}

void TCVOrderServerForm::WakeHistoryDispatch()
{
    if (!HistoryDispatchIdle || !HistoryCanDeliver())
        return;
    {
        std::lock_guard lock(HistoryQueueLock);
        if (HistoryQueue.empty())
            return;
    }
    PostHistoryDispatch(kDispatchDelayMs);
}

void TCVOrderServerForm::SettleHistoryNotes()
{
    const THistoryNotes notes = TakeHistoryNotes();
    for (std::uint64_t asking : notes.Ended)
        HistoryAskings.erase(asking);
    std::vector<THistoryRequest> again;
    for (std::uint64_t asking : notes.Lost) {
        const auto it = HistoryAskings.find(asking);
        if (it == HistoryAskings.end())
            continue;   // asked again already, or cancelled
        if (it->second.Pending) {
            // The broker is still answering it: asked again once it has finished, so that its
            // old rows cannot be taken for the new asking's.
            it->second.Lost = true;
            continue;
        }
        again.push_back(it->second.Request);
        HistoryAskings.erase(it);
    }
    // Only the end record was lost: the host holds every row, so the end goes out again without
    // asking the broker.
    for (std::uint64_t asking : notes.EndLost) {
        const auto it = HistoryAskings.find(asking);
        if (it == HistoryAskings.end() || !it->second.Ending)
            continue;
        THistoryAsking& a = it->second;
        if (a.EndSends >= kHistoryAskings) {
            // The host refused this end record each time (alone, after the first): it is not sent
            // again.
            ForgetHistoryRequest(a.Request.Request);
            HistoryAskings.erase(it);
            continue;
        }
        TDataStreamJob* end = AcquireHistoryJob();
        if (!end)
            continue;
        ResetHistoryJob(*end, a.Request.Symbol, a.Request.Kind, a.Request.Tag, a.Request.Request, asking);
        end->FirstRow = a.Rows;
        end->Values = a.EndValues;
        end->Alone = true;   // so that a refusal of it is its own
        ++a.EndSends;
        QueueHistoryJob(end);
    }
    AskHistoryAgain(again);
}

void TCVOrderServerForm::AskHistoryAgain(const std::vector<THistoryRequest>& Requests)
{
    if (Requests.empty())
        return;
    InitHistoryRequestUnit();
    std::vector<const THistoryRequest*> asked;
    for (const THistoryRequest& request : Requests) {
        if (request.Askings < kHistoryAskings) {
            asked.push_back(&request);
            continue;
        }
        // Asked as often as a request is: it ends, saying why, and the queue goes on.
        ForgetHistoryRequest(request.Request);
        if (TDataStreamJob* end = AcquireHistoryJob()) {
            ResetHistoryJob(*end, request.Symbol, request.Kind, request.Tag, request.Request);
            QueueHistoryEnd(end, historyend::LostOnTheWay);
        }
    }
    std::lock_guard lock(HistoryQueueLock);
    // Ahead of the requests not yet asked, oldest first: their host has waited longest, and each
    // goes there at most kHistoryAskings - 1 times.
    for (auto it = asked.rbegin(); it != asked.rend(); ++it) {
        const THistoryRequest& r = **it;
        TkvRequestObject* request = HistoryRequestBuffer->Acquire();
        request->Symbol = r.Symbol;
        request->Kind = r.Kind;
        request->Date = r.Date;
        request->Tag = r.Tag;
        request->Request = r.Request;
        request->Askings = r.Askings;
        HistoryQueue.push_front(request);
    }
}

void TCVOrderServerForm::QueueHistoryEnd(TDataStreamJob* End, const char* Why)
{
    if (Why)
        End->Values = Variant(Why);
    // The broker's side or the way to the host failed the request: the user reads why in the log
    // (the broker's own error line, if any, names neither the request nor why it ended). Reasons
    // that answer the host's own request (too far back, no such date) are the host's to read.
    const std::string why = Why ? Why : "";
    if (why == historyend::NoAnswer || why == historyend::CutShort || why == historyend::RequestFailed ||
        why == historyend::LostOnTheWay)
        AddLogLine("History request for " + ShortSymbol(End->Symbol) + " (tag " + std::to_string(End->Tag) +
                   ") ended without the broker's whole answer: " + why);
    if (const auto it = HistoryAskings.find(End->Asking); it != HistoryAskings.end()) {
        THistoryAsking& a = it->second;
        End->FirstRow = a.Rows;
        a.Ending = true;
        a.EndValues = End->Values;
        a.EndSends = 1;
    }
    End->RowCount = 0;
    QueueHistoryJob(End);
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
    Request.Request = request->Request;
    Request.Askings = request->Askings;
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
    HistoryDispatchIdle = true;
    SettleHistoryNotes();
    if (!HistoryPendingLock.TryEnter()) {
        PostHistoryDispatch(kDispatchPollMs);
        return;
    }
    const bool idle = HistoryPending.empty();
    HistoryPendingLock.Leave();
    if (!idle) {
        PostHistoryDispatch(kDispatchPollMs);
        return;
    }
    {
        std::lock_guard lock(HistoryQueueLock);
        if (HistoryQueue.empty())
            return;
    }
    // Requests wait while their records could not reach the host: they would be refused or
    // discarded, and the broker's rows lost with them. The stream's start wakes the dispatcher.
    if (!HistoryCanDeliver())
        return;
    // Every request asked is kept until its end record has reached the host, so as many as the
    // request pool holds may be on their way; the rest wait for room.
    if (HistoryAskings.size() >= static_cast<std::size_t>(kHistoryRequests)) {
        PostHistoryDispatch(kDispatchPollMs);
        return;
    }

    THistoryRequest request;
    bool more = false;
    if (!PopHistoryRequest(request, more))
        return;
    auto next = [&] {
        if (more)
            PostHistoryDispatch(kDispatchDelayMs);
    };

    TDataStreamJob* end = AcquireHistoryJob();
    if (!end) {
        next();
        return;
    }
    const std::uint64_t asking = ++HistoryLastAsking;
    if (request.Request == 0)
        request.Request = asking;
    ++request.Askings;
    HistoryAskings[asking].Request = request;
    ResetHistoryJob(*end, request.Symbol, request.Kind, request.Tag, request.Request, asking);

    // A date that names no day at all still ends its request: the host waits for that record.
    if (!history::Decodable(request.Date)) {
        QueueHistoryEnd(end, historyend::NoSuchDate);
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
    default:
        QueueHistoryEnd(end, historyend::KindNotServed);
        next();
        return;
    }
    if (tooOld) {
        QueueHistoryEnd(end, historyend::TooFarBack);
        next();
        return;
    }

    // The request is pending before the proxy is called: an answer that arrives inside the call
    // finds it, and no second request can start meanwhile.
    HistoryPendingLock.Enter();
    AddPendingHistory(end);
    HistoryAskings[asking].Pending = true;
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
        if (ours) {
            if (const auto it = HistoryAskings.find(asking); it != HistoryAskings.end())
                it->second.Pending = false;
            QueueHistoryEnd(end, historyend::RequestFailed);
        }
    }
    next();
}

void TCVOrderServerForm::CancelRequest(std::int32_t ATag)
{
    // A request whose records were lost is queued again first, so that the cancel finds it there.
    SettleHistoryNotes();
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
    // Not asked again should its records be lost: the one in flight, or else the oldest whose end
    // record is on its way.
    auto asking = HistoryAskings.end();
    if (found)
        asking = HistoryAskings.find(found->Asking);
    else
        asking = std::find_if(HistoryAskings.begin(), HistoryAskings.end(),
                              [ATag](const auto& entry) { return entry.second.Request.Tag == ATag; });
    if (asking != HistoryAskings.end()) {
        ForgetHistoryRequest(asking->second.Request.Request);
        HistoryAskings.erase(asking);
    }
    if (found)
        DisposeJob(found);
}

void TCVOrderServerForm::EndPendingHistory(TDataStreamJob* End, bool TimedOut)
{
    const auto it = HistoryAskings.find(End->Asking);
    if (it != HistoryAskings.end()) {
        if (it->second.Lost) {
            // Rows of it never reached the host: the broker is asked again for all of them.
            const THistoryRequest request = it->second.Request;
            HistoryAskings.erase(it);
            DisposeJob(End);
            AskHistoryAgain({request});
            WakeHistoryDispatch();
            return;
        }
        it->second.Pending = false;
        if (TimedOut) {
            // The broker's own end never came: the host learns that this is not a whole answer.
            QueueHistoryEnd(End, it->second.Answered ? historyend::CutShort : historyend::NoAnswer);
            return;
        }
    }
    QueueHistoryEnd(End);
}

void TCVOrderServerForm::HistoryTimer()
{
    if (!Streaming)
        return;
    SettleHistoryNotes();
    WakeHistoryDispatch();
    // A new round of notices only once the last round has gone out: while the host is slower
    // than one round per tick, notices would pile up ahead of the rows and take every job.
    if (StreamJobsOut(TJobLane::Notice) == 0) {
        std::lock_guard lock(HistoryQueueLock);
        for (const TkvRequestObject* request : HistoryQueue) {
            TDataStreamJob* notice = AcquireStreamJob(TJobLane::Notice);
            if (!notice)
                continue;
            ResetHistoryJob(*notice, request->Symbol, request->Kind, request->Tag, request->Request);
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
        EndPendingHistory(expired, true);
}

void TCVOrderServerForm::HandleHistoryData(const std::string& Symbol, std::int32_t Kind,
                                           std::initializer_list<const Variant*> Columns, std::int32_t NumRec)
{
    SettleHistoryNotes();
    HistoryPendingLock.Enter();
    TDataStreamJob* pending = FindPendingHistory(Symbol, Kind);
    if (!pending) {
        HistoryPendingLock.Leave();
        return;
    }
    const std::uint64_t asking = pending->Asking;
    THistoryAsking* bookkeeping = nullptr;
    if (const auto it = HistoryAskings.find(asking); it != HistoryAskings.end())
        bookkeeping = &it->second;
    if (NumRec <= 0) {
        RemovePendingHistory(pending);
        HistoryPendingLock.Leave();
        EndPendingHistory(pending, false);
        return;
    }
    if (bookkeeping) {
        bookkeeping->Answered = true;
        // Rows of it were lost on the way to the host: it is asked again once the broker is done,
        // so the rest of this answer is not made at all. (Rows that come while no history thread
        // runs wait in its inbox for the next one.)
        if (bookkeeping->Lost) {
            HistoryPendingLock.Leave();
            return;
        }
    }
    const std::int32_t firstRow = bookkeeping ? bookkeeping->Rows : 0;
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
            job->FirstRow = firstRow + static_cast<std::int32_t>(first);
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
    if (const auto it = HistoryAskings.find(asking); it != HistoryAskings.end())
        for (const TDataStreamJob* job : records)
            it->second.Rows += job->RowCount;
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
