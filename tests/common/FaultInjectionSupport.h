#pragma once
// What every fault-injection case checks around the real program: that it keeps answering the
// host while a fault runs (a probe asks for an order's state every 50 ms and keeps the longest
// answer time, an unanswered call counting at its age), that no order is lost or doubled, and
// that its threads come back.
#include <QDBusPendingCallWatcher>
#include <QElapsedTimer>
#include <QMap>
#include <QString>
#include <QStringList>
#include <QTimer>

#include <algorithm>
#include <list>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/OrderRoadE2ESupport.h"

class ResponsivenessProbe {
public:
    ResponsivenessProbe(OrderRoadE2E& road, int refId, int periodMs = 50);
    ~ResponsivenessProbe();

    // The longest time a probe call took (or, unanswered, has been waiting), in ms.
    qint64 LongestMs() const;
    int Answered() const { return answered_; }
    // Waits, serving the test's loop, until a probe call has been answered: a case may be over
    // before the first answer comes back on a busy machine. False only when none comes at all.
    bool HasAnswered() const;
    // Answers that were errors or not the order's state ("iidb" with the order found).
    const QStringList& BadAnswers() const { return bad_; }

private:
    struct Pending {
        std::unique_ptr<QDBusPendingCallWatcher> watcher;
        QElapsedTimer age;
    };
    void Send();

    OrderRoadE2E& road_;
    int refId_;
    QTimer timer_;
    std::list<Pending> pending_;
    qint64 longest_ = 0;
    int answered_ = 0;
    QStringList bad_;
};

namespace faults {

// The bound that tells "blocked behind a fault" from "a slow machine": a call stuck behind the
// host's 5 s time-out or a 10 s login wait takes longer, a loaded or sanitized run does not.
constexpr qint64 kResponsiveMs = 2500;

// GetOrderStatus of a host order id: status, or -1 when the call failed or the order was not found.
int StatusOf(OrderRoadE2E& road, int refId);
// The threads of the running program (from /proc), or -1.
int ProgramThreads(OrderRoadE2E& road);
// How many "SubmitOrder" calls the simulated broker received, by order size (the tests give every
// order its host id as its size, so a count above 1 is an order sent twice).
QMap<int, int> SubmitsBySize(OrderRoadE2E& road);
// Ends the program (SIGTERM: at once, without saving) and answers what its pools held back at
// the end, as it traced them: "feed-jobs-free N/M", "history-requests-free N/M".
QStringList EndAndReadPools(OrderRoadE2E& road);
// The same once the broker has gone quiet and the stream has been started afresh: records queued while it
// was stopped wait in the feed's inboxes until a new start hands them back (as they should), so
// only then does every job that is not lost sit in the pool.
QStringList RestartStreamEndAndReadPools(OrderRoadE2E& road);
// Starts order processing and places the probe's own order, a limit buy that works at the broker
// all along (host id and size probeId). Answers the program's thread count then, or -1 when the
// road did not get that far.
int OpenWithWorkingOrder(OrderRoadE2E& road, int probeId);
// After a run of cases: every placed host id answers with a state (none lost); the broker got no
// order but these, each at most once and, unless it may have been withdrawn before sending,
// exactly once (none doubled); and no broker order came back as an order placed elsewhere.
void ExpectEachOrderFoundAndSentOnce(OrderRoadE2E& road, const std::set<int>& placed,
                                     bool (*mayBeWithdrawn)(int refId));
// The longest probe answer over all cases of a test binary, printed once at its end.
void NoteLongest(const std::string& what, qint64 ms);

// The methods of a table of faults ({method, mode} rows), each once, in the table's order: a
// test per method runs the table's rows of that method.
template <typename Fault, std::size_t N>
std::vector<const char*> MethodsOf(const Fault (&table)[N])
{
    std::vector<const char*> methods;
    for (const Fault& f : table)
        if (std::none_of(methods.begin(), methods.end(), [&](const char* m) { return std::string_view(m) == f.method; }))
            methods.push_back(f.method);
    return methods;
}

} // namespace faults
