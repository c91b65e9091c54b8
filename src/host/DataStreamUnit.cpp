#include "host/DataStreamUnit.h"

#include "host/CallbackThreadUnit.h"
#include "platform/Messages.h"
#include "platform/Utf8Prefix.h"
#include "support/LogThenCountUnit.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <set>
#include <thread>

TDataStreamBuffer* DataStreamBuffer = nullptr;
TCorvalentCallbackObject* SnapshotInbox = nullptr;
TCorvalentCallbackObject* DepthInbox = nullptr;
TCorvalentCallbackObject* HistoryInbox = nullptr;
TCorvalentCallbackObject* DisposeInbox = nullptr;

namespace {

std::atomic<std::uint64_t> g_dropped{0};
// Jobs out per lane (indexed by TJobLane), from AcquireStreamJob to ReleaseStreamJob, and the
// bytes of their records from QueueXxxJob to ReleaseStreamJob.
std::atomic<std::int64_t> g_out[kJobLanes];
std::atomic<std::int64_t> g_bytes[kJobLanes];
// A sender waits for room in the lane (WantStreamRoom); the hook tells it, once.
std::atomic<bool> g_roomWanted[kJobLanes];
std::mutex g_roomHookLock;
std::function<void()>* g_roomHook = nullptr;   // under g_roomHookLock; never freed

// The history notes and the ledger of what each host holds; under g_historyLock.
struct TLedgerEntry {
    std::string host;
    std::int32_t rows = 0;   // rows 0 to rows - 1 of the request are the host's
    // The asking whose end record went in a call the host did not answer in time (0: none).
    std::uint64_t endUnanswered = 0;
};
std::mutex g_historyLock;
THistoryNotes g_notes;
std::map<std::uint64_t, TLedgerEntry> g_ledger;   // by request; the oldest request first
// Requests the controller has forgotten, most recent last (as many as the ledger may hold): their
// records still on their way make no entry.
std::set<std::uint64_t> g_forgotten;
std::deque<std::uint64_t> g_forgottenOrder;

std::size_t LaneIndex(TJobLane lane) { return static_cast<std::size_t>(lane); }
std::atomic<std::uint64_t> g_accepted{0}, g_delivered{0}, g_discarded{0}, g_refused{0};
std::atomic<std::uint64_t> g_eventsMerged{0}, g_eventsDropped{0}, g_folded{0};

// The writer of CVORDERSERVER_FEED_STATS; runs only when that variable is set.
void StartTallyReport()
{
    const char* path = std::getenv("CVORDERSERVER_FEED_STATS");
    if (!path || !*path)
        return;
    std::thread([file = std::string(path)] {
        constexpr std::size_t kFigures = 8;
        std::uint64_t last[kFigures] = {~std::uint64_t{0}};
        for (;;) {
            const THostFeedTally t = HostFeedTally();
            const std::uint64_t now[kFigures] = {t.accepted, t.delivered, t.discarded,     t.refused,
                                                 t.dropped,  t.merged,    t.eventsDropped, t.folded};
            if (!std::equal(now, now + kFigures, last)) {
                const std::string temp = file + ".new";
                if (std::FILE* f = std::fopen(temp.c_str(), "w")) {
                    for (std::size_t i = 0; i < kFigures; ++i)
                        std::fprintf(f, i + 1 < kFigures ? "%llu " : "%llu\n", static_cast<unsigned long long>(now[i]));
                    std::fclose(f);
                    std::rename(temp.c_str(), file.c_str());
                }
                std::copy(now, now + kFigures, last);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    }).detach();
}
std::mutex g_logLock;
std::function<void(const std::string&)>* g_logHook = nullptr;   // under g_logLock; never freed

} // namespace

void TCorvalentCallbackObject::Add(TDataStreamJob* Job)
{
    if (!Job)
        return;
    std::lock_guard lock(ListLock);
    const bool counted = this != DisposeInbox;
    if (Accepting_ || keeps_) {
        Items.push_back(Job);
        if (counted)
            ++g_accepted;
    } else {
        if (counted)
            ++g_refused;
        DiscardJob(Job);
    }
}

void TCorvalentCallbackObject::Clear()
{
    std::lock_guard lock(ListLock);
    ClearLocked();
}

void TCorvalentCallbackObject::ClearLocked()
{
    // Taken out first: clearing DisposeInbox itself hands its jobs straight back to it.
    TDataStreamList jobs;
    jobs.swap(Items);
    if (this != DisposeInbox) {
        g_discarded += jobs.size();
        for (TDataStreamJob* job : jobs)
            NoteUndelivered(job);   // in queue order, so the ends go out again in that order
    }
    for (auto it = jobs.rbegin(); it != jobs.rend(); ++it)
        DisposeJob(*it);
}

void TCorvalentCallbackObject::PutBack(TDataStreamList& Batch)
{
    std::lock_guard lock(ListLock);
    if (!keeps_) {
        g_discarded += Batch.size();
        for (TDataStreamJob* job : Batch)
            NoteUndelivered(job);
        while (!Batch.empty()) {
            DisposeJob(Batch.back());
            Batch.pop_back();
        }
        return;
    }
    Items.insert(Items.begin(), Batch.begin(), Batch.end());
    Batch.clear();
}

void TCorvalentCallbackObject::Reset(std::uint64_t Owner)
{
    std::lock_guard lock(ListLock);
    if (!keeps_)
        Clear();
    Accepting_ = true;
    owner_ = Owner;
}

void TCorvalentCallbackObject::StopAccepting()
{
    std::lock_guard lock(ListLock);
    Accepting_ = false;
    if (!keeps_)
        ClearLocked();
}

void TCorvalentCallbackObject::Close()
{
    std::lock_guard lock(ListLock);
    owner_ = 0;
    StopAccepting();
}

bool TCorvalentCallbackObject::StopAcceptingFor(std::uint64_t Owner)
{
    std::lock_guard lock(ListLock);
    if (owner_ != Owner)
        return false;
    StopAccepting();
    return true;
}

bool TCorvalentCallbackObject::TakeFor(std::uint64_t Owner, TDataStreamList& Batch)
{
    std::lock_guard lock(ListLock);
    if (owner_ != Owner || Items.empty())
        return false;
    Items.swap(Batch);
    return true;
}

bool TCorvalentCallbackObject::Accepting()
{
    std::lock_guard lock(ListLock);
    return Accepting_;
}

std::size_t TCorvalentCallbackObject::Count()
{
    std::lock_guard lock(ListLock);
    return Items.size();
}

void InitHostFeedUnit()
{
    if (!DataStreamBuffer) {
        DataStreamBuffer = new TDataStreamBuffer(kDataStreamJobs);
        SnapshotInbox = new TCorvalentCallbackObject;
        DepthInbox = new TCorvalentCallbackObject;
        HistoryInbox = new TCorvalentCallbackObject(true);
        DisposeInbox = new TCorvalentCallbackObject;
        StartTallyReport();
    }
    StartDisposeThread();
}

bool FinalizeHostFeedUnit(std::uint32_t WaitMs)
{
    return EndHostFeedThreads(WaitMs);
}

namespace {

// A lane's share of jobs and bytes; 0 for the lanes that always get a job.
std::int64_t JobShare(TJobLane Lane)
{
    switch (Lane) {
    case TJobLane::Quote: return kQuoteJobShare;
    case TJobLane::Depth: return kDepthJobShare;
    case TJobLane::Spec: return kSpecJobShare;
    default: return 0;
    }
}

std::int64_t ByteShare(TJobLane Lane)
{
    switch (Lane) {
    case TJobLane::Quote: return kQuoteByteShare;
    case TJobLane::Depth: return kDepthByteShare;
    case TJobLane::Spec: return kSpecByteShare;
    default: return 0;
    }
}

// Called as a job of the lane goes back: a waiting sender is told once the lane has room for a
// good number of records, not for every single job.
void NoteLaneRoom(TJobLane Lane)
{
    const std::size_t lane = LaneIndex(Lane);
    const std::int64_t share = JobShare(Lane);
    if (share == 0 || !g_roomWanted[lane].load(std::memory_order_relaxed))
        return;
    if (g_out[lane].load() > share - share / kRoomWakeFraction ||
        g_bytes[lane].load() > ByteShare(Lane) - ByteShare(Lane) / kRoomWakeFraction)
        return;
    if (!g_roomWanted[lane].exchange(false))
        return;
    std::function<void()> hook;
    {
        std::lock_guard lock(g_roomHookLock);
        if (g_roomHook)
            hook = *g_roomHook;
    }
    if (hook)
        hook();
}

} // namespace

bool StreamLaneHasRoom(TJobLane Lane)
{
    const std::int64_t share = JobShare(Lane);
    return DataStreamBuffer &&
           (share == 0 || (g_out[LaneIndex(Lane)].load() < share && g_bytes[LaneIndex(Lane)].load() < ByteShare(Lane)));
}

void WantStreamRoom(TJobLane Lane)
{
    g_roomWanted[LaneIndex(Lane)].store(true);
}

void SetStreamRoomHook(std::function<void()> hook)
{
    std::lock_guard lock(g_roomHookLock);
    if (!g_roomHook)
        g_roomHook = new std::function<void()>;
    *g_roomHook = std::move(hook);
}

TDataStreamJob* AcquireStreamJob(TJobLane Lane)
{
    if (!DataStreamBuffer) {
        ++g_dropped;
        return nullptr;
    }
    std::atomic<std::int64_t>& out = g_out[LaneIndex(Lane)];
    const std::int64_t share = JobShare(Lane);
    const std::int64_t byteShare = ByteShare(Lane);
    if ((out.fetch_add(1) >= share || g_bytes[LaneIndex(Lane)].load() >= byteShare) && share > 0) {
        out.fetch_sub(1);
        ++g_dropped;
        return nullptr;
    }
    TDataStreamJob* job;
    try {
        job = DataStreamBuffer->Acquire();   // beyond the pool when it is dry
    } catch (...) {
        out.fetch_sub(1);
        ++g_dropped;
        return nullptr;
    }
    job->Lane = Lane;
    job->Request = 0;
    job->Asking = 0;
    job->FirstRow = 0;
    job->Alone = false;
    return job;
}

std::int64_t StreamJobsOut(TJobLane Lane)
{
    return g_out[LaneIndex(Lane)].load();
}

std::int64_t StreamBytesOut(TJobLane Lane)
{
    return g_bytes[LaneIndex(Lane)].load();
}

void ReleaseStreamJob(TDataStreamJob* Job)
{
    if (!Job)
        return;
    ClearVariant(Job->FieldIds);
    ClearVariant(Job->Values);
    if (Job->Symbol.capacity() > kKeptSymbolBytes)
        std::string().swap(Job->Symbol);
    g_bytes[LaneIndex(Job->Lane)].fetch_sub(static_cast<std::int64_t>(Job->Bytes));
    Job->Bytes = 0;
    const TJobLane lane = Job->Lane;
    if (lane != TJobLane::None)
        g_out[LaneIndex(lane)].fetch_sub(1);
    Job->Lane = TJobLane::None;
    if (DataStreamBuffer)
        DataStreamBuffer->Release(Job);
    NoteLaneRoom(lane);
}

std::uint64_t DroppedStreamJobs()
{
    return g_dropped.load();
}

THostFeedTally HostFeedTally()
{
    THostFeedTally t;
    t.accepted = g_accepted.load();
    t.delivered = g_delivered.load();
    t.discarded = g_discarded.load();
    t.refused = g_refused.load();
    t.dropped = g_dropped.load();
    t.merged = g_eventsMerged.load();
    t.eventsDropped = g_eventsDropped.load();
    t.folded = g_folded.load();
    return t;
}

void CountMarketDataEvents(std::uint64_t merged, std::uint64_t dropped)
{
    if (merged)
        g_eventsMerged += merged;
    if (dropped)
        g_eventsDropped += dropped;
}

void CountFoldedQuoteUpdates(std::uint64_t folded)
{
    g_folded += folded;
}

void CountDeliveredJobs(bool delivered, std::uint64_t count)
{
    (delivered ? g_delivered : g_discarded) += count;
}

void CountDiscardedJobs(std::uint64_t count)
{
    g_discarded += count;
}

void ClearVariant(platform::Variant& V)
{
    V = platform::Variant();
}

void CopyJobFields(const TDataStreamJob& Source, TDataStreamJob& Dest)
{
    Dest.Symbol = Source.Symbol;
    Dest.Tag = Source.Tag;
    Dest.RowCount = Source.RowCount;
    Dest.InProgress = Source.InProgress;
    Dest.Kind = Source.Kind;
    Dest.IsTick = Source.IsTick;
    Dest.IsNotice = Source.IsNotice;
    Dest.DayNumber = Source.DayNumber;
    Dest.Request = Source.Request;
    Dest.Asking = Source.Asking;
    Dest.FirstRow = Source.FirstRow;
}

namespace {

// A record larger than one host call can carry would make the call fail and stop the thread
// for good; it is refused here instead, where the sender's log can name it. A record that fits
// counts its bytes in its lane until it comes back.
bool Fits(TDataStreamJob* Job, const char* what, bool carriesSymbol)
{
    // A history record travels under its tag: its symbol, however long, is not sent.
    const std::size_t size = WireSizeEstimate(*Job) - (carriesSymbol ? 0 : Job->Symbol.size());
    if (size <= kMaxRecordWireBytes) {
        Job->Bytes = size;
        g_bytes[LaneIndex(Job->Lane)].fetch_add(static_cast<std::int64_t>(size));
        return true;
    }
    ReportRefusedRecord(std::string(what) + " record for \"" + ShortSymbol(Job->Symbol) + "\" refused: " +
                        std::to_string(size) + " bytes, more than " + std::to_string(kMaxRecordWireBytes) +
                        " fit in a host call");
    DiscardJob(Job);
    return false;
}

void Queue(TCorvalentCallbackObject* inbox, TDataStreamJob* Job, const char* what, bool carriesSymbol = true)
{
    if (!Job)
        return;
    if (!Fits(Job, what, carriesSymbol))
        return;
    if (inbox)
        inbox->Add(Job);
    else
        DiscardJob(Job);
}

} // namespace

void QueueSnapshotJob(TDataStreamJob* Job) { Queue(SnapshotInbox, Job, "Snapshot"); }
void QueueDepthJob(TDataStreamJob* Job) { Queue(DepthInbox, Job, "Depth"); }
void QueueHistoryJob(TDataStreamJob* Job) { Queue(HistoryInbox, Job, "History", false); }

void DisposeJob(TDataStreamJob* Job)
{
    if (!Job)
        return;
    if (DisposeInbox) {
        DisposeInbox->Add(Job);
        return;
    }
    // Before the unit has started there is no dispose path: return the job at once.
    ReleaseStreamJob(Job);
}

namespace {

// Whether two names may stand for the same host process: one that cannot be named is never
// another, so what it holds is neither forgotten nor taken as lost on its account.
bool SameHost(const std::string& a, const std::string& b)
{
    return a.empty() || b.empty() || a == b;
}

bool IsHistoryRecord(const TDataStreamJob& Job)
{
    return Job.Lane == TJobLane::History && !Job.IsNotice && Job.Asking != 0;
}

// The rows of a record from its `skip`-th kept row on; the rows of the array are then exactly the
// rows kept.
void DropFirstRows(TDataStreamJob& Job, std::int32_t skip)
{
    const platform::SafeArray& old = Job.Values.Array();
    const auto stride = static_cast<std::size_t>(old.Bound(1).count);
    const std::int32_t cols = old.Bound(2).count;
    const std::int32_t rows = Job.RowCount - skip;
    platform::SafeArray values(platform::VarType::Double, {{0, rows}, {0, cols}});
    std::vector<double>& cells = values.Doubles();
    const std::vector<double>& from = old.Doubles();
    for (std::int32_t c = 0; c < cols; ++c)
        for (std::int32_t r = 0; r < rows; ++r)
            cells[std::size_t(r) + std::size_t(c) * std::size_t(rows)] =
                from[std::size_t(r + skip) + std::size_t(c) * stride];
    Job.Values = platform::Variant(std::move(values));
    Job.RowCount = rows;
    Job.FirstRow += skip;
}

} // namespace

void NoteUndelivered(const TDataStreamJob* Job)
{
    if (Job && IsHistoryRecord(*Job)) {
        std::lock_guard lock(g_historyLock);
        (Job->InProgress == 0 ? g_notes.EndLost : g_notes.Lost).push_back(Job->Asking);
    }
}

void DiscardJob(TDataStreamJob* Job)
{
    NoteUndelivered(Job);
    DisposeJob(Job);
}

THistoryNotes TakeHistoryNotes()
{
    THistoryNotes notes;
    std::lock_guard lock(g_historyLock);
    std::swap(notes, g_notes);
    return notes;
}

void NoteHandedToHost(const TDataStreamJob& Job, const std::string& Host, bool Answered)
{
    if (!IsHistoryRecord(Job))
        return;
    std::lock_guard lock(g_historyLock);
    if (Job.InProgress == 0 && Answered) {
        // The request has ended at the host: nothing of it is asked again.
        g_notes.Ended.push_back(Job.Asking);
        g_ledger.erase(Job.Request);
        return;
    }
    if (g_forgotten.count(Job.Request))
        return;
    auto it = g_ledger.find(Job.Request);
    if (Job.InProgress == 0) {
        // Settled by the next history thread (SettleUnansweredEnds).
        if (it == g_ledger.end())
            it = g_ledger.emplace(Job.Request, TLedgerEntry{Host, 0, 0}).first;
        it->second.endUnanswered = Job.Asking;
        return;
    }
    if (it != g_ledger.end() && it->second.host.empty())
        it->second.host = Host;   // named now
    if (it == g_ledger.end() || !SameHost(it->second.host, Host)) {
        // Another host process: what the last one had counts for nothing here. Screening hands a
        // host only a request's rows from its first, so this record starts what the host holds.
        if (Job.FirstRow != 0)
            return;
        if (it == g_ledger.end()) {
            if (g_ledger.size() >= kHistoryLedgerRequests)
                g_ledger.erase(g_ledger.begin());
            it = g_ledger.emplace(Job.Request, TLedgerEntry{}).first;
        }
        it->second = TLedgerEntry{Host, 0, 0};
    }
    TLedgerEntry& e = it->second;
    if (Job.FirstRow <= e.rows)
        e.rows = std::max(e.rows, Job.FirstRow + Job.RowCount);
}

void SettleUnansweredEnds(const std::string& Host)
{
    std::lock_guard lock(g_historyLock);
    for (auto it = g_ledger.begin(); it != g_ledger.end();) {
        const std::uint64_t asking = it->second.endUnanswered;
        if (asking == 0) {
            ++it;
            continue;
        }
        // The same host process took the call and lives on: the end may well have arrived. Another
        // one holds nothing of the request.
        (SameHost(it->second.host, Host) ? g_notes.Ended : g_notes.Lost).push_back(asking);
        it = g_ledger.erase(it);
    }
}

void ForgetHistoryRequest(std::uint64_t Request)
{
    if (Request == 0)
        return;
    std::lock_guard lock(g_historyLock);
    g_ledger.erase(Request);
    if (!g_forgotten.insert(Request).second)
        return;
    g_forgottenOrder.push_back(Request);
    if (g_forgottenOrder.size() > kHistoryLedgerRequests) {
        g_forgotten.erase(g_forgottenOrder.front());
        g_forgottenOrder.pop_front();
    }
}

void ScreenHistoryBatch(TDataStreamList& Batch, const std::string& Host, TDataStreamList& Held,
                        TDataStreamList& Lost)
{
    TDataStreamList kept;
    std::lock_guard lock(g_historyLock);
    // What the host will hold of each request once the records kept so far are delivered.
    std::map<std::uint64_t, std::int32_t> held;
    auto heldOf = [&](std::uint64_t request) -> std::int32_t& {
        auto it = held.find(request);
        if (it == held.end()) {
            const auto entry = g_ledger.find(request);
            const std::int32_t rows = entry != g_ledger.end() && SameHost(entry->second.host, Host) ? entry->second.rows : 0;
            it = held.emplace(request, rows).first;
        }
        return it->second;
    };
    for (TDataStreamJob* job : Batch) {
        if (!IsHistoryRecord(*job)) {
            kept.push_back(job);
            continue;
        }
        std::int32_t& rows = heldOf(job->Request);
        if (job->InProgress == 0) {
            // The end record goes only after every row made before it.
            if (job->FirstRow <= rows) {
                kept.push_back(job);
            } else {
                g_notes.Lost.push_back(job->Asking);
                Lost.push_back(job);
            }
            continue;
        }
        if (job->FirstRow > rows) {
            // Rows before it never reached this host.
            g_notes.Lost.push_back(job->Asking);
            Lost.push_back(job);
        } else if (job->RowCount > 0 && job->FirstRow + job->RowCount <= rows) {
            Held.push_back(job);   // the host holds all of it
        } else {
            if (job->FirstRow < rows && job->Values.IsArray() && job->Values.Array().Dimensions() == 2)
                DropFirstRows(*job, rows - job->FirstRow);
            rows = job->FirstRow + job->RowCount;
            kept.push_back(job);
        }
    }
    Batch.swap(kept);
}

namespace {
// A tagged Variant: type number, signature and alignment around the payload.
constexpr std::size_t kTag = 16;
// An array's header: its bounds and its element type.
std::size_t ArrayHeader(std::size_t dimensions) { return kTag + 16 * dimensions + 8; }
constexpr std::size_t kJobHeader = 24;
} // namespace

std::size_t HistoryRecordWireBytes(std::size_t Rows, std::size_t Columns)
{
    return kJobHeader + ArrayHeader(1) + 4 * Columns + ArrayHeader(2) + 8 * Rows * Columns;
}

std::size_t WireSizeEstimate(const platform::Variant& V)
{
    using platform::VarType;
    if (!V.IsArray()) {
        if (V.Type() == VarType::String)
            return kTag + V.AsStringRaw().size();
        return kTag;
    }
    const platform::SafeArray& a = V.Array();
    std::size_t size = ArrayHeader(a.Bounds().size());
    switch (a.ElementType()) {
    case VarType::Integer:
        return size + 4 * a.ElementCount();
    case VarType::Double:
    case VarType::Date:
        return size + 8 * a.ElementCount();
    case VarType::String:
        for (const std::string& s : a.Strings())
            size += 8 + s.size();
        return size;
    default:
        for (const platform::Variant& e : a.Variants())
            size += WireSizeEstimate(e);
        return size;
    }
}

std::size_t WireSizeEstimate(const TDataStreamJob& Job)
{
    return kJobHeader + Job.Symbol.size() + WireSizeEstimate(Job.FieldIds) + WireSizeEstimate(Job.Values);
}

void SetHostFeedLogHook(std::function<void(const std::string&)> hook)
{
    std::lock_guard lock(g_logLock);
    if (!g_logHook)
        g_logHook = new std::function<void(const std::string&)>;
    *g_logHook = std::move(hook);
}

std::string ShortSymbol(const std::string& Symbol)
{
    return Symbol.size() <= 40 ? Symbol : std::string(platform::Utf8Prefix(Symbol, 40)) + "...";
}

namespace {

struct TRefusals {
    std::mutex lock;
    TLogThenCount series{kRefusalSummaryMs};
    std::function<std::uint64_t()> clock;
};
TRefusals& Refusals()
{
    static auto* r = new TRefusals;   // never freed: late threads may still report
    return *r;
}

std::uint64_t RefusalNow(TRefusals& r)
{
    return r.clock ? r.clock() : platform::GetTickCount64();
}

// The count whose minute has passed, or nothing; lock held.
std::string DueRefusalCount(TRefusals& r, std::uint64_t now)
{
    const auto count = r.series.Due(now);
    if (!count)
        return {};
    return std::to_string(count->more) + " more refused for their size in " + std::to_string(count->seconds) +
           " s, the last: " + count->last;
}

} // namespace

void ReportRefusedRecord(const std::string& line)
{
    std::string out;
    {
        TRefusals& r = Refusals();
        std::lock_guard lock(r.lock);
        const std::uint64_t now = RefusalNow(r);
        out = r.series.Occur(now, line) ? line : DueRefusalCount(r, now);
    }
    if (!out.empty())
        HostFeedLog(out);
}

void FlushRefusedRecords()
{
    std::string out;
    {
        TRefusals& r = Refusals();
        std::lock_guard lock(r.lock);
        out = DueRefusalCount(r, RefusalNow(r));
    }
    if (!out.empty())
        HostFeedLog(out);
}

void SetRefusalClock(std::function<std::uint64_t()> clock)
{
    TRefusals& r = Refusals();
    std::lock_guard lock(r.lock);
    r.clock = std::move(clock);
}

void HostFeedLog(const std::string& line)
{
    std::function<void(const std::string&)> hook;
    {
        std::lock_guard lock(g_logLock);
        if (g_logHook)
            hook = *g_logHook;
    }
    if (hook)
        hook(line);
}
