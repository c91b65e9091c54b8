// The host feed's jobs, inboxes and delivery threads, against a host object in process.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "common/ProcessThreads.h"
#include "common/TestWaits.h"
#include "host/CallbackThreadUnit.h"
#include "host/DataStreamUnit.h"
#include "platform/Messages.h"

using platform::HRESULT;
using platform::SafeArray;
using platform::Variant;
using platform::VarType;

namespace {

// Waits on the main thread, handling its messages as the program's loop would (a start that
// waited for an old thread completes through one).
bool WaitUntil(const std::function<bool()>& done, int ms = 10000)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ScaledMs(ms));
    while (!done()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        platform::PumpAll();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// The same for deliveries that show their progress: gives up only once progress() stands still.
bool WaitWhileMoving(const std::function<bool()>& done, const std::function<std::size_t()>& progress)
{
    return ::WaitWhileMoving(done, progress, std::chrono::seconds(10), [] {
        platform::PumpAll();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    });
}

// A host object that records each call (member and the symbols or tags it carried) and can be
// told how to answer.
class FakeHost : public ICVDataServerCallback {
public:
    struct Call {
        std::string member;
        std::vector<std::string> records;
    };

    // Answer of the n-th call (1-based): a result, or a throw. Default S_OK.
    std::function<HRESULT(int n)> answer = [](int) { return platform::S_OK; };
    // Runs inside every call before it answers (slow hosts, clocks, latches).
    std::function<void(int n)> during;
    // The host process it stands for.
    std::string peer;

    std::vector<Call> Calls()
    {
        std::lock_guard lock(lock_);
        return calls_;
    }
    std::vector<std::string> Delivered()
    {
        std::lock_guard lock(lock_);
        std::vector<std::string> out;
        for (const Call& c : calls_)
            out.insert(out.end(), c.records.begin(), c.records.end());
        return out;
    }
    // The number of records delivered, without copying them (records may be large).
    std::size_t DeliveredCount()
    {
        std::lock_guard lock(lock_);
        std::size_t n = 0;
        for (const Call& c : calls_)
            n += c.records.size();
        return n;
    }
    int CallCount()
    {
        std::lock_guard lock(lock_);
        return int(calls_.size());
    }
    std::thread::id CallerThread()
    {
        std::lock_guard lock(lock_);
        return caller_;
    }

    HRESULT SnapshotUpdate(const Variant& Symbol, const Variant&, const Variant&) override
    {
        return Take("SnapshotUpdate", {Symbol.ToString()});
    }
    HRESULT HistoryUpdate(std::int32_t Tag, const Variant&, const Variant& Values, std::int32_t RowCount,
                          std::int32_t InProgress) override
    {
        return Take("HistoryUpdate", {HistoryText(Tag, Values, RowCount, InProgress)});
    }
    HRESULT DepthUpdate(const Variant& Symbol, const Variant&, const Variant&) override
    {
        return Take("DepthUpdate", {Symbol.ToString()});
    }
    HRESULT SnapshotUpdate10(const std::array<Variant, 30>& Args) override { return Take("SnapshotUpdate10", Symbols(Args)); }
    HRESULT DepthUpdate10(const std::array<Variant, 30>& Args) override { return Take("DepthUpdate10", Symbols(Args)); }
    HRESULT HistoryUpdate10(const std::array<THistoryUpdateArgs, 10>& Args) override
    {
        std::vector<std::string> r;
        for (const auto& a : Args)
            r.push_back(HistoryText(a.Tag, a.Values, a.RowCount, a.InProgress));
        return Take("HistoryUpdate10", r);
    }
    HRESULT SnapshotUpdateBulk(const Variant& Rows) override
    {
        const SafeArray& a = Rows.Array();
        EXPECT_EQ(a.Dimensions(), 2);
        EXPECT_EQ(a.Bound(1).lower, 0);
        EXPECT_EQ(a.Bound(2), (platform::ArrayBound{0, 3}));
        std::vector<std::string> r;
        for (std::int32_t i = 0; i < a.Bound(1).count; ++i) {
            EXPECT_EQ(a.Get({i, 0}).Type(), VarType::String);
            EXPECT_EQ(a.Get({i, 1}).Type(), VarType::Integer) << "field ids are the job's own array";
            r.push_back(a.Get({i, 0}).ToString());
        }
        return Take("SnapshotUpdateBulk", r);
    }
    std::string Peer() const override { return peer; }

private:
    // "tag/rows/inProgress", and for a rows table ":a,b" with the first row's first two values.
    static std::string HistoryText(std::int32_t tag, const Variant& values, std::int32_t rows, std::int32_t inProgress)
    {
        std::string text = std::to_string(tag) + "/" + std::to_string(rows) + "/" + std::to_string(inProgress);
        if (values.IsArray() && values.Array().Dimensions() == 2 && rows > 0 && values.Array().Bound(2).count > 1) {
            const SafeArray& a = values.Array();
            text += ":" + std::to_string(int(a.Get({0, 0}).ToDouble())) + "," + std::to_string(int(a.Get({0, 1}).ToDouble()));
        }
        return text;
    }
    static std::vector<std::string> Symbols(const std::array<Variant, 30>& args)
    {
        std::vector<std::string> r;
        for (std::size_t i = 0; i < args.size(); i += 3)
            r.push_back(args[i].ToString());
        return r;
    }
    HRESULT Take(const std::string& member, std::vector<std::string> records)
    {
        int n;
        {
            std::lock_guard lock(lock_);
            calls_.push_back({member, std::move(records)});
            n = int(calls_.size());
            caller_ = std::this_thread::get_id();
        }
        if (during)
            during(n);
        return answer(n);
    }

    std::mutex lock_;
    std::vector<Call> calls_;
    std::thread::id caller_;
};

// A small record: the symbol, one Integer field id and one Double value. Its lane has no share
// limit unless one is asked for.
TDataStreamJob* MakeJob(const std::string& symbol, TJobLane lane = TJobLane::Answer)
{
    TDataStreamJob* job = AcquireStreamJob(lane);
    EXPECT_NE(job, nullptr);
    job->Symbol = symbol;
    SafeArray ids = SafeArray::Vector(VarType::Integer, 1);
    ids.Integers()[0] = 1;
    SafeArray values = SafeArray::Vector(VarType::Double, 1);
    values.Doubles()[0] = 1.5;
    job->FieldIds = Variant(std::move(ids));
    job->Values = Variant(std::move(values));
    return job;
}

std::vector<std::string> Queue(void (*queue)(TDataStreamJob*), int n, const std::string& prefix)
{
    std::vector<std::string> names;
    for (int i = 0; i < n; ++i) {
        names.push_back(prefix + std::to_string(i));
        queue(MakeJob(names.back()));
    }
    return names;
}

class HostFeedTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        InitHostFeedUnit();
        TCorvalentCallbackThread::SetClock(nullptr);
        // As at the program's start: accepting, served by no thread (a stop closes them).
        for (TCorvalentCallbackObject* inbox : {SnapshotInbox, DepthInbox, HistoryInbox}) {
            inbox->Clear();
            inbox->Reset();
        }
        TakeHistoryNotes();
    }
    void TearDown() override
    {
        for (auto& t : threads)
            t->Terminate();
        for (auto& t : threads)
            EXPECT_TRUE(t->WaitFor(10000));
        threads.clear();
        StopSnapshotServer();
        StopDepthServer();
        StopHistoryServer();
        HistoryInbox->Clear();   // history records wait there for a thread that is not coming
        TCorvalentCallbackThread::SetClock(nullptr);
        // Whatever happened, every job finds its way back to the pool.
        EXPECT_TRUE(WaitUntil([] { return DataStreamBuffer->FreeCount() == kDataStreamJobs; }))
            << DataStreamBuffer->FreeCount() << " jobs free";
    }
    template <class T>
    std::shared_ptr<T> Parked(TCorvalentCallbackObject* inbox, std::shared_ptr<FakeHost> host, bool groups = true,
                              bool bulk = false)
    {
        auto t = TCorvalentCallbackThread::Create<T>(true, true, groups, bulk, inbox, host);
        threads.push_back(t);
        return t;
    }

    std::vector<std::shared_ptr<TCorvalentCallbackThread>> threads;
};

std::vector<std::string> Members(const std::vector<FakeHost::Call>& calls)
{
    std::vector<std::string> out;
    for (const auto& c : calls)
        out.push_back(c.member + "x" + std::to_string(c.records.size()));
    return out;
}

std::vector<std::string> Times(int n, const std::string& what)
{
    return std::vector<std::string>(static_cast<std::size_t>(n), what);
}

std::vector<std::string> Join(std::vector<std::string> a, const std::vector<std::string>& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

} // namespace

// A waiting batch is split into bulk calls of up to 1000 (more than 50 waiting, snapshot only),
// calls of ten, and single calls, and every record reaches the host once, in queue order.
TEST_F(HostFeedTest, BatchesAreSplitIntoBulkTenAndSingleCalls)
{
    struct Case {
        const char* thread;
        int jobs;
        std::vector<std::string> calls;
    };
    const std::vector<Case> cases = {
        {"snapshot", 1500, {"SnapshotUpdateBulkx1000", "SnapshotUpdateBulkx500"}},
        {"snapshot", 60, {"SnapshotUpdateBulkx60"}},
        {"snapshot", 51, {"SnapshotUpdateBulkx51"}},
        {"snapshot", 50, Times(5, "SnapshotUpdate10x10")},
        {"snapshot", 45, Join(Times(4, "SnapshotUpdate10x10"), Times(5, "SnapshotUpdatex1"))},
        {"snapshot", 9, Times(9, "SnapshotUpdatex1")},
        {"depth", 60, Times(6, "DepthUpdate10x10")},
        {"depth", 45, Join(Times(4, "DepthUpdate10x10"), Times(5, "DepthUpdatex1"))},
        {"history", 45, Join(Times(4, "HistoryUpdate10x10"), Times(5, "HistoryUpdatex1"))},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.thread) + " " + std::to_string(c.jobs));
        auto host = std::make_shared<FakeHost>();
        std::shared_ptr<TCorvalentCallbackThread> t;
        std::vector<std::string> queued;
        if (std::string(c.thread) == "snapshot") {
            t = Parked<TSnapshotServerThread>(SnapshotInbox, host, true, true);
            queued = Queue(QueueSnapshotJob, c.jobs, "S");
        } else if (std::string(c.thread) == "depth") {
            t = Parked<TDepthServerThread>(DepthInbox, host);
            queued = Queue(QueueDepthJob, c.jobs, "D");
        } else {
            t = Parked<THistoryServerThread>(HistoryInbox, host);
            for (int i = 0; i < c.jobs; ++i) {
                TDataStreamJob* job = MakeJob("H");
                job->Tag = 7;
                job->RowCount = i + 1;
                job->InProgress = i + 1 < c.jobs;
                queued.push_back("7/" + std::to_string(i + 1) + "/" + std::to_string(job->InProgress));
                QueueHistoryJob(job);
            }
        }
        t->OpenGate();
        ASSERT_TRUE(WaitUntil([&] { return host->Delivered().size() >= queued.size(); }));
        EXPECT_EQ(Members(host->Calls()), c.calls);
        EXPECT_EQ(host->Delivered(), queued);
        EXPECT_TRUE(t->Active());
    }
}

// The number of calls between two yields grows after a slice of at most 250 ms and shrinks after
// a longer one (a value below 0 becomes 1).
TEST_F(HostFeedTest, CallsPerSliceFollowsTheHostsPace)
{
    struct Case {
        std::uint32_t msPerCall;
        std::vector<std::int32_t> seen;
    };
    const std::vector<Case> cases = {
        {0, {1, 2, 2, 3, 3, 3, 4, 4, 4, 4}},
        {300, {1, 0, 1, 0, 1, 0, 1, 0, 1, 0}},
        {125, {1, 2, 2, 3, 3, 3, 2, 2, 3, 3}},   // a slice of exactly 250 ms still counts as fast
    };
    // The dispose thread reads the clock too, so it outlives the test.
    static std::atomic<std::uint32_t> clock{0};
    TCorvalentCallbackThread::SetClock([] { return clock.load(); });
    for (const Case& c : cases) {
        SCOPED_TRACE(c.msPerCall);
        clock = 0xFFFFFF00u;   // wraps during the run
        auto host = std::make_shared<FakeHost>();
        auto t = Parked<TDepthServerThread>(DepthInbox, host, false);
        std::vector<std::int32_t> seen;
        host->during = [&, raw = t.get()](int) {
            seen.push_back(raw->CallsPerSlice());
            clock += c.msPerCall;
        };
        Queue(QueueDepthJob, 10, "D");
        t->OpenGate();
        ASSERT_TRUE(WaitUntil([&] { return host->CallCount() == 10; }));
        t->Terminate();
        ASSERT_TRUE(t->WaitFor(5000));
        EXPECT_EQ(seen, c.seen);
    }
}

// A failed call (negative HRESULT, an exception, or no host object) ends delivery for good: the
// records before it were delivered, the failed one is not retried, and what the thread and its
// inbox still hold goes back to the pool at once (discarded), as does every record queued later
// (refused). A non-negative result other than S_OK is a success.
TEST_F(HostFeedTest, AFailedCallStopsTheThreadAndSendsItsRecordsBack)
{
    struct Case {
        const char* name;
        std::function<HRESULT(int)> answer;
        bool noHost;
        int calls;
        bool active;
        std::uint64_t delivered;   // of the five queued first
        const char* logged;        // in the one log line of a thread that stops (nullptr: none)
    };
    const std::vector<Case> cases = {
        {"E_FAIL on the third", [](int n) { return n == 3 ? platform::E_FAIL : platform::S_OK; }, false, 3, false, 2,
         "the host answered 80004005"},
        {"throws on the third",
         [](int n) -> HRESULT {
             if (n == 3)
                 throw platform::OleError(platform::RPC_E_TIMEOUT, "hung");
             return platform::S_OK;
         },
         false, 3, false, 2, "(8001011F) hung"},
        {"S_FALSE", [](int) { return HRESULT(1); }, false, 5, true, 5, nullptr},
        {"no host object", nullptr, true, 0, false, 0, "no host object (80040154) Class not registered"},
    };
    std::mutex logLock;
    std::vector<std::string> log;
    SetHostFeedLogHook([&](const std::string& line) {
        std::lock_guard lock(logLock);
        log.push_back(line);
    });
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        {
            std::lock_guard lock(logLock);
            log.clear();
        }
        const THostFeedTally before = HostFeedTally();
        auto host = std::make_shared<FakeHost>();
        if (c.answer)
            host->answer = c.answer;
        // While the failing call is under way, four more records wait in the inbox.
        const bool failingCall = !c.active && !c.noHost;
        host->during = [&](int n) {
            if (failingCall && n == 3)
                Queue(QueueDepthJob, 4, "queued");
        };
        if (c.noHost)
            CoCVDataServerCallback::SetFactory([]() -> ICVDataServerCallbackPtr {
                throw platform::OleError(platform::REGDB_E_CLASSNOTREG, "Class not registered");
            });
        auto t = TCorvalentCallbackThread::Create<TDepthServerThread>(true, true, true, false, DepthInbox,
                                                                      c.noHost ? nullptr : host);
        threads.push_back(t);
        const auto queued = Queue(QueueDepthJob, 5, "D");
        t->OpenGate();
        ASSERT_TRUE(WaitUntil([&] { return host->CallCount() == c.calls && (c.active || !t->Active()); }));
        CoCVDataServerCallback::SetFactory(nullptr);
        EXPECT_EQ(t->Active(), c.active);
        EXPECT_EQ(DepthInbox->Accepting(), c.active);
        if (!c.active) {
            EXPECT_TRUE(WaitUntil([&] { return t->SleepMs() == 100; }));
            // Nothing waits for a thread that delivers no more, also while it lives on.
            EXPECT_EQ(DepthInbox->Count(), 0u);
            EXPECT_TRUE(WaitUntil([] { return DataStreamBuffer->FreeCount() == kDataStreamJobs; }))
                << DataStreamBuffer->FreeCount() << " jobs free";
            Queue(QueueDepthJob, 3, "late");
            EXPECT_TRUE(WaitUntil([] { return DataStreamBuffer->FreeCount() == kDataStreamJobs; }));
            std::this_thread::sleep_for(std::chrono::milliseconds(150));
            EXPECT_EQ(host->CallCount(), c.calls) << "an inactive thread calls no more";
        }
        t->Terminate();
        ASSERT_TRUE(t->WaitFor(5000));
        {
            // The failed call leaves one line in the log, not one per record.
            std::lock_guard lock(logLock);
            if (c.logged) {
                ASSERT_EQ(log.size(), 1u);
                EXPECT_NE(log[0].find("Depth to the host stop"), std::string::npos) << log[0];
                EXPECT_NE(log[0].find(c.logged), std::string::npos) << log[0];
            } else {
                EXPECT_TRUE(log.empty());
            }
        }
        EXPECT_TRUE(WaitUntil([] { return DataStreamBuffer->FreeCount() == kDataStreamJobs; }));
        // The balance a long run checks: every record taken in was delivered or discarded.
        const std::uint64_t accepted = 5u + (failingCall ? 4u : 0u);
        const THostFeedTally after = HostFeedTally();
        EXPECT_EQ(after.accepted - before.accepted, accepted);
        EXPECT_EQ(after.delivered - before.delivered, c.delivered);
        EXPECT_EQ(after.discarded - before.discarded, accepted - c.delivered);
        EXPECT_EQ(after.refused - before.refused, c.active ? 0u : 3u);
    }
    SetHostFeedLogHook(nullptr);
}

namespace {

// A history record of a request: rows numbered by their first value in a table with one spare row
// (as a broker event's rows of other days leave), or an end record after `first` rows.
TDataStreamJob* HistoryRecord(std::uint64_t request, std::uint64_t asking, bool end, int first = 0, int count = 0)
{
    TDataStreamJob* job = AcquireStreamJob(TJobLane::History);
    job->Tag = std::int32_t(request);
    job->Request = request;
    job->Asking = asking;
    job->IsNotice = false;
    job->InProgress = end ? 0 : 1;
    job->RowCount = count;
    job->FirstRow = first;
    ClearVariant(job->FieldIds);
    ClearVariant(job->Values);
    if (end)
        return job;
    SafeArray values(VarType::Double, {{0, count + 1}, {0, 2}});
    for (int r = 0; r < count; ++r) {
        values.Doubles()[std::size_t(r)] = first + r;
        values.Doubles()[std::size_t(r + count + 1)] = 100 + first + r;
    }
    job->FieldIds = Variant(SafeArray::Vector(VarType::Integer, 2));
    job->Values = Variant(std::move(values));
    return job;
}

} // namespace

// The history inbox keeps its records while no thread serves it (a stopped stream, a thread
// stopped after a failed call) and hands them to the next thread in order. A call the host
// answered delivers its records, and an end record delivered ends its asking. A call not answered
// in time counts as delivered to that host process (the records may well have arrived): its end
// ends the asking once the next thread finds the same process (or one that cannot be named, which
// is never another), and is lost at a new one. In a
// call answered with an error, rows are lost (the request is asked again) and an end record alone
// is lost alone; the records behind that call wait for the next thread, which drops an end whose
// rows never reached the host.
TEST_F(HostFeedTest, HistoryRecordsWaitForTheNextThreadAndOnlyThoseInAFailedCallAreLost)
{
    using Askings = std::vector<std::uint64_t>;
    using Texts = std::vector<std::string>;
    const struct {
        const char* what;
        int failing;   // the call answered with `code` (single calls: 1 rows, 1 end, 2 rows, 2 end)
        HRESULT code;
        Askings lost, endLost, ended;
        const char* nextPeer;   // the next thread's host process
        Texts next;             // what the next thread delivers of request 2 (after its tag)
        Askings lostNext, endedNext;
    } cases[] = {
        {"delivered", 0, platform::S_OK, {}, {}, {1, 2}, ":1.5", {}, {}, {}},
        {"not answered in time", 2, platform::RPC_E_TIMEOUT, {}, {}, {}, ":1.5", {"/1/1:0,100", "/0/0"}, {}, {1, 2}},
        {"not answered in time, then a host that cannot be named", 2, platform::RPC_E_TIMEOUT, {}, {}, {}, "",
         {"/1/1:0,100", "/0/0"}, {}, {1, 2}},
        {"not answered in time, then a new host", 2, platform::RPC_E_TIMEOUT, {}, {}, {}, ":1.9",
         {"/1/1:0,100", "/0/0"}, {1}, {2}},
        {"an end refused", 2, platform::E_FAIL, {}, {1}, {}, ":1.5", {"/1/1:0,100", "/0/0"}, {}, {2}},
        {"rows refused", 1, platform::E_FAIL, {1}, {}, {}, ":1.5", {"/1/1:0,100", "/0/0"}, {1}, {2}},
    };
    std::uint64_t base = 0;   // requests and askings base + 1, base + 2
    auto relative = [&base](Askings a) {
        for (std::uint64_t& x : a)
            x -= base;
        return a;
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        base += 10;
        // Queued while the stream is stopped, and kept through a thread's failure and a reset.
        HistoryInbox->Close();
        for (std::uint64_t r : {base + 1, base + 2}) {
            QueueHistoryJob(HistoryRecord(r, r, false, 0, 1));
            QueueHistoryJob(HistoryRecord(r, r, true, 1));
        }
        auto host = std::make_shared<FakeHost>();
        host->peer = ":1.5";
        host->answer = [&c](int n) {
            if (n == c.failing)
                throw platform::OleError(c.code, "refused");
            return platform::S_OK;
        };
        auto t = Parked<THistoryServerThread>(HistoryInbox, host, false);
        t->OpenGate();
        ASSERT_TRUE(WaitUntil([&] { return c.failing ? !t->Active() : host->CallCount() == 4; }));
        t->Terminate();
        ASSERT_TRUE(t->WaitFor(5000));
        THistoryNotes notes = TakeHistoryNotes();
        EXPECT_EQ(relative(notes.Lost), c.lost);
        EXPECT_EQ(relative(notes.EndLost), c.endLost);
        EXPECT_EQ(relative(notes.Ended), c.ended);

        auto next = std::make_shared<FakeHost>();
        next->peer = c.nextPeer;
        auto t2 = Parked<THistoryServerThread>(HistoryInbox, next, false);
        t2->OpenGate();
        ASSERT_TRUE(WaitUntil([&] { return next->Delivered().size() == c.next.size() && HistoryInbox->Count() == 0; }));
        t2->Terminate();
        ASSERT_TRUE(t2->WaitFor(5000));
        Texts expected;
        for (const std::string& text : c.next)
            expected.push_back(std::to_string(base + 2) + text);
        EXPECT_EQ(next->Delivered(), expected);
        notes = TakeHistoryNotes();
        EXPECT_EQ(relative(notes.Lost), c.lostNext);
        EXPECT_EQ(relative(notes.Ended), c.endedNext);
    }
}

// The stream is started anew while the history thread sits in a slow call: the new thread is made
// only once the old one has ended, and gets the records the old one took but did not deliver ahead
// of those queued meanwhile. So the request reaches the host whole, its end last and once, and
// nothing is lost.
TEST_F(HostFeedTest, AStoppedHistoryThreadLeavesItsSuccessorEveryRecordInOrder)
{
    auto host = std::make_shared<FakeHost>();
    host->peer = ":1.5";
    std::atomic<bool> release{false};
    host->during = [&](int n) {
        while (n == 1 && !release)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    };
    StartHistoryServer(host);
    for (int first : {0, 5, 10})
        QueueHistoryJob(HistoryRecord(80, 1, false, first, 5));
    ASSERT_TRUE(WaitUntil([&] { return host->CallCount() == 1; }));
    StopHistoryServer();
    auto successor = std::make_shared<FakeHost>();
    successor->peer = ":1.5";
    StartHistoryServer(successor);
    QueueHistoryJob(HistoryRecord(80, 1, false, 15, 5));
    QueueHistoryJob(HistoryRecord(80, 1, true, 20));
    release = true;
    ASSERT_TRUE(WaitUntil([&] {
        const std::vector<std::string> d = successor->Delivered();
        return !d.empty() && d.back() == "80/0/0";
    }));
    EXPECT_EQ(host->Delivered(), std::vector<std::string>{"80/5/1:0,100"});
    EXPECT_EQ(successor->Delivered(), (std::vector<std::string>{"80/5/1:5,105", "80/5/1:10,110", "80/5/1:15,115", "80/0/0"}));
    const THistoryNotes notes = TakeHistoryNotes();
    EXPECT_TRUE(notes.Lost.empty() && notes.EndLost.empty());
    EXPECT_EQ(notes.Ended, std::vector<std::uint64_t>{1});
}

// A request asked again after its rows were lost: a host process that already holds some of its
// rows (also those of a call it did not answer in time) gets only the rest, cut where a record
// starts inside what it holds, and one end record; another host process gets every row. The
// first asking's end record, left behind the failed call, never reaches the host.
TEST_F(HostFeedTest, ARequestAskedAgainSendsAHostOnlyWhatItLacks)
{
    auto rows = [](std::uint64_t request, std::uint64_t asking, int first, int count) {
        return HistoryRecord(request, asking, false, first, count);
    };
    auto end = [](std::uint64_t request, std::uint64_t asking, int made) {
        return HistoryRecord(request, asking, true, made);
    };
    const struct {
        const char* what;
        const char* secondPeer;
        std::vector<std::string> second;
    } cases[] = {
        {"the same host", ":1.5", {"70/2/1:6,106", "70/1/1:8,108", "70/0/0"}},
        {"a new host", ":1.9", {"71/3/1:0,100", "71/1/1:3,103", "71/4/1:4,104", "71/1/1:8,108", "71/0/0"}},
    };
    std::uint64_t request = 70;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TakeHistoryNotes();
        // The first asking: rows 0-3 delivered, rows 4-5 in a call not answered in time, rows 6-7
        // refused; the thread stops.
        auto first = std::make_shared<FakeHost>();
        first->peer = ":1.5";
        first->answer = [](int n) {
            if (n == 2)
                throw platform::OleError(platform::RPC_E_TIMEOUT, "no reply");
            return platform::S_OK;
        };
        auto t = Parked<THistoryServerThread>(HistoryInbox, first);
        QueueHistoryJob(rows(request, 1, 0, 4));
        QueueHistoryJob(rows(request, 1, 4, 2));
        t->OpenGate();
        ASSERT_TRUE(WaitUntil([&] { return !t->Active(); }));
        t->Terminate();
        ASSERT_TRUE(t->WaitFor(5000));
        auto refusing = std::make_shared<FakeHost>();
        refusing->peer = ":1.5";
        refusing->answer = [](int) { return platform::E_FAIL; };
        auto t1 = Parked<THistoryServerThread>(HistoryInbox, refusing);
        QueueHistoryJob(rows(request, 1, 6, 2));
        QueueHistoryJob(end(request, 1, 8));
        t1->OpenGate();
        ASSERT_TRUE(WaitUntil([&] { return !t1->Active(); }));
        t1->Terminate();
        ASSERT_TRUE(t1->WaitFor(5000));
        EXPECT_EQ(TakeHistoryNotes().Lost, std::vector<std::uint64_t>{1});

        // Asked again: the broker's rows come in other cuts.
        auto second = std::make_shared<FakeHost>();
        second->peer = c.secondPeer;
        auto t2 = Parked<THistoryServerThread>(HistoryInbox, second);
        QueueHistoryJob(rows(request, 2, 0, 3));
        QueueHistoryJob(rows(request, 2, 3, 1));
        QueueHistoryJob(rows(request, 2, 4, 4));
        QueueHistoryJob(rows(request, 2, 8, 1));
        QueueHistoryJob(end(request, 2, 9));
        t2->OpenGate();
        ASSERT_TRUE(WaitUntil([&] {
            const std::vector<std::string> delivered = second->Delivered();
            return !delivered.empty() && delivered.back() == std::to_string(request) + "/0/0";
        }));
        EXPECT_EQ(second->Delivered(), c.second);
        const THistoryNotes notes = TakeHistoryNotes();
        EXPECT_EQ(notes.Lost, std::vector<std::uint64_t>{1}) << "the first asking's end, left behind";
        EXPECT_EQ(notes.Ended, std::vector<std::uint64_t>{2});
        t2->Terminate();
        ASSERT_TRUE(t2->WaitFor(5000));
        ++request;
    }
}

// What a host holds of a request is kept until the request ends there or is forgotten (cancelled,
// given up), whatever else comes and goes: thousands of requests forgotten after their rows went
// out, with rows of theirs still arriving, leave a long-running request's entry alone, so it
// is not sent rows twice.
TEST_F(HostFeedTest, WhatAHostHoldsOfALiveRequestIsNotForgotten)
{
    TDataStreamList held, lost;
    auto hand = [&](TDataStreamJob* job) {
        TDataStreamList batch{job};
        ScreenHistoryBatch(batch, ":1.5", held, lost);
        for (TDataStreamJob* j : batch) {
            NoteHandedToHost(*j, ":1.5");
            DisposeJob(j);
        }
        return batch.size();
    };
    const std::uint64_t live = 900000;
    EXPECT_EQ(hand(HistoryRecord(live, 1, false, 0, 5)), 1u);
    for (std::uint64_t r = live + 1; r <= live + 2 * kHistoryLedgerRequests; ++r) {
        hand(HistoryRecord(r, r, false, 0, 1));
        ForgetHistoryRequest(r);
        hand(HistoryRecord(r, r, false, 0, 1));   // still on its way when it was forgotten
    }
    // Asked again: the rows it holds are not sent.
    EXPECT_EQ(hand(HistoryRecord(live, 2, false, 0, 5)), 0u);
    EXPECT_EQ(hand(HistoryRecord(live, 2, false, 5, 1)), 1u);
    EXPECT_EQ(hand(HistoryRecord(live, 2, true, 6)), 1u);
    EXPECT_EQ(held.size(), 1u);
    EXPECT_TRUE(lost.empty());
    for (TDataStreamJob* j : held)
        DisposeJob(j);
    TakeHistoryNotes();
}

// Records left in an inbox when its stream stops are discarded when the next thread resets it.
TEST_F(HostFeedTest, AResetInboxCountsItsRecordsDiscarded)
{
    const THostFeedTally before = HostFeedTally();
    Queue(QueueSnapshotJob, 4, "S");
    SnapshotInbox->Reset();
    const THostFeedTally after = HostFeedTally();
    EXPECT_EQ(after.accepted - before.accepted, 4u);
    EXPECT_EQ(after.discarded - before.discarded, 4u);
    EXPECT_EQ(after.delivered, before.delivered);
}

// Once a stream has stopped and its thread has ended, every record its inbox took in was
// delivered or discarded: also those still queued behind the call the thread was in when it was
// stopped, and those queued for a start that waited for that thread and was cancelled by a stop.
TEST_F(HostFeedTest, AStoppedStreamLeavesNoRecordUnaccounted)
{
    for (const bool deferredStart : {false, true}) {
        SCOPED_TRACE(deferredStart ? "a waiting start cancelled" : "records queued behind the call");
        const THostFeedTally before = HostFeedTally();
        auto host = std::make_shared<FakeHost>();
        std::atomic<bool> release{false};
        host->during = [&](int) {
            while (!release)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        };
        StartDepthServer(host);
        auto first = DepthServerThread();
        ASSERT_TRUE(first);
        Queue(QueueDepthJob, 1, "slow");
        ASSERT_TRUE(WaitUntil([&] { return host->CallCount() == 1; }));
        Queue(QueueDepthJob, 30, "queued");
        StopDepthServer();
        if (deferredStart) {
            StartDepthServer(host);
            Queue(QueueDepthJob, 5, "kept");
            StopDepthServer();
        }
        release = true;
        ASSERT_TRUE(first->WaitFor(5000));
        WaitUntil([] { return false; }, 100);   // a deferred start would be made now
        EXPECT_FALSE(DepthServerThread());
        EXPECT_TRUE(WaitUntil([] { return DataStreamBuffer->FreeCount() == kDataStreamJobs; }));
        const THostFeedTally after = HostFeedTally();
        const std::uint64_t accepted = after.accepted - before.accepted;
        EXPECT_EQ(after.delivered - before.delivered, 1u);
        EXPECT_EQ(after.discarded - before.discarded, accepted - 1) << accepted << " accepted";
        EXPECT_EQ(host->CallCount(), 1);
    }
}

// Quote and depth records hold at most their share of the jobs: beyond it the sender gets none and
// drops its record (counted). History, notices and the host's answers always get a job, made
// beyond the pool when it is dry and freed when it comes back.
TEST_F(HostFeedTest, QuoteAndDepthHoldOnlyTheirShareOfTheJobs)
{
    std::vector<TDataStreamJob*> out;
    auto takeAll = [&](TJobLane lane) {
        int taken = 0;
        while (TDataStreamJob* job = AcquireStreamJob(lane)) {
            out.push_back(job);
            if (++taken > kDataStreamJobs)
                break;
        }
        return taken;
    };
    const auto dropped = DroppedStreamJobs();
    EXPECT_EQ(takeAll(TJobLane::Quote), kQuoteJobShare);
    EXPECT_EQ(takeAll(TJobLane::Depth), kDepthJobShare);
    EXPECT_EQ(DroppedStreamJobs(), dropped + 2);
    EXPECT_EQ(StreamJobsOut(TJobLane::Quote), kQuoteJobShare);
    EXPECT_EQ(DataStreamBuffer->FreeCount(), kDataStreamJobs - kQuoteJobShare - kDepthJobShare);
    // A sender that queues the record it got no job for does no harm: nothing reaches an inbox
    // (a delivery thread would take it for a record) and nothing is counted.
    const THostFeedTally beforeNone = HostFeedTally();
    const std::size_t snapshotsQueued = SnapshotInbox->Count(), depthQueued = DepthInbox->Count();
    QueueSnapshotJob(nullptr);
    QueueDepthJob(nullptr);
    EXPECT_EQ(SnapshotInbox->Count(), snapshotsQueued);
    EXPECT_EQ(DepthInbox->Count(), depthQueued);
    EXPECT_EQ(HostFeedTally().accepted, beforeNone.accepted);
    EXPECT_EQ(HostFeedTally().refused, beforeNone.refused);

    // The rest of the pool, and more beyond it.
    const std::int32_t free = DataStreamBuffer->FreeCount();
    for (TJobLane lane : {TJobLane::History, TJobLane::Notice, TJobLane::Answer})
        for (std::int32_t i = 0; i < free; ++i) {
            TDataStreamJob* job = AcquireStreamJob(lane);
            ASSERT_NE(job, nullptr);
            out.push_back(job);
        }
    EXPECT_EQ(DataStreamBuffer->FreeCount(), 0);
    EXPECT_EQ(out.back()->PoolIndex, -1);
    EXPECT_EQ(StreamJobsOut(TJobLane::History), free);
    EXPECT_EQ(DroppedStreamJobs(), dropped + 2);
    for (TDataStreamJob* job : out)
        DisposeJob(job);
    // The jobs made beyond the pool come back last (they are freed, not counted as free).
    const auto lanes = {TJobLane::Quote, TJobLane::Depth, TJobLane::History, TJobLane::Notice, TJobLane::Answer};
    EXPECT_TRUE(WaitUntil([&] {
        return std::all_of(lanes.begin(), lanes.end(), [](TJobLane lane) { return StreamJobsOut(lane) == 0; });
    }));
    EXPECT_EQ(DataStreamBuffer->FreeCount(), kDataStreamJobs);
    TDataStreamJob* again = AcquireStreamJob(TJobLane::Quote);   // the share is free again
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(again->Lane, TJobLane::Quote);
    DisposeJob(again);
}

// The same shares hold in bytes: records of unusual size (a broker's very long texts) fill their
// lane's byte share long before its job share, and the lane takes no more until they come back.
TEST_F(HostFeedTest, QuoteAndDepthHoldOnlyTheirShareOfTheBytes)
{
    using Lane = std::tuple<TJobLane, void (*)(TDataStreamJob*), TCorvalentCallbackObject*, std::int64_t>;
    const std::string megabyte(1u << 20, 'L');
    for (const auto& [lane, queue, inbox, share] : {Lane{TJobLane::Quote, QueueSnapshotJob, SnapshotInbox, kQuoteByteShare},
                                                    Lane{TJobLane::Spec, QueueSnapshotJob, SnapshotInbox, kSpecByteShare},
                                                    Lane{TJobLane::Depth, QueueDepthJob, DepthInbox, kDepthByteShare}}) {
        inbox->Reset(~std::uint64_t{0});   // no thread left from an earlier test takes them
        std::int64_t queued = 0;
        while (TDataStreamJob* job = AcquireStreamJob(lane)) {
            job->Symbol = megabyte;
            queue(job);
            if (++queued > (share >> 20) + 1)
                break;
        }
        EXPECT_EQ(queued, share >> 20);
        EXPECT_GE(StreamBytesOut(lane), share);
        inbox->Reset();
        EXPECT_TRUE(WaitUntil([&, lane = lane] { return StreamBytesOut(lane) == 0 && StreamJobsOut(lane) == 0; }));
        TDataStreamJob* again = AcquireStreamJob(lane);
        EXPECT_NE(again, nullptr) << "room again once the records came back";
        DisposeJob(again);
    }
}

// A sender whose records wait for room in a full lane is told when the lane has room for a good
// number of them again: not while it is still (nearly) full, and once however many jobs come back.
TEST_F(HostFeedTest, ASenderWaitingForRoomIsToldOnce)
{
    std::atomic<int> told{0};
    SetStreamRoomHook([&] { ++told; });
    std::vector<TDataStreamJob*> out;
    while (TDataStreamJob* job = AcquireStreamJob(TJobLane::Spec)) {
        out.push_back(job);
        if (out.size() > std::size_t(kDataStreamJobs))
            break;
    }
    ASSERT_EQ(out.size(), std::size_t(kSpecJobShare));
    EXPECT_FALSE(StreamLaneHasRoom(TJobLane::Spec));
    EXPECT_TRUE(StreamLaneHasRoom(TJobLane::Quote)) << "another lane's room is its own";
    WantStreamRoom(TJobLane::Spec);
    const std::size_t wake = std::size_t(kSpecJobShare / kRoomWakeFraction);
    std::size_t back = 0;
    for (; back + 1 < wake; ++back)
        ReleaseStreamJob(out[back]);
    EXPECT_TRUE(StreamLaneHasRoom(TJobLane::Spec));
    EXPECT_EQ(told.load(), 0) << "told of room for a handful of records";
    for (; back < out.size(); ++back)
        ReleaseStreamJob(out[back]);
    EXPECT_EQ(told.load(), 1);
    SetStreamRoomHook(nullptr);
}

// A job that comes back gives up the text of an oversized symbol, which it would otherwise keep
// through every later use; a short symbol stays with it, as a pooled job keeps what it carried.
TEST_F(HostFeedTest, ReleasedJobsGiveBackOversizedSymbols)
{
    for (const std::size_t size : {std::size_t(8), kKeptSymbolBytes, std::size_t(5u << 20)}) {
        SCOPED_TRACE(size);
        TDataStreamJob* job = MakeJob(std::string(size, 'S'), TJobLane::Quote);
        ReleaseStreamJob(job);
        TDataStreamJob* again = AcquireStreamJob(TJobLane::Quote);   // the pool hands out its last job first
        ASSERT_EQ(again, job);
        if (size <= kKeptSymbolBytes) {
            EXPECT_EQ(again->Symbol, std::string(size, 'S'));
        } else {
            EXPECT_TRUE(again->Symbol.empty());
            EXPECT_LE(again->Symbol.capacity(), kKeptSymbolBytes);
        }
        ReleaseStreamJob(again);
    }
}

// An inbox serves only the thread that owns it now: a replaced thread can neither take the
// records queued for its successor nor stop the inbox accepting them.
TEST_F(HostFeedTest, AnInboxServesOnlyItsOwner)
{
    TCorvalentCallbackObject inbox;
    inbox.Reset(7);
    inbox.Add(MakeJob("A"));
    TDataStreamList batch;
    EXPECT_FALSE(inbox.TakeFor(6, batch));
    EXPECT_TRUE(batch.empty());
    EXPECT_FALSE(inbox.StopAcceptingFor(6));
    EXPECT_TRUE(inbox.Accepting());
    EXPECT_EQ(inbox.Count(), 1u);

    EXPECT_TRUE(inbox.TakeFor(7, batch));
    ASSERT_EQ(batch.size(), 1u);
    EXPECT_EQ(batch.front()->Symbol, "A");
    DisposeJob(batch.front());
    TDataStreamList none;
    EXPECT_FALSE(inbox.TakeFor(7, none)) << "nothing left to take";
    EXPECT_TRUE(inbox.StopAcceptingFor(7));
    EXPECT_FALSE(inbox.Accepting());
}

// An inbox that refuses, a reset inbox and a reused job, as the senders rely on them.
TEST_F(HostFeedTest, InboxesAndJobsKeepTheirRules)
{
    TDataStreamJob* job = MakeJob("ES");
    job->Tag = 9;
    job->InProgress = 1;
    TDataStreamJob copy;
    copy.FieldIds = Variant(5);
    CopyJobFields(*job, copy);
    EXPECT_EQ(copy.Symbol, "ES");
    EXPECT_EQ(copy.Tag, 9);
    EXPECT_EQ(copy.FieldIds, Variant(5)) << "the arrays are not copied";

    // Queued while no thread serves the inbox: kept, then discarded by the next thread.
    QueueSnapshotJob(job);
    Queue(QueueSnapshotJob, 4, "stale");
    EXPECT_EQ(SnapshotInbox->Count(), 5u);
    auto host = std::make_shared<FakeHost>();
    auto t = Parked<TSnapshotServerThread>(SnapshotInbox, host, true, true);
    EXPECT_EQ(SnapshotInbox->Count(), 0u);
    EXPECT_TRUE(WaitUntil([] { return DataStreamBuffer->FreeCount() == kDataStreamJobs; }));

    // A job comes back with its arrays emptied and its other fields as they were.
    TDataStreamJob* again = AcquireStreamJob();
    EXPECT_EQ(again, job);
    EXPECT_TRUE(again->FieldIds.IsEmpty());
    EXPECT_TRUE(again->Values.IsEmpty());
    EXPECT_EQ(again->Tag, 9);
    again->Symbol = "NQ";
    again->FieldIds = Variant(SafeArray::Vector(VarType::Integer, 1));
    again->Values = Variant(SafeArray::Vector(VarType::Double, 1));
    QueueSnapshotJob(again);

    // A refusing inbox sends a job straight back.
    DepthInbox->StopAccepting();
    QueueDepthJob(MakeJob("X"));
    EXPECT_EQ(DepthInbox->Count(), 0u);
    DepthInbox->Reset();
    EXPECT_TRUE(DepthInbox->Accepting());

    t->OpenGate();
    ASSERT_TRUE(WaitUntil([&] { return host->CallCount() == 1; }));
    EXPECT_EQ(host->Delivered(), std::vector<std::string>{"NQ"});
}

// A record too large for one host call is refused with a log line instead of ending the stream;
// large records that fit travel, a bulk call carrying no more than the bus allows.
TEST_F(HostFeedTest, OversizedRecordsAreRefusedWithALogLine)
{
    std::vector<std::string> log;
    SetHostFeedLogHook([&](const std::string& line) { log.push_back(line); });
    auto host = std::make_shared<FakeHost>();
    auto t = Parked<TSnapshotServerThread>(SnapshotInbox, host, true, true);
    TDataStreamJob* huge = MakeJob(std::string(5u << 20, 'A'));
    QueueSnapshotJob(huge);
    ASSERT_EQ(log.size(), 1u);
    EXPECT_NE(log[0].find("Snapshot record for \"AAAA"), std::string::npos) << log[0];
    EXPECT_NE(log[0].find("refused"), std::string::npos);
    // Sixty records of 1 MB: more than 50 wait, so bulk calls, each within the call limit.
    for (int i = 0; i < 60; ++i)
        QueueSnapshotJob(MakeJob(std::to_string(i) + std::string(1u << 20, 'B')));
    t->OpenGate();
    ASSERT_TRUE(WaitWhileMoving([&] { return host->DeliveredCount() == 60; }, [&] { return host->DeliveredCount(); }));
    EXPECT_TRUE(t->Active());
    for (const auto& call : host->Calls())
        EXPECT_LE(call.records.size(), 16u);
    SetHostFeedLogHook(nullptr);
}

// History records travel under their tag, not their symbol: a very long symbol does not make one
// too large, so a request for it still gets its end record.
TEST_F(HostFeedTest, HistoryRecordsOfAVeryLongSymbolAreDelivered)
{
    std::vector<std::string> log;
    SetHostFeedLogHook([&](const std::string& line) { log.push_back(line); });
    auto host = std::make_shared<FakeHost>();
    auto t = Parked<THistoryServerThread>(HistoryInbox, host);
    TDataStreamJob* end = MakeJob(std::string(5u << 20, 'A'));
    end->Tag = 7;
    end->RowCount = 0;
    end->InProgress = 0;
    QueueHistoryJob(end);
    t->OpenGate();
    EXPECT_TRUE(WaitUntil([&] { return host->Delivered().size() == 1; })) << (log.empty() ? "" : log[0]);
    EXPECT_EQ(host->Delivered(), std::vector<std::string>{"7/0/0"});
    EXPECT_TRUE(log.empty());
    SetHostFeedLogHook(nullptr);
}

// A thread told to stop while its call waits on a slow host finishes that call and ends; it
// neither takes nor closes the inbox of the thread started after it, which delivers every record
// queued for it, once.
TEST_F(HostFeedTest, AStoppedThreadLeavesItsSuccessorsInboxAlone)
{
    // The slow call ends with success (the old thread then reaches the end of its batch, where
    // it would take the inbox) or with a failure (where it would stop the inbox accepting).
    for (const bool slowCallFails : {false, true}) {
        SCOPED_TRACE(slowCallFails ? "slow call fails" : "slow call succeeds");
        auto oldHost = std::make_shared<FakeHost>();
        std::mutex m;
        std::condition_variable cv;
        bool entered = false, release = false;
        oldHost->during = [&](int n) {
            if (n != 2)
                return;
            std::unique_lock lock(m);
            entered = true;
            cv.notify_all();
            cv.wait(lock, [&] { return release; });
        };
        oldHost->answer = [&](int n) { return n == 2 && slowCallFails ? platform::E_FAIL : platform::S_OK; };
        auto old = Parked<TDepthServerThread>(DepthInbox, oldHost, false);
        Queue(QueueDepthJob, 1, "warm");   // one quick call: the thread now makes two calls a slice
        old->OpenGate();
        ASSERT_TRUE(WaitUntil([&] { return oldHost->CallCount() == 1 && old->CallsPerSlice() == 2; }));
        Queue(QueueDepthJob, 1, "slow");
        {
            std::unique_lock lock(m);
            ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return entered; }));
        }
        // Stop and start again at once while the slow call waits.
        old->Terminate();
        auto newHost = std::make_shared<FakeHost>();
        auto successor = Parked<TDepthServerThread>(DepthInbox, newHost, false);
        const auto queued = Queue(QueueDepthJob, 5, "new");
        {
            std::lock_guard lock(m);
            release = true;
        }
        cv.notify_all();
        ASSERT_TRUE(old->WaitFor(5000));
        EXPECT_TRUE(DepthInbox->Accepting());
        EXPECT_EQ(DepthInbox->Count(), 5u);
        successor->OpenGate();
        ASSERT_TRUE(WaitUntil([&] { return newHost->Delivered().size() == 5; }));
        EXPECT_EQ(newHost->Delivered(), queued);
        EXPECT_EQ(oldHost->Delivered(), (std::vector<std::string>{"warm0", "slow0"}));
        successor->Terminate();
        ASSERT_TRUE(successor->WaitFor(5000));
    }
}

// The same through the registered threads: stop while a batch of 10,000 goes to a slow host,
// start again at once; the new thread delivers, and no record reaches the host twice.
TEST_F(HostFeedTest, StopAndStartDuringALongBatch)
{
    auto slow = std::make_shared<FakeHost>();
    slow->during = [](int) { std::this_thread::sleep_for(std::chrono::milliseconds(30)); };
    StartSnapshotServer(slow);
    auto first = SnapshotServerThread();
    ASSERT_TRUE(first);
    const auto batch = Queue(QueueSnapshotJob, kDataStreamJobs, "A");
    ASSERT_TRUE(WaitUntil([&] { return slow->CallCount() >= 1; }));
    StopSnapshotServer();
    EXPECT_FALSE(SnapshotServerThread());
    auto fresh = std::make_shared<FakeHost>();
    StartSnapshotServer(fresh);
    ASSERT_NE(SnapshotServerThread(), first);
    // The new thread discarded what was left queued; those jobs are on their way to the pool.
    ASSERT_TRUE(WaitUntil([] { return DataStreamBuffer->FreeCount() >= 100; }));
    const auto next = Queue(QueueSnapshotJob, 100, "B");
    ASSERT_TRUE(WaitUntil([&] { return fresh->Delivered().size() == 100; }));
    ASSERT_TRUE(first->WaitFor(10000));
    EXPECT_EQ(fresh->Delivered(), next);
    std::set<std::string> seen;
    for (const auto& s : slow->Delivered())
        EXPECT_TRUE(seen.insert(s).second) << s << " delivered twice";
    for (const auto& s : fresh->Delivered())
        EXPECT_TRUE(seen.insert(s).second) << s << " delivered twice";
    EXPECT_LT(slow->Delivered().size(), batch.size()) << "the stopped thread ends at its next slice";
    StopSnapshotServer();
}

// A thread that ends because an exception escaped its loop no longer counts as registered: the
// start routine makes a new one instead of doing nothing.
TEST_F(HostFeedTest, AThreadEndedByAnExceptionIsReplacedOnStart)
{
    auto host = std::make_shared<FakeHost>();
    StartDepthServer(host);
    auto first = DepthServerThread();
    Queue(QueueDepthJob, 1, "a");
    ASSERT_TRUE(WaitUntil([&] { return host->CallCount() == 1; }));
    // Other threads read the clock too: only the depth thread's next reading fails.
    auto armed = std::make_shared<std::atomic<bool>>(true);
    TCorvalentCallbackThread::SetClock([armed, victim = host->CallerThread()]() -> std::uint32_t {
        if (std::this_thread::get_id() == victim && armed->exchange(false))
            throw std::runtime_error("clock failure");
        return 0;
    });
    ASSERT_TRUE(first->WaitFor(5000));
    EXPECT_FALSE(DepthServerThread());
    StartDepthServer(host);
    ASSERT_TRUE(DepthServerThread());
    EXPECT_NE(DepthServerThread(), first);
    Queue(QueueDepthJob, 1, "b");
    ASSERT_TRUE(WaitUntil([&] { return host->CallCount() == 2; }));
    StopDepthServer();
}

namespace {

// The host's factory that does not answer until released: every creation waits in it (at most a
// minute), then gets a host object of its own. It counts the threads waiting in it.
struct HungFactory {
    std::mutex lock;
    std::condition_variable released;
    bool open = false;
    int calls = 0, waiting = 0, mostWaiting = 0;
    std::vector<std::shared_ptr<FakeHost>> hosts;

    int Waiting()
    {
        std::lock_guard l(lock);
        return waiting;
    }
    int Calls()
    {
        std::lock_guard l(lock);
        return calls;
    }
    int MostWaiting()
    {
        std::lock_guard l(lock);
        return mostWaiting;
    }
    void Release()
    {
        std::lock_guard l(lock);
        open = true;
        released.notify_all();
    }
    std::vector<std::string> Delivered()
    {
        std::lock_guard l(lock);
        std::vector<std::string> all;
        for (const auto& host : hosts)
            for (const auto& record : host->Delivered())
                all.push_back(record);
        std::sort(all.begin(), all.end());
        return all;
    }
};

// Installed as the factory until the guard goes; then it answers and is removed.
struct HungFactoryGuard {
    std::shared_ptr<HungFactory> factory;
    ~HungFactoryGuard()
    {
        factory->Release();
        CoCVDataServerCallback::SetFactory(nullptr);
    }
};

std::shared_ptr<HungFactory> InstallHungFactory()
{
    auto factory = std::make_shared<HungFactory>();
    CoCVDataServerCallback::SetFactory([factory]() -> ICVDataServerCallbackPtr {
        std::unique_lock l(factory->lock);
        ++factory->calls;
        factory->mostWaiting = std::max(factory->mostWaiting, ++factory->waiting);
        factory->released.wait_for(l, std::chrono::seconds(60), [&] { return factory->open; });
        --factory->waiting;
        factory->hosts.push_back(std::make_shared<FakeHost>());
        return factory->hosts.back();
    });
    return factory;
}

void StartAll()
{
    StartSnapshotServer();
    StartHistoryServer();
    StartDepthServer();
}

void StopAll()
{
    StopSnapshotServer();
    StopHistoryServer();
    StopDepthServer();
}

} // namespace

// The host restarts its stream in a tight loop while its factory does not answer. Each kind keeps
// one thread waiting in the factory instead of a new one per start, and no start holds up its
// caller for long. Once the factory answers, the last start gets its threads, which deliver what
// was queued after that start and nothing from before; a stop after the last start cancels it.
TEST_F(HostFeedTest, RestartsWhileTheFactoryHangsKeepOneThreadPerKind)
{
    for (const bool stoppedAtTheEnd : {false, true}) {
        SCOPED_TRACE(stoppedAtTheEnd ? "stopped at the end" : "started at the end");
        auto factory = InstallHungFactory();
        HungFactoryGuard guard{factory};
        StartAll();
        ASSERT_TRUE(WaitUntil([&] { return factory->Waiting() == 3; }));
        const int threadsBefore = ThreadsOfThisProcess();
        std::chrono::steady_clock::duration longest{};
        for (int i = 0; i < 50; ++i) {
            const auto begin = std::chrono::steady_clock::now();
            StopAll();
            Queue(QueueSnapshotJob, 1, "stale");
            Queue(QueueDepthJob, 1, "stale");
            StartAll();
            longest = std::max(longest, std::chrono::steady_clock::now() - begin);
            platform::PumpAll();
        }
        EXPECT_EQ(factory->MostWaiting(), 3) << "threads piled up in the host's factory";
        EXPECT_EQ(factory->Calls(), 3);
        EXPECT_LE(ThreadsOfThisProcess(), threadsBefore + 2);
        EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(longest).count(), 2500)
            << "a start waited for the old thread";
        EXPECT_FALSE(SnapshotServerThread() || DepthServerThread() || HistoryServerThread());

        if (stoppedAtTheEnd) {
            StopAll();
            factory->Release();
            ASSERT_TRUE(WaitUntil([&] { return factory->Waiting() == 0; }));
            WaitUntil([] { return false; }, 300);
            EXPECT_FALSE(SnapshotServerThread() || DepthServerThread() || HistoryServerThread());
            EXPECT_EQ(factory->Calls(), 3);
        } else {
            // Queued now, as the stream-start marker is: kept for the coming thread.
            Queue(QueueSnapshotJob, 1, "marker");
            Queue(QueueDepthJob, 1, "depth");
            factory->Release();
            ASSERT_TRUE(WaitUntil([] { return SnapshotServerThread() && DepthServerThread() && HistoryServerThread(); }));
            ASSERT_TRUE(WaitUntil([&] { return factory->Delivered().size() >= 2; }));
            WaitUntil([] { return false; }, 200);
            EXPECT_EQ(factory->Delivered(), (std::vector<std::string>{"depth0", "marker0"}));
            EXPECT_EQ(factory->Calls(), 6);
        }
        StopAll();
    }
}
