#pragma once
// The host feed's hand-over: pooled jobs (one record for the host each), the inboxes of the
// delivery threads and of the dispose thread, and the routines that queue a job. Senders on the
// main thread append under a short lock and never wait for the host.
//
// Every job goes round one cycle: pool -> sender -> one inbox -> its delivery thread ->
// DisposeInbox -> the dispose thread -> pool.
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "platform/Variant.h"
#include "support/AbstractBufferUnit.h"

// Whom a job carries a record for. Quote, contract specification and depth records come at the
// broker's pace and hold at most their lane's share of jobs at once; the others are answers the
// host waits for (history rows and end records, notices, snapshots it asked for, the stream-start
// marker) and come at the pace of its own calls, so they are never dropped for want of a job.
// Contract specifications have a lane of their own: reference data that comes once per subscription
// must not wait for room behind quotes that the next quote replaces.
enum class TJobLane : std::uint8_t { None, Quote, Depth, Answer, History, Notice, Spec };
inline constexpr std::size_t kJobLanes = 7;

class TDataStreamJob : public TkvAbstractBufferObject {
public:
    platform::Variant FieldIds;   // 1-D array of Integer field ids
    platform::Variant Values;     // 1-D array matching FieldIds; history: 2-D doubles, rows by columns
    std::string Symbol;
    std::int32_t Tag = 0;         // the host's tag of a history request
    std::int32_t RowCount = 0;
    std::int32_t InProgress = 0;  // 1 on history data and notices, 0 on a request's last record
    std::int32_t Kind = 0;        // THistoryKind
    bool IsTick = false;
    bool IsNotice = false;
    std::int32_t DayNumber = 0;
    TJobLane Lane = TJobLane::None;   // set by AcquireStreamJob, cleared when the job goes back
    std::size_t Bytes = 0;            // the record's wire estimate, counted in its lane while queued
    // History records and notices of a request: the request (the same each time it is asked of
    // the broker) and, on rows and end records, this asking of it; FirstRow is the index of the
    // record's first row among the rows kept for the request, and on an end record the number of
    // rows made before it. 0 on every other job.
    std::uint64_t Request = 0;
    std::uint64_t Asking = 0;
    std::int32_t FirstRow = 0;
    // A history record that goes to the host in a call of its own: one the host refused inside a
    // call of several records (it cannot be told for which record's sake), or an end record sent
    // again. A refusal of it is then its own, and only such refusals count against its request.
    bool Alone = false;
};

class TDataStreamBuffer : public TkvTypedBuffer<TDataStreamJob> {
public:
    using TkvTypedBuffer<TDataStreamJob>::TkvTypedBuffer;
};

inline constexpr std::int32_t kDataStreamJobs = 10000;

using TDataStreamList = std::deque<TDataStreamJob*>;

// An inbox of jobs under a lock. A delivery thread takes the whole content at once by
// exchanging lists. Each inbox knows which delivery thread serves it now (its owner, set by
// Reset); a thread that has been replaced can neither take the content nor stop the inbox.
class TCorvalentCallbackObject {
public:
    // KeepsRecords: the history inbox. Its records answer the host's own requests and can only be
    // had again by asking the broker again, which paces such requests; so they are not dropped
    // when no thread serves the inbox (a stopped stream, a thread stopped after a failed call, a
    // restart): they wait for the next thread. Accepting() then says whether a thread serves it.
    explicit TCorvalentCallbackObject(bool KeepsRecords = false) : keeps_(KeepsRecords) {}
    TCorvalentCallbackObject(const TCorvalentCallbackObject&) = delete;
    TCorvalentCallbackObject& operator=(const TCorvalentCallbackObject&) = delete;

    // Appends the job while accepting (always, when it keeps its records); otherwise discards it
    // at once (DiscardJob).
    void Add(TDataStreamJob* Job);
    // Puts jobs a thread took but did not hand to the host back ahead of what is queued, in their
    // order (an inbox that keeps its records); otherwise discards them. Batch is left empty.
    void PutBack(TDataStreamList& Batch);
    // Discards every queued job, last to first.
    void Clear();
    // Clear (unless it keeps its records), then accept again; Owner becomes the serving thread
    // (0 = none).
    void Reset(std::uint64_t Owner = 0);
    // Refuses jobs from now on and discards what it holds: no job waits in an inbox that nobody
    // will deliver (they would starve every other record of jobs). An inbox that keeps its
    // records keeps them and takes more: only history's, whose broker answers come one at a time.
    void StopAccepting();
    // No thread serves the inbox any more (the stream stopped): StopAccepting, and no earlier
    // thread may take or stop it. The next Reset opens it for a new thread.
    void Close();

    // For the serving thread: StopAccepting / take the content, only while Owner still serves
    // this inbox. Take exchanges Items with the empty Batch when there is anything to take; it
    // returns false when nothing was taken.
    bool StopAcceptingFor(std::uint64_t Owner);
    bool TakeFor(std::uint64_t Owner, TDataStreamList& Batch);

    bool Accepting();
    std::size_t Count();

private:
    void ClearLocked();

    std::recursive_mutex ListLock;
    TDataStreamList Items;
    bool Accepting_ = true;
    std::uint64_t owner_ = 0;
    const bool keeps_;
};

// The process-wide pool and inboxes, made by InitHostFeedUnit and never freed (null before).
extern TDataStreamBuffer* DataStreamBuffer;
extern TCorvalentCallbackObject* SnapshotInbox;
extern TCorvalentCallbackObject* DepthInbox;
extern TCorvalentCallbackObject* HistoryInbox;
extern TCorvalentCallbackObject* DisposeInbox;

// Unit start: the pool (10000 jobs), the four inboxes, the dispose thread. Runs once; later
// calls only start the dispose thread again if it is not running.
void InitHostFeedUnit();
// Unit end: tells every host-feed thread to stop and gives those still running up to WaitMs to
// end (EndHostFeedThreads); true when none is left. The pool and inboxes stay for late callers.
bool FinalizeHostFeedUnit(std::uint32_t WaitMs = 0);

// A job for a sender. Quote, contract specification and depth records may hold only their share of
// jobs at once: beyond it the sender gets nullptr and drops its record (counted in
// DroppedStreamJobs), so a slow or stopped quote path cannot take the jobs that history and the
// host's answers need. The other lanes always get a job, one made beyond the pool when it is dry
// (freed when it comes back). nullptr also before the unit has started.
TDataStreamJob* AcquireStreamJob(TJobLane Lane = TJobLane::Quote);
std::uint64_t DroppedStreamJobs();
inline constexpr std::int64_t kQuoteJobShare = 6000;
inline constexpr std::int64_t kDepthJobShare = 3000;
// Contract specifications come once per subscription; a burst of subscriptions beyond this waits
// (see StreamLaneHasRoom) rather than crowding out the pool.
inline constexpr std::int64_t kSpecJobShare = 1000;
// Whether AcquireStreamJob would give the lane a job now. A sender whose record finds no room may
// keep it waiting (the quote records keep each symbol's latest state) instead of dropping it.
bool StreamLaneHasRoom(TJobLane Lane);
// A sender with records waiting for room in a lane asks to be told when there is some again:
// the hook set by SetStreamRoomHook is called once, on the thread that returns a job of that lane
// to the pool, when the lane is down to kRoomWakeFraction below its share. The hook must only post.
void WantStreamRoom(TJobLane Lane);
void SetStreamRoomHook(std::function<void()> hook);
inline constexpr std::int64_t kRoomWakeFraction = 8;
// The same shares in bytes (the wire estimate of the records queued and not back yet). Ordinary
// records (quotes about 300 bytes, depth levels about 200) fill their job share long before
// these; they bind only when a broker sends unusually long texts, and then hold the lane to its
// share plus one record (at most kMaxRecordWireBytes).
inline constexpr std::int64_t kQuoteByteShare = 16 << 20;
inline constexpr std::int64_t kDepthByteShare = 8 << 20;
inline constexpr std::int64_t kSpecByteShare = 4 << 20;
// A depth event with more levels than this is refused whole, before it takes a job: a third of
// depth's job share, so that one event never crowds out the others' updates (a real book has tens
// of levels a side).
inline constexpr std::size_t kMaxDepthLevels = kDepthJobShare / 3;
// Jobs of the lane that have not come back to the pool yet, and the bytes of their records.
std::int64_t StreamJobsOut(TJobLane Lane);
std::int64_t StreamBytesOut(TJobLane Lane);
// The dispose thread's end of the cycle: empties the arrays and returns the job to its pool. A
// symbol whose text took more than kKeptSymbolBytes is emptied too, so a pooled job does not keep
// the capacity of the longest symbol it ever carried (shorter ones stay, as a pooled job keeps
// what it carried).
void ReleaseStreamJob(TDataStreamJob* Job);
inline constexpr std::size_t kKeptSymbolBytes = 256;

// What became of the records handed to the delivery inboxes (the dispose inbox is not counted).
// At rest accepted == delivered + discarded: a record taken in is either delivered in a host
// call that succeeded, or discarded on purpose (in a failed call, or still queued when its thread
// stopped or the stream was started anew). Refused records came while an inbox did not accept
// (after a failed call, or while the stream is stopped).
// Before all that, the broker's market-data events: merged are those a newer event of the same
// symbol and kind replaced while they waited for the main thread; eventsDropped those that found
// no room (TZADEventQueue: depth of unsubscribed symbols first, then the newest); neither became a
// record of their own. Events of unsubscribed symbols that no handler would use are not counted.
// Apart from those, folded: quote updates (and specifications) folded into a symbol's record that
// was already waiting for room in the feed (an update the host gets, merged, rather than an event
// replaced).
// With CVORDERSERVER_FEED_STATS naming a file, the program writes
// "accepted delivered discarded refused dropped merged eventsDropped folded" there whenever the
// figures change (at most every 100 ms), so long runs can check the balance from outside.
struct THostFeedTally {
    std::uint64_t accepted = 0, delivered = 0, discarded = 0, refused = 0, dropped = 0;
    std::uint64_t merged = 0, eventsDropped = 0, folded = 0;
};
THostFeedTally HostFeedTally();
void CountMarketDataEvents(std::uint64_t merged, std::uint64_t dropped);
void CountFoldedQuoteUpdates(std::uint64_t folded);
void CountDeliveredJobs(bool delivered, std::uint64_t count);
void CountDiscardedJobs(std::uint64_t count);

// V becomes Empty; whatever it held is released.
void ClearVariant(platform::Variant& V);
// Symbol, Tag, RowCount, InProgress, Kind, IsTick, IsNotice, DayNumber; not the arrays.
void CopyJobFields(const TDataStreamJob& Source, TDataStreamJob& Dest);

// Hand the job to an inbox; the caller must not touch it afterwards. A record too large for one
// host call is refused with a log line and goes back to the pool.
void QueueSnapshotJob(TDataStreamJob* Job);
void QueueDepthJob(TDataStreamJob* Job);
void QueueHistoryJob(TDataStreamJob* Job);
// A job that is finished (delivered, or never to be) goes back to the pool.
void DisposeJob(TDataStreamJob* Job);
// A job given up undelivered (a failed call, a refusing or cleared inbox): DisposeJob, and when
// it is a history request's rows or end record the asking is noted as lost (TakeHistoryNotes),
// since the host waits for every row and the end.
void DiscardJob(TDataStreamJob* Job);
// The noting half of DiscardJob, for callers that dispose of the job themselves.
void NoteUndelivered(const TDataStreamJob* Job);

// What the history thread tells the controller, each in the order it happened: askings whose rows
// did not reach the host (they can only be had from the broker again), askings of which only the
// end record was lost (the host holds every row), and askings whose end record reached the host.
struct THistoryNotes {
    std::vector<std::uint64_t> Lost, EndLost, Ended;
};
THistoryNotes TakeHistoryNotes();

// What each host holds of a request, so that a request asked again after its rows were lost
// sends a host only what it lacks. Host names a host process (its bus connection). A record
// counts as the host's once a call carrying it succeeded or was not answered in time (it may well
// have arrived). An entry lives from the first record handed to a host until the request's end
// record is, or the controller forgets the request (cancelled, or given up): so there are never
// more entries than requests asked and not ended, which the controller keeps to kHistoryRequests.
// The bound below only guards against a fault in that reasoning.
inline constexpr std::size_t kHistoryLedgerRequests = 4000;
// Answered: the call succeeded (else it was not answered in time). An end record in such a call
// ends its asking only once the next history thread finds the same host process
// (SettleUnansweredEnds); a new host process holds nothing of it, and the request is asked again.
void NoteHandedToHost(const TDataStreamJob& Job, const std::string& Host, bool Answered = true);
// A history thread has its host object: ends handed to the same host in calls not answered in time
// count as delivered, those handed to another host process as lost. A host process that cannot be
// named (Host empty) is never another one; a thread without a host object does not call this.
void SettleUnansweredEnds(const std::string& Host);
// The request will send nothing more that counts (main thread): its entry goes, and records of it
// still on their way make none.
void ForgetHistoryRequest(std::uint64_t Request);
// Screens a batch of records for one host, in order, as though each record before was delivered:
// rows the host holds are dropped (a record whose first rows it holds keeps only the rest); a rows
// or end record that would leave a gap (rows before it never reached this host: lost in a failed
// call, or handed to another host process) is dropped and its asking noted lost, so that the
// request is asked again and a host never sees an end with rows missing. Dropped records go to
// Held (the host has them) or Lost, in order.
void ScreenHistoryBatch(TDataStreamList& Batch, const std::string& Host, TDataStreamList& Held,
                        TDataStreamList& Lost);

// Rough number of bytes a value takes on the bus (used to keep each host call within the
// bus's message limit).
std::size_t WireSizeEstimate(const platform::Variant& V);
std::size_t WireSizeEstimate(const TDataStreamJob& Job);
// Records above this size are refused when queued.
inline constexpr std::size_t kMaxRecordWireBytes = 4u << 20;
// The estimate for a history rows record (sent without its symbol) of rows by columns doubles.
std::size_t HistoryRecordWireBytes(std::size_t Rows, std::size_t Columns);

// Where the host feed writes its log lines (the controller's log in the program). The hook is
// called on the thread that found the fault; nullptr drops them.
void SetHostFeedLogHook(std::function<void(const std::string&)> hook);
void HostFeedLog(const std::string& line);
// A record or broker event refused for its size. A broker that sends one such event usually
// sends a stream of them, so the first is logged in full and later ones are counted: about once a
// minute while they go on, a line says how many more were refused and names the last
// (FlushRefusedRecords writes a count whose minute has passed). A minute without one makes the
// next news again.
void ReportRefusedRecord(const std::string& line);
// A symbol as a log line names it: its first 40 bytes (whole characters) and "..." when longer.
std::string ShortSymbol(const std::string& Symbol);
void FlushRefusedRecords();
inline constexpr std::uint64_t kRefusalSummaryMs = 60000;
// Test seam: the millisecond clock of the refusal counts (nullptr: platform::GetTickCount64).
void SetRefusalClock(std::function<std::uint64_t()> clock);
