// Symbol subscriptions, streaming and the broker's market data as field-id records, inside the
// controller, against a fake proxy; the records are read straight from the inboxes.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <mutex>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/CVOrderServerFormUnit.h"
#include "host/CallbackThreadUnit.h"
#include "host/DataStreamUnit.h"
#include "platform/Messages.h"
#include "platform/Variant.h"
#include "support/EventQueueThreadUnit.h"

using platform::DispArgs;
using platform::DispatchTable;
using platform::SafeArray;
using platform::Variant;
using platform::VarType;

namespace {

// A record as text: the symbol, then id=value pairs with the value's type, e.g.
// "ES 0=Double:45000 11=Double:101.25".
std::string ValueText(const Variant& v)
{
    if (v.IsArray()) {
        std::string out = platform::VarTypeName(v.Type(), true) + "(";
        for (std::size_t i = 0; i < v.Array().ElementCount(); ++i)
            out += (i ? "," : "") + ValueText(v.Array().GetFlat(i));
        return out + ")";
    }
    char buf[40];
    switch (v.Type()) {
    case VarType::Empty: return "Empty";
    case VarType::Null: return "Null";
    case VarType::Integer: return "Integer:" + std::to_string(v.AsIntegerRaw());
    case VarType::Double:
        std::snprintf(buf, sizeof buf, "%.10g", v.AsDoubleRaw());
        return std::string("Double:") + buf;
    case VarType::Date:
        std::snprintf(buf, sizeof buf, "%.10g", v.AsDoubleRaw());
        return std::string("Date:") + buf;
    case VarType::String: return "String:" + v.AsStringRaw();
    case VarType::Boolean: return v.AsBooleanRaw() ? "Boolean:true" : "Boolean:false";
    default: return "?";
    }
}

std::string RecordText(const TDataStreamJob& job, bool withTime = false)
{
    std::string out = job.Symbol;
    const SafeArray& ids = job.FieldIds.Array();
    const SafeArray& values = job.Values.Array();
    EXPECT_EQ(ids.ElementCount(), values.ElementCount());
    for (std::size_t i = 0; i < ids.ElementCount(); ++i) {
        const Variant v = values.GetFlat(i);
        const std::int32_t id = ids.Integers()[i];
        // The time field depends on the clock; only its type is shown unless asked.
        std::string value = id == 0 && !withTime ? (v.Type() == VarType::Date ? "Date" : "Double") : ValueText(v);
        if (values.ElementType() == VarType::Variant && !v.IsArray() && v.Type() == VarType::Double && id != 0)
            value = "V" + value;   // a Double inside a Variant array
        out += " " + std::to_string(id) + "=" + value;
    }
    return out;
}

// The broker proxy: records every call with its symbol; throws on the methods in `failing`.
struct FakeProxy {
    std::shared_ptr<DispatchTable> object = std::make_shared<DispatchTable>();
    std::vector<std::string> calls;
    std::vector<std::string> failing;
    FakeProxy()
    {
        for (const char* m : {"SubscribeContract", "UnsubscribeContract", "Subscribe", "SubscribeDepth", "UnsubscribeDepth"})
            object->Add(m, [this, m](DispArgs& a) {
                calls.push_back(std::string(m) + "(" + a.at(0).value.ToString() + ")");
                if (std::find(failing.begin(), failing.end(), m) != failing.end())
                    throw platform::OleError(platform::E_FAIL, "proxy failed");
                return Variant();
            });
    }
};

class MarketDataTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        InitHostFeedUnit();
        queue = std::make_shared<TkvEventQueueThread>(std::make_shared<TkvEventQueueBuffer>(5000));
        queue->SetPoster([this](platform::WindowTarget*, std::uint32_t msg, platform::WPARAM, platform::LPARAM,
                                platform::DWORD&) {
            posts.push_back(msg);
            return true;
        });
        EventQueueThread.store(queue);
        form = std::make_unique<TCVOrderServerForm>();
        form->Ready = true;
        form->LoggedIn = true;
        form->BrokerProxy = Variant(platform::DispatchPtr(proxy.object));
        // No delivery thread serves the inboxes: the test takes what is queued.
        SnapshotInbox->Reset();
        DepthInbox->Reset();
        WaitPoolFull();
        Posted();   // what creating the controller posted
    }
    void TearDown() override
    {
        StopSnapshotServer();
        StopDepthServer();
        StopHistoryServer();
        form.reset();
        SnapshotInbox->Reset();
        DepthInbox->Reset();
        HistoryInbox->Reset();
        CoCVDataServerCallback::SetFactory(nullptr);
        EventQueueThread.store(nullptr);
        WaitPoolFull();
    }
    static void WaitPoolFull()
    {
        for (int i = 0; i < 2000 && DataStreamBuffer->FreeCount() != kDataStreamJobs; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        EXPECT_EQ(DataStreamBuffer->FreeCount(), kDataStreamJobs);
    }
    // What the inbox holds, as text, in queue order; the jobs go back to the pool.
    std::vector<std::string> Take(TCorvalentCallbackObject* inbox, bool withTime = false)
    {
        TDataStreamList jobs;
        inbox->TakeFor(0, jobs);
        std::vector<std::string> out;
        for (TDataStreamJob* job : jobs) {
            out.push_back(RecordText(*job, withTime));
            DisposeJob(job);
        }
        return out;
    }
    std::vector<std::string> Posted()
    {
        queue->TransferIncoming();
        while (queue->IncomingCount() || !queue->DeliverNext())
            queue->TransferIncoming();
        auto out = std::vector<std::string>();
        for (auto m : posts)
            out.push_back(std::to_string(m));
        posts.clear();
        return out;
    }
    std::vector<std::string> MapKeys()
    {
        std::vector<std::string> keys;
        for (const auto& e : form->SymbolMap)
            keys.push_back(e.first);
        return keys;
    }
    void Tick(const char* sym, double ask, int askSize, double bid, int bidSize, double lastTime, double last,
              int lastSize, int totalVol)
    {
        form->HandleTickUpdate(sym, ask, askSize, bid, bidSize, lastTime, last, lastSize, totalVol);
    }

    std::shared_ptr<TkvEventQueueThread> queue;
    std::vector<std::uint32_t> posts;
    FakeProxy proxy;
    std::unique_ptr<TCVOrderServerForm> form;
};

const std::string kSpecNew = " 0=Date 40=VDouble:1 19=String: 17=Integer:1 20=Integer:1";
const std::string kQuoteZero =
    " 0=Double 1=Double:0 2=Double:0 3=Double:0 4=Double:0 5=Double:0 6=Double:0 11=Double:0 13=Double:0 12=Double:0 "
    "14=Double:0 17=Double:1";

} // namespace

// Which broker calls each subscription change makes, what stays mapped and which snapshots are
// queued for a symbol subscribed again.
TEST_F(MarketDataTest, SubscriptionsFollowTheBitRules)
{
    struct Case {
        const char* name;
        std::vector<std::pair<const char*, Variant>> ops;
        std::vector<std::string> calls;
        std::vector<std::string> map;
        std::vector<std::string> snapshots;
        std::vector<std::string> failing = {};
    };
    const Variant arraySymbol{SafeArray::Vector(VarType::String, 1)};
    const std::vector<Case> cases = {
        {"re-subscribe in another case", {{"add", Variant("es")}, {"add", Variant("ES")}},
         {"SubscribeContract(ES)"}, {"ES"}, {"ES" + kSpecNew, "ES" + kQuoteZero}},
        {"depth on a quoted symbol", {{"add", Variant("ES")}, {"adddepth", Variant("ES")}},
         {"SubscribeContract(ES)", "SubscribeDepth(ES)"}, {"ES"}, {"ES" + kSpecNew, "ES" + kQuoteZero}},
        {"depth on a new symbol", {{"adddepth", Variant("NQ")}}, {"Subscribe(NQ)", "SubscribeDepth(NQ)"}, {"NQ"}, {}},
        {"depth ends, quotes stay", {{"adddepth", Variant("NQ")}, {"deldepth", Variant("nq")}},
         {"Subscribe(NQ)", "SubscribeDepth(NQ)", "UnsubscribeDepth(NQ)"}, {"NQ"}, {}},
        {"last bit ends the entry", {{"adddepth", Variant("NQ")}, {"deldepth", Variant("NQ")}, {"del", Variant("NQ")}},
         {"Subscribe(NQ)", "SubscribeDepth(NQ)", "UnsubscribeDepth(NQ)", "UnsubscribeContract(NQ)"}, {}, {}},
        {"unknown symbol", {{"del", Variant("XX")}, {"deldepth", Variant("XX")}}, {}, {}, {}},
        {"Null and array symbols", {{"add", Variant::Null()}, {"adddepth", arraySymbol}, {"del", Variant::Null()}}, {}, {}, {}},
        {"a failing call does not stop the next", {{"adddepth", Variant("CL")}},
         {"Subscribe(CL)", "SubscribeDepth(CL)"}, {"CL"}, {}, {"Subscribe"}},
        {"only the letters a-z change case", {{"add", Variant("é6e-x")}}, {"SubscribeContract(é6E-X)"}, {"é6E-X"}, {}},
        {"the same symbol in another script's case", {{"add", Variant("éS")}, {"adddepth", Variant("ÉS")}},
         {"SubscribeContract(éS)", "SubscribeDepth(ÉS)"}, {"éS"}, {"éS" + kSpecNew, "éS" + kQuoteZero}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        form = std::make_unique<TCVOrderServerForm>();
        form->Ready = true;
        form->BrokerProxy = Variant(platform::DispatchPtr(proxy.object));
        proxy.calls.clear();
        proxy.failing = c.failing;
        for (const auto& [op, symbol] : c.ops) {
            const std::string o = op;
            if (o == "add")
                form->AddSymbol(symbol);
            else if (o == "adddepth")
                form->AddDepthSymbol(symbol);
            else if (o == "del")
                form->DeleteSymbol(symbol);
            else
                form->DeleteDepthSymbol(symbol);
        }
        EXPECT_EQ(proxy.calls, c.calls);
        EXPECT_EQ(MapKeys(), c.map);
        EXPECT_EQ(Take(SnapshotInbox), c.snapshots);
    }
}

TEST_F(MarketDataTest, NothingHappensBeforeReady)
{
    form->Ready = false;
    form->Streaming = true;
    form->AddSymbol(Variant("ES"));
    form->AddDepthSymbol(Variant("ES"));
    form->StartStreaming();
    EXPECT_TRUE(form->Streaming);
    form->StopStreaming();
    EXPECT_FALSE(form->Streaming);
    EXPECT_TRUE(proxy.calls.empty());
    EXPECT_TRUE(MapKeys().empty());
    EXPECT_TRUE(Posted().empty());
    EXPECT_FALSE(SnapshotServerThread());
}

// Each broker event, while streaming, becomes the record of its kind, with the ids, value types
// and values of the tables.
TEST_F(MarketDataTest, EventsBecomeFieldIdRecords)
{
    form->Streaming = true;
    form->AddSymbol(Variant("ES"));
    Take(SnapshotInbox);

    form->HandleSpecUpdate("es", 50.0, 12, 2026, 1, 0.25, "CME", "E-mini S&P");
    form->HandleSpecUpdate("ES", 99.0, 12, 2026, 1, 0.5, "CME", "Other");   // later specs store nothing
    form->HandlePriceUpdate("ES", 101.5, 7, 101.25, 9, 45000.5, 101.25, 3, 100.0, 102.0, 99.0, 1000, 55, 100.5);
    form->HandleStreamUpdate("ES", 45000.75, 101.75, 4, 0);
    form->HandlePriceUpdate("ES", 101.5, 7, 101.25, 9, 45000.5, 99.99, 1, 100.0, 102.0, 99.0, 1000, 55, 100.5);
    EXPECT_EQ(Take(SnapshotInbox),
              (std::vector<std::string>{
                  "ES 0=Double 40=VDouble:50 19=String:E-mini S&P 17=Integer:1 20=Integer:1 43=VDouble:0.25",
                  "ES 0=Double 40=VDouble:50 19=String:E-mini S&P 17=Integer:1 20=Integer:1 43=VDouble:0.25",
                  "ES 0=Double 1=Double:100 2=Double:102 3=Double:99 4=Double:101.25 5=Double:100.5 6=Double:1000 "
                  "11=Double:101.25 13=Double:9 12=Double:101.5 14=Double:7 15=Double:101.25 16=Double:3 17=Double:1",
                  "ES 0=Double 15=Double:101.75 16=Double:4",
                  // The trade stored before keeps its price and size (trades come first).
                  "ES 0=Double 1=Double:100 2=Double:102 3=Double:99 4=Double:101.75 5=Double:100.5 6=Double:1000 "
                  "11=Double:101.25 13=Double:9 12=Double:101.5 14=Double:7 15=Double:101.75 16=Double:4 17=Double:1",
              }));
    // The trade's own time is later than the clock: it stands in field 0.
    form->HandleStreamUpdate("ES", 99999.0, 1.0, 1, 0);
    EXPECT_EQ(Take(SnapshotInbox, true), std::vector<std::string>{"ES 0=Double:99999 15=Double:1 16=Double:1"});

    // Re-subscribing sends the snapshots from the stored values, now with the tick size.
    form->AddSymbol(Variant("ES"));
    const auto snapshots = Take(SnapshotInbox);
    ASSERT_EQ(snapshots.size(), 2u);
    EXPECT_EQ(snapshots[0], "ES 0=Date 40=VDouble:50 19=String:E-mini S&P 17=Integer:1 20=Integer:1 43=VDouble:0.25");
}

// Tick updates send only the groups that changed, with the volume rules of the broker's ticks.
TEST_F(MarketDataTest, TickUpdatesSendOnlyWhatChanged)
{
    form->Streaming = true;
    form->AddSymbol(Variant("NQ"));
    Take(SnapshotInbox);
    struct Step {
        double ask;
        int askSize;
        double bid;
        int bidSize;
        double last;
        int lastSize;
        int totalVol;
        std::vector<std::string> sent;
    };
    const std::vector<Step> steps = {
        // First tick: every group counts as new, even with the values of a fresh record (zeros).
        {0, 0, 0, 0, 0, 0, 0,
         {"NQ 0=Double 15=Double:0 16=Double:0 6=Double:0 11=Double:0 13=Double:0 12=Double:0 14=Double:0"}},
        // Every group changes; the last size is the whole volume (the stored one was 0).
        {10.5, 2, 10.25, 3, 10.5, 1, 100,
         {"NQ 0=Double 15=Double:10.5 16=Double:100 6=Double:100 11=Double:10.25 13=Double:3 12=Double:10.5 14=Double:2"}},
        // Volume up by 10: the last size is the difference.
        {10.5, 2, 10.25, 3, 10.5, 5, 110, {"NQ 0=Double 15=Double:10.5 16=Double:10 6=Double:110"}},
        // The same again differs in the stored size (10 against 5): the event's own size.
        {10.5, 2, 10.25, 3, 10.5, 5, 110, {"NQ 0=Double 15=Double:10.5 16=Double:5 6=Double:110"}},
        // A third identical tick sends nothing.
        {10.5, 2, 10.25, 3, 10.5, 5, 110, {}},
        // Only the bid size.
        {10.5, 2, 10.25, 4, 10.5, 5, 110, {"NQ 0=Double 11=Double:10.25 13=Double:4"}},
        // A bid 5e-9 higher is the same price.
        {10.5, 2, 10.25 + 5e-9, 4, 10.5, 5, 110, {}},
        // Volume going down keeps the stored volume and takes the event's size.
        {10.5, 2, 10.25, 4, 10.75, 2, 90, {"NQ 0=Double 15=Double:10.75 16=Double:2 6=Double:110"}},
        // Only the ask.
        {10.75, 1, 10.25, 4, 10.75, 2, 110, {"NQ 0=Double 12=Double:10.75 14=Double:1"}},
    };
    for (std::size_t i = 0; i < steps.size(); ++i) {
        SCOPED_TRACE(i);
        const Step& s = steps[i];
        Tick("nq", s.ask, s.askSize, s.bid, s.bidSize, 45000.0, s.last, s.lastSize, s.totalVol);
        EXPECT_EQ(Take(SnapshotInbox), s.sent);
    }
}

// Field 0 of a tick record is the later of the clock and the stored trade time: the trade time
// when it is later, also on a record for a quote change alone.
TEST_F(MarketDataTest, TickTimeIsTheLaterOfClockAndTrade)
{
    form->Streaming = true;
    form->AddSymbol(Variant("NQ"));
    Take(SnapshotInbox);
    Tick("NQ", 1, 1, 1, 1, 99999.0, 1, 1, 1);
    Tick("NQ", 1, 1, 2, 1, 1.0, 1, 1, 1);   // the bid only: the stored trade time stays
    const auto sent = Take(SnapshotInbox, true);
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].substr(0, 17), "NQ 0=Double:99999");
    EXPECT_EQ(sent[1], "NQ 0=Double:99999 11=Double:2 13=Double:1");
    // A trade earlier than the clock: the clock.
    form->AddSymbol(Variant("ES"));
    Take(SnapshotInbox);
    Tick("ES", 1, 1, 1, 1, 1.0, 1, 1, 1);
    const auto early = Take(SnapshotInbox, true);
    ASSERT_EQ(early.size(), 1u);
    std::lock_guard lock(form->RealTimeLock);
    char clock[40];
    std::snprintf(clock, sizeof clock, "%.10g", double(form->FindRealTime("ES")->UpdateTime));
    EXPECT_EQ(early[0].substr(0, early[0].find(" 15=")), std::string("ES 0=Double:") + clock);
    EXPECT_GT(form->FindRealTime("ES")->UpdateTime, 1.0);
}

// A symbol subscribed again after its last subscription ended starts afresh, as a new symbol:
// no snapshot of the old values, a pending specification, and its first tick sends every field.
// Other symbols keep their records.
TEST_F(MarketDataTest, ASymbolSubscribedAgainStartsAfresh)
{
    form->Streaming = true;
    form->AddSymbol(Variant("NQ"));
    form->AddSymbol(Variant("ES"));
    form->HandleSpecUpdate("NQ", 20.0, 12, 2025, 0, 0.25, "", "Nasdaq");
    Tick("NQ", 10.5, 2, 10.25, 3, 45000.0, 10.5, 1, 100);
    Tick("ES", 5.5, 2, 5.25, 3, 45000.0, 5.5, 1, 100);
    Take(SnapshotInbox);
    form->DeleteSymbol(Variant("NQ"));
    form->AddSymbol(Variant("nq"));
    EXPECT_EQ(Take(SnapshotInbox), std::vector<std::string>{}) << "nothing known of the symbol any more";
    ASSERT_NE(form->FindRealTime("NQ"), nullptr);
    EXPECT_TRUE(form->FindRealTime("NQ")->SpecPending);
    Tick("NQ", 10.5, 2, 10.25, 3, 45000.0, 10.5, 1, 100);
    EXPECT_EQ(Take(SnapshotInbox),
              std::vector<std::string>{"NQ 0=Double 15=Double:10.5 16=Double:100 6=Double:100 11=Double:10.25 "
                                       "13=Double:3 12=Double:10.5 14=Double:2"});
    ASSERT_NE(form->FindRealTime("ES"), nullptr);
    EXPECT_EQ(form->FindRealTime("ES")->LastPrice, 5.5) << "ES keeps its values";
    EXPECT_EQ(form->RealTimeList.size(), 2u);
}

// A broker event finds its symbol whatever the case of either side, in any script: the record
// carries the symbol as subscribed. Other characters, and bytes that are no text, must match.
TEST_F(MarketDataTest, EventsFindTheirSymbolInAnyCase)
{
    form->Streaming = true;
    const std::string raw = "X\xff";   // no valid UTF-8
    for (const char* s : {"éS", "ΣΟΦ", "straße", "X\xff"})
        form->AddSymbol(Variant(s));
    Take(SnapshotInbox);
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"ÉS", "éS"}, {"és", "éS"}, {"σοφ", "ΣΟΦ"}, {"ΣΟΦ", "ΣΟΦ"}, {"STRASSE", ""}, {"STRAẞE", "STRAßE"},
        {"ES", ""}, {"ĖS", ""}, {"x\xff", raw}, {"X\xfe", ""}, {"X\xc3", ""},
    };
    for (const auto& [event, record] : cases) {
        SCOPED_TRACE(event);
        form->HandleStreamUpdate(event, 45000.0, 1.0, 1, 0);
        const auto sent = Take(SnapshotInbox);
        EXPECT_EQ(sent.empty() ? "" : sent[0].substr(0, sent[0].find(" 0=")), record);
    }
}

// Symbol keys: equal exactly when their case folding is, ordered consistently (a strict weak
// order, or the map loses keys), ASCII keys in the order of their upper-case bytes.
TEST(SymbolKeyTest, KeysCompareWithoutCaseInAnyScript)
{
    const TSymbolKeyLess less;
    auto same = [&](const std::string& a, const std::string& b) { return !less(a, b) && !less(b, a); };
    for (const auto& [a, b] : std::vector<std::pair<std::string, std::string>>{
             {"es", "ES"}, {"éS", "ÉS"}, {"ΣΟΦΌΣ", "σοφός"}, {"K", "\u212A"}, {"ÅÄÖ", "åäö"}, {"", ""}})
        EXPECT_TRUE(same(a, b)) << a << " " << b;
    for (const auto& [a, b] : std::vector<std::pair<std::string, std::string>>{
             {"ES", "ESZ"}, {"éS", "ES"}, {"\xff", "\xfe"}, {"\xc3", "\xc3\xa9"}, {"a\xc3\xa9", "a\xc3"},
             {"\xef\xbf\xbd", "\xff"}, {"\xed\xa0\x80", "\xed"}})
        EXPECT_FALSE(same(a, b)) << a << " " << b;
    EXPECT_TRUE(less("ESA", "ES_X")) << "upper-case byte order: 'A' before '_'";
    EXPECT_TRUE(less("es_x", "ESB") == false && less("ESB", "es_x"));
    const std::vector<std::string> keys = {"",   "A",   "a",  "_",     "Z",    "é",   "É",   "e",   "\xff", "\xc3",
                                           "K", "\u212A", "k", "ES",   "es_x", "ΣΟΦ", "σοφ", "ß",   "ẞ",      "z\xff"};
    for (const auto& a : keys)
        for (const auto& b : keys) {
            EXPECT_FALSE(less(a, b) && less(b, a)) << a << " " << b;
            for (const auto& c : keys) {
                if (less(a, b) && less(b, c)) {
                    EXPECT_TRUE(less(a, c)) << a << " " << b << " " << c;
                }
                if (same(a, b) && same(b, c)) {
                    EXPECT_TRUE(same(a, c)) << a << " " << b << " " << c;
                }
            }
        }
}

// Unchanged ticks take no job: a long run of them while streaming leaves the pool full.
TEST_F(MarketDataTest, UnchangedTicksTakeNoJob)
{
    form->Streaming = true;
    form->AddSymbol(Variant("NQ"));
    Tick("NQ", 1, 1, 1, 1, 45000.0, 1, 1, 1);
    EXPECT_EQ(Take(SnapshotInbox).size(), 1u);
    WaitPoolFull();
    for (int i = 0; i < kDataStreamJobs + 10; ++i)
        Tick("NQ", 1, 1, 1, 1, 45000.0, 1, 1, 1);
    EXPECT_EQ(DataStreamBuffer->FreeCount(), kDataStreamJobs);
    Tick("NQ", 2, 1, 1, 1, 45000.0, 1, 1, 1);
    EXPECT_EQ(Take(SnapshotInbox).size(), 1u) << "the stream goes on";
}

// A host that takes nothing: its quote and depth records hold no more than their share of the
// jobs; the quotes beyond wait (below), depth levels beyond are dropped and counted. The
// snapshots it asks for by subscribing a known symbol again, and the stream-start marker, still
// go out.
TEST_F(MarketDataTest, AStalledStreamKeepsToItsShareButAnswersTheHost)
{
    form->Streaming = true;
    form->AddDepthSymbol(Variant("ES"));
    const auto dropped = DroppedStreamJobs();
    const int ticks = int(kQuoteJobShare) + 100;
    for (int i = 0; i < ticks; ++i)
        Tick("ES", 2 + i * 0.25, 1, 1, 1, 45000.0, 1, 1, 1);
    // Events of as many levels as one may carry, until depth is past its share by 50.
    const Variant levels(SafeArray::Vector(VarType::Double, int(kMaxDepthLevels)));
    const Variant rest(SafeArray::Vector(VarType::Double, int(kDepthJobShare % kMaxDepthLevels) + 50));
    const Variant none(SafeArray::Vector(VarType::Double, 0));
    for (std::size_t i = 0; i < std::size_t(kDepthJobShare) / kMaxDepthLevels; ++i)
        form->HandleDepthUpdate("ES", levels, levels, none, none);
    form->HandleDepthUpdate("ES", rest, rest, none, none);
    EXPECT_EQ(DroppedStreamJobs() - dropped, 50u);
    form->AddSymbol(Variant("es"));
    form->QueueStreamMarker();
    const auto sent = Take(SnapshotInbox);
    ASSERT_EQ(sent.size(), std::size_t(kQuoteJobShare) + 3);
    EXPECT_EQ(sent[sent.size() - 3], "ES" + kSpecNew);
    EXPECT_EQ(sent[sent.size() - 1].substr(0, 7), "##ZAD##");
    EXPECT_EQ(Take(DepthInbox).size(), std::size_t(kDepthJobShare));
}

// Behind a host that takes nothing, a symbol's quote updates beyond the share wait as one record of
// its latest state, symbols in the order they began to wait, and go out once the feed has room
// again (it says so itself). A contract specification has room of its own: it never waits behind
// quotes.
TEST_F(MarketDataTest, BehindAFullShareQuotesWaitMergedAndSpecificationsPass)
{
    form->Streaming = true;
    for (const char* symbol : {"ES", "NQ", "YM", "RTY", "CL"})
        form->AddSymbol(Variant(symbol));
    Tick("NQ", 5, 1, 4, 1, 45000.0, 10, 2, 100);   // reaches the host: total volume 100
    for (int i = 1; i < kQuoteJobShare; ++i)
        Tick("ES", 2 + i * 0.25, 1, 1, 1, 45000.0, 1, 1, 1);
    ASSERT_FALSE(StreamLaneHasRoom(TJobLane::Quote));

    const auto dropped = DroppedStreamJobs();
    const THostFeedTally tally = HostFeedTally();
    Tick("NQ", 5, 1, 4, 1, 45000.1, 11, 4, 110);
    Tick("ES", 9000, 7, 1, 1, 45000.0, 1, 1, 1);
    Tick("NQ", 5, 1, 4, 3, 45000.2, 12, 5, 130);   // and a new bid size
    form->HandlePriceUpdate("YM", 3, 1, 2, 1, 0, 2.5, 1, 1, 4, 0.5, 9, 0, 1.5);
    Tick("YM", 3, 2, 2, 1, 0, 2.5, 1, 9);
    Tick("RTY", 1, 1, 1, 1, 45000.0, 1, 1, 1);
    form->DeleteSymbol(Variant("RTY"));            // gone before there was room: nothing for it
    form->HandleSpecUpdate("CL", 1000.0, 0, 0, 0, 0.01, "", "Crude");

    auto sent = Take(SnapshotInbox);
    ASSERT_EQ(sent.size(), std::size_t(kQuoteJobShare) + 1);
    EXPECT_EQ(sent.back(), "CL 0=Double 40=VDouble:1000 19=String:Crude 17=Integer:1 20=Integer:1 43=VDouble:0.01");
    EXPECT_EQ(DroppedStreamJobs(), dropped) << "a quote was dropped instead of waiting";
    EXPECT_EQ(HostFeedTally().folded - tally.folded, 2u) << "updates folded into a waiting record";
    EXPECT_EQ(HostFeedTally().merged, tally.merged) << "a folded update counted as a broker event replaced";

    // The jobs come back to the pool; the feed's word of room reaches the controller as a message.
    for (int i = 0; i < 2000 && SnapshotInbox->Count() == 0; ++i) {
        platform::PumpAll();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(Take(SnapshotInbox),
              (std::vector<std::string>{
                  // The volume traded since the host's last record, not the last update's 20.
                  "NQ 0=Double 15=Double:12 16=Double:30 6=Double:130 11=Double:4 13=Double:3",
                  "ES 0=Double 12=Double:9000 14=Double:7",
                  "YM 0=Double 1=Double:1 2=Double:4 3=Double:0.5 4=Double:2.5 5=Double:1.5 6=Double:9 11=Double:2 "
                  "13=Double:1 12=Double:3 14=Double:2 15=Double:2.5 16=Double:1 17=Double:1"}));
    form->SendWaitingRecords();
    EXPECT_TRUE(Take(SnapshotInbox).empty()) << "a record went out twice";
}

// A trade that waited behind a full share carries the size a live tick would: the volume traded
// since the host's last record only once the host has had a record carrying volume, never the
// day's whole volume as one trade.
TEST_F(MarketDataTest, AWaitingTradeCarriesTheSizeALiveTickWould)
{
    struct Event {
        bool price;   // a price update, else a tick
        int lastSize;
        int totalVol;
    };
    const struct {
        const char* name;
        std::vector<Event> beforeStream;   // stored while no host streams: no record
        std::vector<Event> sent;           // reach the host live
        std::vector<Event> ticks;          // live in the first run, waiting in the second
        std::string live;                  // the last live record of the first run
        std::string merged;                // the record that waited, in the second
    } cases[] = {
        {"first update a tick: the whole volume, as a tick on a fresh record has it",
         {}, {}, {{false, 2, 50000}},
         "NQ 0=Double 15=Double:10 16=Double:50000 6=Double:50000 11=Double:4 13=Double:1 12=Double:5 14=Double:1",
         "NQ 0=Double 15=Double:10 16=Double:50000 6=Double:50000 11=Double:4 13=Double:1 12=Double:5 14=Double:1"},
        {"the day's volume stored before the stream, none of it sent",
         {{true, 1, 49998}}, {}, {{false, 2, 50000}}, "NQ 0=Double 15=Double:10 16=Double:2 6=Double:50000",
         "NQ 0=Double 15=Double:10 16=Double:2 6=Double:50000"},
        {"a full quote carried the volume", {}, {{true, 1, 49998}}, {{false, 2, 50000}},
         "NQ 0=Double 15=Double:10 16=Double:2 6=Double:50000",
         "NQ 0=Double 15=Double:10 16=Double:2 6=Double:50000"},
        {"trades since the host's last tick add up", {}, {{false, 2, 100}}, {{false, 3, 103}, {false, 4, 107}},
         "NQ 0=Double 15=Double:10 16=Double:4 6=Double:107", "NQ 0=Double 15=Double:10 16=Double:7 6=Double:107"},
        {"volume going back (a new day): the trade's own size, the volume kept", {}, {{false, 2, 100}},
         {{false, 3, 3}}, "NQ 0=Double 15=Double:10 16=Double:3 6=Double:100",
         "NQ 0=Double 15=Double:10 16=Double:3 6=Double:100"},
    };
    auto apply = [&](const Event& e) {
        if (e.price)
            form->HandlePriceUpdate("NQ", 5, 1, 4, 1, 0, 10, e.lastSize, 9, 11, 8, e.totalVol, 0, 9.5);
        else
            Tick("NQ", 5, 1, 4, 1, 45000.0, 10, e.lastSize, e.totalVol);
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (const bool waiting : {false, true}) {
            SCOPED_TRACE(waiting ? "waiting" : "live");
            form->Streaming = false;
            form->AddSymbol(Variant("NQ"));
            for (const Event& e : c.beforeStream)
                apply(e);
            form->Streaming = true;
            for (const Event& e : c.sent)
                apply(e);
            Take(SnapshotInbox);
            WaitPoolFull();
            if (waiting) {
                form->AddSymbol(Variant("ES"));
                for (int i = 0; i < kQuoteJobShare; ++i)
                    Tick("ES", 2 + i * 0.25, 1, 1, 1, 45000.0, 1, 1, 1);
                ASSERT_FALSE(StreamLaneHasRoom(TJobLane::Quote));
            }
            for (const Event& e : c.ticks)
                apply(e);
            std::vector<std::string> sent = Take(SnapshotInbox);
            if (waiting) {
                ASSERT_EQ(sent.size(), std::size_t(kQuoteJobShare)) << "a record went out past the full share";
                WaitPoolFull();
                form->SendWaitingRecords();
                EXPECT_EQ(Take(SnapshotInbox), std::vector<std::string>{c.merged});
            } else {
                ASSERT_EQ(sent.size(), c.ticks.size());
                EXPECT_EQ(sent.back(), c.live);
            }
            // Unsubscribed, the symbol starts afresh in the next run.
            form->DeleteSymbol(Variant("NQ"));
            form->DeleteSymbol(Variant("ES"));
            WaitPoolFull();
        }
    }
}

// A contract description stays in the symbol's record for the life of the program: one of any
// length from the broker is cut to a line's length, never inside a character.
TEST_F(MarketDataTest, ALongDescriptionIsCut)
{
    form->AddSymbol(Variant("ES"));
    form->HandleSpecUpdate("ES", 50.0, 12, 2026, 1, 0.25, "CME", std::string(999, 'd') + "\xC3\xA9" + std::string(50000, 'x'));
    std::lock_guard lock(form->RealTimeLock);
    EXPECT_EQ(form->FindRealTime("ES")->Name, std::string(999, 'd'));
}

// A depth event that could never pass whole (too many levels, a symbol too long for a host call,
// more bytes than depth records may hold) is refused before it takes a job. A broker that sends
// one sends a stream of them: the log gets one line, then a count about once a minute.
TEST_F(MarketDataTest, OversizedDepthEventsAreRefusedBeforeTakingJobs)
{
    std::vector<std::string> log;
    SetHostFeedLogHook([&](const std::string& line) { log.push_back(line); });
    std::uint64_t now = 1000000;
    SetRefusalClock([&] { return now; });
    form->Streaming = true;
    auto doubles = [](std::size_t n) { return Variant(SafeArray::Vector(VarType::Double, std::int32_t(n))); };
    SafeArray texts = SafeArray::Vector(VarType::String, 900);
    for (std::string& text : texts.Strings())
        text.assign(10000, 'T');
    struct Case {
        const char* what;
        std::string symbol;
        Variant asks, bids;
        const char* logged;
    } cases[] = {
        {"too many levels", "ES", doubles(kMaxDepthLevels / 2), doubles(kMaxDepthLevels / 2 + 1),
         "Depth event for \"ES\" refused: 1001 levels"},
        {"a symbol too long", std::string(5u << 20, 'S'), doubles(1), doubles(0),
         "Depth event for \"SSSSSSSSSSSSSSSSSSSSSSSSSSSSSSSSSSSSSSSS...\" refused: "},
        {"too many bytes", "ES", Variant(std::move(texts)), doubles(0), "Depth event for \"ES\" refused: "},
    };
    const auto dropped = DroppedStreamJobs();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        log.clear();
        for (int i = 0; i < 50; ++i)
            form->HandleDepthUpdate(c.symbol, c.asks, c.asks, c.bids, c.bids);
        EXPECT_EQ(DataStreamBuffer->FreeCount(), kDataStreamJobs) << "no job taken";
        EXPECT_EQ(StreamJobsOut(TJobLane::Depth), 0);
        EXPECT_TRUE(Take(DepthInbox).empty());
        ASSERT_EQ(log.size(), 1u);
        EXPECT_EQ(log[0].rfind(c.logged, 0), 0u) << log[0];
        now += kRefusalSummaryMs;
        FlushRefusedRecords();
        ASSERT_EQ(log.size(), 2u);
        EXPECT_EQ(log[1].rfind("49 more refused for their size in 60 s, the last: " + log[0], 0), 0u) << log[1];
        // A quiet minute: the next refusal is logged in full again.
        now += kRefusalSummaryMs;
        FlushRefusedRecords();
        EXPECT_EQ(log.size(), 2u);
    }
    EXPECT_EQ(DroppedStreamJobs(), dropped);
    // As many levels as an event may carry go out.
    form->HandleDepthUpdate("ES", doubles(kMaxDepthLevels / 2), doubles(kMaxDepthLevels / 2), doubles(kMaxDepthLevels / 2),
                            doubles(kMaxDepthLevels / 2));
    EXPECT_EQ(Take(DepthInbox).size(), kMaxDepthLevels);
    SetRefusalClock(nullptr);
    SetHostFeedLogHook(nullptr);
}

// Events that make no record: not logged in, a symbol nobody subscribed, not streaming (the
// values are stored all the same).
TEST_F(MarketDataTest, GatesOfTheEvents)
{
    form->AddSymbol(Variant("ES"));
    Take(SnapshotInbox);
    form->Streaming = true;
    form->HandlePriceUpdate("CL", 1, 1, 1, 1, 0, 1, 1, 1, 1, 1, 1, 1, 1);
    form->HandleTickUpdate("CL", 1, 1, 1, 1, 0, 1, 1, 1);
    form->LoggedIn = false;
    form->HandlePriceUpdate("ES", 1, 1, 1, 1, 0, 1, 1, 1, 1, 1, 1, 1, 1);
    form->HandleDepthUpdate("ES", Variant(SafeArray::Vector(VarType::Double, 1)), Variant(SafeArray::Vector(VarType::Double, 1)),
                            Variant(), Variant());
    form->LoggedIn = true;
    form->Streaming = false;
    form->HandlePriceUpdate("ES", 2.5, 1, 2.25, 1, 0, 2.5, 1, 1, 1, 1, 1, 1, 1);
    EXPECT_TRUE(Take(SnapshotInbox).empty());
    EXPECT_TRUE(Take(DepthInbox).empty());
    std::lock_guard lock(form->RealTimeLock);
    EXPECT_EQ(form->FindRealTime("es")->AskPrice, 2.5);
    EXPECT_TRUE(form->FindRealTime("ES")->HasBidPrice);
}

namespace {

Variant Array1(std::int32_t lower, std::vector<Variant> items, VarType type = VarType::Variant)
{
    SafeArray a(type, {{lower, std::int32_t(items.size())}});
    for (std::size_t i = 0; i < items.size(); ++i)
        a.PutFlat(i, items[i]);
    return Variant(std::move(a));
}

// Nested Variant arrays, `depth` levels deep, holding the Integer 1 at the bottom.
Variant Nested(int depth)
{
    Variant v(std::int32_t(1));
    for (int i = 0; i < depth; ++i)
        v = Array1(0, {v});
    return v;
}

} // namespace

// Depth levels go out for any symbol, one record per level, asks first; their elements reach the
// host as the broker sent them (only what the bus cannot carry goes as Empty); arrays that cannot
// be read stop the update without losing a job.
TEST_F(MarketDataTest, DepthLevelsBecomeRecords)
{
    form->Streaming = true;
    const Variant prices = Array1(1, {Variant(10.5), Variant(10.75), Variant(11.0)}, VarType::Double);
    const Variant sizes = Array1(1, {Variant(std::int32_t(5)), Variant(std::int32_t(-2)), Variant(std::int32_t(0))},
                                 VarType::Integer);
    const Variant object{platform::DispatchPtr(std::make_shared<DispatchTable>())};
    const Variant odd = Array1(0, {Variant(true), Variant(false), Variant::FromDate(45000.5), Variant::Null(), Variant(),
                                   Array1(0, {Variant(1.5), Variant(2.5)}, VarType::Double),
                                   Array1(0, {Variant("a"), Array1(0, {Variant(true)})}), Variant("7"),
                                   object, Array1(0, {Variant(1.0), object}), Nested(12), Nested(13)});
    const Variant empty(SafeArray(VarType::Double, {{0, 0}}));
    form->HandleDepthUpdate("cl", prices, sizes, odd, odd);
    const std::vector<std::string> bids = {
        "Boolean:true", "Boolean:false", "Date:45000.5", "Null", "Empty", "Array of Double(Double:1.5,Double:2.5)",
        "Array of Variant(String:a,Array of Variant(Boolean:true))", "String:7",
        // An object reference, also inside an array, and arrays nested deeper than a bus message
        // may nest do not travel.
        "Empty", "Empty", ValueText(Nested(12)), "Empty"};
    std::vector<std::string> expected = {
        "cl 0=Double 41=String:L1 12=VDouble:10.5 14=Integer:5 42=Integer:0",
        "cl 0=Double 41=String:L2 12=VDouble:10.75 14=Integer:-2 42=Integer:0",
        "cl 0=Double 41=String:L3 12=VDouble:11 14=Integer:0 42=Integer:0",
    };
    for (std::size_t i = 0; i < bids.size(); ++i)
        expected.push_back("cl 0=Double 41=String:L" + std::to_string(i) + " 11=" + bids[i] + " 13=" + bids[i] +
                           " 42=Integer:0");
    EXPECT_EQ(Take(DepthInbox), expected);
    form->HandleDepthUpdate("CL", empty, empty, prices, sizes);
    EXPECT_EQ(Take(DepthInbox).size(), 3u) << "an empty side sends nothing";

    // A sizes array shorter than its prices: the levels before stay queued, the bids are not sent.
    const Variant shortSizes = Array1(1, {Variant(std::int32_t(1))}, VarType::Integer);
    EXPECT_THROW(form->HandleDepthUpdate("CL", prices, shortSizes, prices, sizes), platform::OleError);
    EXPECT_EQ(Take(DepthInbox).size(), 1u);
    // Not an array, or two dimensions.
    const Variant twoD(SafeArray(VarType::Double, {{0, 2}, {0, 2}}));
    EXPECT_THROW(form->HandleDepthUpdate("CL", Variant(1.5), sizes, prices, sizes), platform::OleError);
    EXPECT_THROW(form->HandleDepthUpdate("CL", twoD, twoD, prices, sizes), platform::OleError);
    EXPECT_TRUE(Take(DepthInbox).empty());
    WaitPoolFull();
}

// NaN prices and negative sizes are stored and sent as they came; nothing breaks.
TEST_F(MarketDataTest, OddValuesTravelAsTheyCame)
{
    form->Streaming = true;
    form->AddSymbol(Variant("ES"));
    Take(SnapshotInbox);
    const double nan = std::numeric_limits<double>::quiet_NaN();
    form->HandlePriceUpdate("ES", nan, -5, nan, -1, 0, nan, -3, nan, nan, nan, -7, 0, nan);
    const auto sent = Take(SnapshotInbox);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_NE(sent[0].find("14=Double:-5"), std::string::npos) << sent[0];
    EXPECT_NE(sent[0].find("12=Double:nan"), std::string::npos) << sent[0];
}

// StartStreaming starts the three threads and the marker; a second start drops every
// subscription and starts new threads; StopStreaming unsubscribes and stops them.
TEST_F(MarketDataTest, StreamingStartsAndStopsTheFeed)
{
    std::vector<std::string> hostRecords;
    std::mutex hostLock;
    struct Host : ICVDataServerCallback {
        std::function<void(const std::string&)> take;
        platform::HRESULT SnapshotUpdate(const Variant& s, const Variant&, const Variant&) override
        {
            take(s.ToString());
            return 0;
        }
        platform::HRESULT HistoryUpdate(std::int32_t, const Variant&, const Variant&, std::int32_t, std::int32_t) override { return 0; }
        platform::HRESULT DepthUpdate(const Variant& s, const Variant&, const Variant&) override
        {
            take("depth " + s.ToString());
            return 0;
        }
        platform::HRESULT SnapshotUpdate10(const std::array<Variant, 30>&) override { return 0; }
        platform::HRESULT DepthUpdate10(const std::array<Variant, 30>&) override { return 0; }
        platform::HRESULT HistoryUpdate10(const std::array<THistoryUpdateArgs, 10>&) override { return 0; }
        platform::HRESULT SnapshotUpdateBulk(const Variant&) override { return 0; }
    };
    CoCVDataServerCallback::SetFactory([&] {
        auto host = std::make_shared<Host>();
        host->take = [&](const std::string& r) {
            std::lock_guard lock(hostLock);
            hostRecords.push_back(r);
        };
        return host;
    });
    auto received = [&] {
        std::lock_guard lock(hostLock);
        return hostRecords;
    };
    auto waitFor = [&](std::size_t n) {
        for (int i = 0; i < 2000 && received().size() < n; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return received().size() >= n;
    };

    form->AddSymbol(Variant("ES"));
    form->AddSymbol(Variant("ES"));   // snapshots queued before streaming are never delivered
    form->StartStreaming();
    ASSERT_TRUE(form->Streaming);
    auto first = SnapshotServerThread();
    ASSERT_TRUE(first && DepthServerThread() && HistoryServerThread());
    EXPECT_EQ(Posted(), (std::vector<std::string>{std::to_string(WM_SRV_REFRESHSTATUS), std::to_string(WM_SRV_STREAMSTARTED)}));
    form->QueueStreamMarker();
    form->HandleTickUpdate("ES", 1, 1, 1, 1, 0, 1, 1, 1);
    form->HandleDepthUpdate("ES", Array1(0, {Variant(1.0)}), Array1(0, {Variant(1.0)}), Variant(SafeArray::Vector(VarType::Double, 0)),
                            Variant(SafeArray::Vector(VarType::Double, 0)));
    ASSERT_TRUE(waitFor(3));
    // The snapshot thread delivers in queue order; the depth thread on its own.
    auto got = received();
    got.erase(std::remove(got.begin(), got.end(), "depth ES"), got.end());
    EXPECT_EQ(got, (std::vector<std::string>{"##ZAD##", "ES"}));
    EXPECT_EQ(received().size(), 3u);

    proxy.calls.clear();
    form->AddDepthSymbol(Variant("NQ"));
    form->StartStreaming();   // again: every symbol is dropped, new threads
    EXPECT_EQ(proxy.calls, (std::vector<std::string>{"Subscribe(NQ)", "SubscribeDepth(NQ)", "UnsubscribeContract(ES)",
                                                     "UnsubscribeContract(NQ)", "UnsubscribeDepth(NQ)"}));
    EXPECT_TRUE(MapKeys().empty());
    EXPECT_NE(SnapshotServerThread(), first);
    EXPECT_TRUE(form->Streaming);

    form->StopStreaming();
    form->StopStreaming();
    EXPECT_FALSE(form->Streaming);
    EXPECT_FALSE(SnapshotServerThread());
    EXPECT_FALSE(DepthServerThread());
    EXPECT_FALSE(HistoryServerThread());
    ASSERT_TRUE(first->WaitFor(5000));
}

// Many subscription changes for one symbol and streaming switched on and off in any order leave
// a consistent map, one broker call per change and every job back in the pool.
TEST_F(MarketDataTest, RepeatedChangesStayConsistent)
{
    CoCVDataServerCallback::SetFactory([]() -> ICVDataServerCallbackPtr {
        throw platform::OleError(platform::REGDB_E_CLASSNOTREG, "no host here");
    });
    for (int i = 0; i < 1000; ++i) {
        form->AddSymbol(Variant("ES"));
        form->DeleteSymbol(Variant("es"));
    }
    EXPECT_EQ(proxy.calls.size(), 2000u);
    EXPECT_TRUE(MapKeys().empty());
    EXPECT_EQ(form->RealTimeList.size(), 1u) << "a symbol subscribed again reuses its record";
    form->AddDepthSymbol(Variant("ES"));
    for (const char* step : {"stop", "start", "start", "stop", "stop", "start", "stop"}) {
        if (std::string(step) == "start")
            form->StartStreaming();
        else
            form->StopStreaming();
        form->HandleTickUpdate("ES", 1, 1, 1, 1, 0, 1, 1, 1);
        form->QueueStreamMarker();
    }
    EXPECT_FALSE(form->Streaming);
    EXPECT_TRUE(MapKeys().empty());
    EXPECT_FALSE(SnapshotServerThread());
}
