#pragma once
// History requests: the pooled request object, the request pool and the two lists the controller
// keeps (requests not yet sent, and the one request in flight as its end record).
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "support/AbstractBufferUnit.h"

class TDataStreamJob;

// THistoryKind: the kinds the broker serves. Any other value is queued and ended at its turn.
namespace historykind {
inline constexpr std::int32_t Daily = 0;
inline constexpr std::int32_t Minute = 1;
inline constexpr std::int32_t Tick = 3;
} // namespace historykind

class TkvRequestObject : public TkvAbstractBufferObject {
public:
    std::string Symbol;   // as the host wrote it
    std::int32_t Kind = 0;
    double Date = 0;
    std::int32_t Tag = 0;
    std::uint64_t Request = 0;   // the request's number once it has been asked; 0 before
    std::int32_t Askings = 0;    // how often it has been asked
};

class TkvRequestBuffer : public TkvTypedBuffer<TkvRequestObject> {
public:
    using TkvTypedBuffer<TkvRequestObject>::TkvTypedBuffer;
};

inline constexpr std::int32_t kHistoryRequests = 2000;

// The process-wide request pool (null before InitHistoryRequestUnit; never freed).
extern TkvRequestBuffer* HistoryRequestBuffer;
// Makes the pool once; later calls do nothing.
void InitHistoryRequestUnit();

// Queued requests, oldest first. Whatever is still queued when the controller goes returns to
// the pool.
class THistoryQueueList : public std::deque<TkvRequestObject*> {
public:
    THistoryQueueList() = default;
    THistoryQueueList(const THistoryQueueList&) = delete;
    THistoryQueueList& operator=(const THistoryQueueList&) = delete;
    ~THistoryQueueList();
};

// The request in flight, as its end record (at most one). A job still held when the controller
// goes returns to the job pool undelivered.
class THistoryPendingList : public std::vector<TDataStreamJob*> {
public:
    THistoryPendingList() = default;
    THistoryPendingList(const THistoryPendingList&) = delete;
    THistoryPendingList& operator=(const THistoryPendingList&) = delete;
    ~THistoryPendingList();
};

// Why an end record comes although the broker's rows could not be had: its Values holds one of
// these texts, where the end record of an answer (rows or none) holds Empty.
namespace historyend {
inline constexpr const char* NoSuchDate = "no such date";
inline constexpr const char* TooFarBack = "too far back";
inline constexpr const char* KindNotServed = "kind not served";
inline constexpr const char* RequestFailed = "RequestData failed";
inline constexpr const char* NoAnswer = "no answer from the broker";
// Data came, but the broker's end did not: the answer stopped (an error, a broker that dropped it)
// and the time-out ended it; the rows sent may not be all there are.
inline constexpr const char* CutShort = "answer cut short";
// Rows were lost on the way to the host as often as a request is asked (kHistoryAskings).
inline constexpr const char* LostOnTheWay = "rows lost on the way to the host";
} // namespace historyend

// How often a request is asked of the broker at most. Rows lost on the way to the host (a call the
// host answered with an error, or rows handed to a host process that has gone) are asked for
// again: one fault costs one more asking, and a second covers a fault during that one. A host that
// has refused a request's rows three times will refuse them again, and brokers pace history
// requests (commonly about 60 in 10 minutes), so a further asking would spend the user's history on
// rows that do not arrive. The same bound holds for sending an end record the host refused.
inline constexpr std::int32_t kHistoryAskings = 3;

namespace history {

// Days back of a request dated `date` seen from the local clock `now`: the difference rounded
// to the nearest whole day (ties to even), plus one, never below one.
double DaysBack(double now, double date);
// Whether a date value names a calendar day at all (finite, and its day number an Integer).
bool Decodable(double date);
// The calendar year of a decodable date (proleptic Gregorian, also before year 1).
std::int64_t YearOf(double date);

} // namespace history
