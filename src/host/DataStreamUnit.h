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

#include "platform/Variant.h"
#include "support/AbstractBufferUnit.h"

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
    TCorvalentCallbackObject() = default;
    TCorvalentCallbackObject(const TCorvalentCallbackObject&) = delete;
    TCorvalentCallbackObject& operator=(const TCorvalentCallbackObject&) = delete;

    // Appends the job while accepting; otherwise hands it to DisposeJob at once.
    void Add(TDataStreamJob* Job);
    // Hands every queued job, last to first, to DisposeJob.
    void Clear();
    // Clear, then accept again; Owner becomes the serving thread (0 = none).
    void Reset(std::uint64_t Owner = 0);
    void StopAccepting();

    // For the serving thread: StopAccepting / take the content, only while Owner still serves
    // this inbox. Take exchanges Items with the empty Batch when there is anything to take; it
    // returns false when nothing was taken.
    bool StopAcceptingFor(std::uint64_t Owner);
    bool TakeFor(std::uint64_t Owner, TDataStreamList& Batch);

    bool Accepting();
    std::size_t Count();

private:
    std::recursive_mutex ListLock;
    TDataStreamList Items;
    bool Accepting_ = true;
    std::uint64_t owner_ = 0;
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
// Unit end: tells the dispose thread to stop; the pool and inboxes stay for late callers.
void FinalizeHostFeedUnit();

// A job for a sender, or nullptr when all 10000 are out: the sender then drops its record
// (counted in DroppedStreamJobs) rather than growing without bound behind a slow host.
TDataStreamJob* AcquireStreamJob();
std::uint64_t DroppedStreamJobs();

// What became of the records handed to the delivery inboxes (the dispose inbox is not counted).
// At rest accepted == delivered + discarded: a record taken in is either delivered in a host
// call that succeeded, or discarded on purpose (in a failed call, or still queued when its thread
// stopped or the stream was started anew). Refused records came while an inbox did not accept.
// Before all that, the broker's market-data events: merged are those a newer event of the same
// symbol and kind replaced while they waited for the main thread, eventsDropped those that found
// no room (TZADEventQueue); neither became a record.
// With CVORDERSERVER_FEED_STATS naming a file, the program writes
// "accepted delivered discarded refused dropped merged eventsDropped" there whenever the figures
// change (at most every 100 ms), so long runs can check the balance from outside.
struct THostFeedTally {
    std::uint64_t accepted = 0, delivered = 0, discarded = 0, refused = 0, dropped = 0;
    std::uint64_t merged = 0, eventsDropped = 0;
};
THostFeedTally HostFeedTally();
void CountMarketDataEvents(std::uint64_t merged, std::uint64_t dropped);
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
void DisposeJob(TDataStreamJob* Job);

// Rough number of bytes a value takes on the bus (used to keep each host call within the
// bus's message limit).
std::size_t WireSizeEstimate(const platform::Variant& V);
std::size_t WireSizeEstimate(const TDataStreamJob& Job);
// Records above this size are refused when queued.
inline constexpr std::size_t kMaxRecordWireBytes = 4u << 20;

// Where the host feed writes its log lines (the controller's log in the program). The hook is
// called on the thread that found the fault; nullptr drops them.
void SetHostFeedLogHook(std::function<void(const std::string&)> hook);
void HostFeedLog(const std::string& line);
