// The host heartbeat as a script: orders and external orders appear, callers send heartbeats,
// and each heartbeat either tells the host of exactly the orders that caller has not heard of
// or makes no host call at all.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <map>
#include <string>
#include <vector>

#include "common/ControllerFakes.h"

using controller_fakes::ControllerFixture;
using platform::Variant;
using platform::VarType;

namespace {

using Ids = std::vector<int>;

class HeartBeatTest : public ControllerFixture {
protected:
    void SetUp() override
    {
        ControllerFixture::SetUp();
        StartHost();
    }
    void AddOrder(int refId)
    {
        auto r = std::make_unique<TCVOrderServerItem>();
        r->OrderRefId = refId;
        r->Symbol = "ES";
        r->OrderSize = 1;
        form->Orders->Add(std::move(r));
    }
    void AddExternal(const std::string& brokerId)
    {
        auto r = std::make_unique<TCVOrderServerItem>();
        r->BrokerOrderId = brokerId;
        r->Symbol = "ES";
        r->OrderSize = 1;
        form->AddExternalOrder(std::move(r));
    }
    // A heartbeat through the controller's own message, as the automation call makes it.
    void Beat(int caller)
    {
        form->HeartBeat(caller);
        Deliver({WM_SRV_HEARTBEAT});
    }
    static Ids Read(const Variant& list)
    {
        Ids out;
        if (list.IsEmpty())
            return out;
        EXPECT_TRUE(list.IsArray());
        EXPECT_EQ(list.Array().ElementType(), VarType::Variant);
        EXPECT_EQ(list.Array().Bound(1).lower, 0);
        for (std::size_t i = 0; i < list.Array().ElementCount(); ++i) {
            const Variant e = list.Array().GetFlat(i);
            EXPECT_EQ(e.Type(), VarType::Integer);
            out.push_back(e.ToInteger());
        }
        return out;
    }
};

TEST_F(HeartBeatTest, EachCallerHearsOfEachOrderOnceUntilAnotherCallerMovesTheMark)
{
    enum Kind { Order, External, Adopt, Beats, BeatFailing, NotReady };
    struct Step {
        Kind kind;
        int value;             // host id, caller id, or the broker id to adopt
        int newRef = 0;        // adoption's new host id
        bool call = false;     // a host call is expected
        Ids refs = {}, external = {};
        bool externalEmpty = false;   // ExternalIds must be Empty, not an empty array
    };
    const std::vector<Step> script = {
        {NotReady, 5},                                       // before the controller is ready
        {Order, 1}, {Order, 2}, {External, 900001},
        {Beats, 5, 0, true, {1, 2}, {900001}},
        {Beats, 5},                                           // nothing new: no call
        {Order, 3},
        {Beats, 5, 0, true, {3}, {}, true},
        {Beats, 7, 0, true, {1, 2, 3}, {900001}},             // another caller hears of everything
        {Beats, 5, 0, true, {1, 2, 3}, {900001}},             // alternating callers: everything again
        {Beats, 0, 0, true, {1, 2, 3}, {900001}},             // caller 0 is a caller like any other
        {Beats, 0},
        {Adopt, 900001, 10},                                 // the mark travels with the record
        {Beats, 0},
        {Order, 4},
        {BeatFailing, 0, 0, true, {4}, {}, true},            // the host did not take it ...
        {Beats, 0},                                           // ... and it counts as told all the same
        {External, 900002},
        {Beats, -1, 0, true, {1, 2, 3, 10, 4}, {900002}},     // a negative caller hears everything ...
        {Beats, -1, 0, true, {1, 2, 3, 10, 4}, {900002}},     // ... every time
        {Beats, INT_MIN, 0, true, {1, 2, 3, 10, 4}, {900002}},
        {Beats, INT_MAX, 0, true, {1, 2, 3, 10, 4}, {900002}},
        {Beats, INT_MAX},
    };
    for (std::size_t i = 0; i < script.size(); ++i) {
        const Step& s = script[i];
        SCOPED_TRACE("step " + std::to_string(i));
        host.news.clear();
        switch (s.kind) {
        case Order: AddOrder(s.value); continue;
        case External: AddExternal(std::to_string(s.value)); continue;
        case Adopt: {
            Variant a, sym, exp, exch;
            std::int32_t n[8];
            double p1, p2;
            ASSERT_TRUE(form->GetOrderDetails(s.value, s.newRef, a, sym, exp, exch, n[0], n[1], n[2], n[3], n[4], p1,
                                              n[5], n[6], p2));
            continue;
        }
        case NotReady:
            form->Ready = false;
            AddOrder(99);
            Beat(s.value);
            EXPECT_TRUE(host.news.empty());
            EXPECT_EQ(form->Orders->ItemAt(0)->HeartBeatCallerId, NoHeartBeatCaller) << "no mark changes";
            form->Ready = true;
            // Out of the script's way: told to caller 5 now, so the script starts clean.
            Beat(5);
            EXPECT_EQ(host.Of("OnHeartBeatUpdate").size(), 1u);
            continue;
        case BeatFailing:
            host.failing["OnHeartBeatUpdate"] = "host busy";
            Beat(s.value);
            host.failing.clear();
            break;
        case Beats:
            Beat(s.value);
            break;
        }
        const auto calls = host.Of("OnHeartBeatUpdate");
        ASSERT_EQ(calls.size(), s.call ? 1u : 0u);
        if (!s.call)
            continue;
        const auto& args = calls[0].args;
        ASSERT_EQ(args.size(), 3u);
        EXPECT_EQ(args[0].value.ToInteger(), s.value);
        Ids refs = Read(args[1].value);
        // The order placed before the script began (id 99) is told to every caller the script
        // uses: leave it out of the comparison.
        refs.erase(std::remove(refs.begin(), refs.end(), 99), refs.end());
        EXPECT_EQ(refs, s.refs);
        EXPECT_EQ(Read(args[2].value), s.external);
        if (s.externalEmpty) {
            EXPECT_TRUE(args[2].value.IsEmpty());
        }
        for (const auto& a : args)
            EXPECT_TRUE(a.byRef);
    }
    // A broker id that is no number is listed as 0.
    AddExternal("not-a-number");
    host.news.clear();
    Beat(-5);
    ASSERT_EQ(host.Of("OnHeartBeatUpdate").size(), 1u);
    EXPECT_EQ(Read(host.Of("OnHeartBeatUpdate")[0].args[2].value), (Ids{900002, 0}));
}

TEST_F(HeartBeatTest, WithoutAHostObjectNothingIsSentAndTheOrdersCountAsTold)
{
    AddOrder(1);
    AddExternal("900001");
    form->StopOrderProcessing();
    Beat(5);
    EXPECT_TRUE(host.news.empty());
    EXPECT_EQ(form->Orders->ItemAt(0)->HeartBeatCallerId, 5);
    StartHost();
    Beat(5);
    EXPECT_TRUE(host.Of("OnHeartBeatUpdate").empty()) << "caller 5 counts as told already";
    Beat(7);
    EXPECT_EQ(host.Of("OnHeartBeatUpdate").size(), 1u);
}

TEST_F(HeartBeatTest, AHeartBeatHandledWhileTheHostCallWaitsListsNothingTwice)
{
    AddOrder(1);
    AddOrder(2);
    int nested = 0;
    // The host call serves posted messages while it waits: the caller's next heartbeat runs inside.
    host.inside = [&](const std::string& method, platform::DispArgs&) {
        if (method == "OnHeartBeatUpdate" && nested++ == 0) {
            form->ReportHeartBeat(5);
            form->ReportHeartBeat(7);
        }
    };
    Beat(5);
    const auto calls = host.Of("OnHeartBeatUpdate");
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].args[0].value.ToInteger(), 5);
    EXPECT_EQ(calls[1].args[0].value.ToInteger(), 7) << "caller 7 hears of them, caller 5 not twice";
    EXPECT_EQ(Read(calls[1].args[1].value), (Ids{1, 2}));
    // Both calls succeeded: the marks name caller 7, the last one told.
    EXPECT_EQ(form->Orders->ItemAt(0)->HeartBeatCallerId, 7);
}

// Heartbeats and order news share the paced controller queue, which delivers one message per pass:
// what waits ahead of an order's news delays it by that many passes.
TEST_F(HeartBeatTest, OrderNewsWaitsBehindNoMoreThanOneHeartBeatMessage)
{
    struct Case {
        const char* name;
        std::vector<int> beats;      // caller ids, in the order their heartbeats arrive
        std::uint64_t hostCallMs;    // how long each "OnHeartBeatUpdate" takes the host
    };
    std::vector<int> twoHosts, crowd;
    for (int i = 0; i < 5000; ++i)
        twoHosts.push_back(i % 2 ? 7 : 5);
    for (int i = 0; i < 1000; ++i)
        crowd.push_back(100 + i);
    const Case cases[] = {
        {"two callers in a burst", twoHosts, 0},
        {"a crowd of callers, a slow host", crowd, 1},
    };
    std::uint64_t now = 0;
    SetActionTickSource([&] { return now; });
    AddOrder(1);
    AddOrder(2);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (int i = 0; i < form->Orders->Count(); ++i)
            form->Orders->ItemAt(i)->HeartBeatCallerId = NoHeartBeatCaller;
        host.news.clear();
        host.inside = [&](const std::string& method, platform::DispArgs&) {
            if (method == "OnHeartBeatUpdate")
                now += c.hostCallMs;
        };
        for (int caller : c.beats)
            form->HeartBeat(caller);
        form->QueueOrderNews(1, -1);   // the order filled
        // The controller handles what the queue delivers, in the queue's order, until it is quiet.
        std::vector<std::uint32_t> delivered;
        for (std::vector<controller_fakes::Post> batch = Taken(); !batch.empty(); batch = Taken()) {
            for (const auto& p : batch) {
                delivered.push_back(p.msg);
                platform::Message m{p.msg, static_cast<platform::WPARAM>(p.wparam), 0, 0};
                form->WndProc(m);
            }
        }
        const auto news = std::find(delivered.begin(), delivered.end(), WM_SRV_ORDERSTATUS);
        ASSERT_NE(news, delivered.end());
        EXPECT_LE(std::count(delivered.begin(), news, WM_SRV_HEARTBEAT), 1)
            << "heartbeat messages ahead of the order's news";
        EXPECT_EQ(host.Of("OnOrderStatusUpdate").size(), 1u);
        // Each caller still hears of both orders, once.
        std::map<int, int> told;
        for (const auto& n : host.Of("OnHeartBeatUpdate")) {
            ++told[n.args[0].value.ToInteger()];
            EXPECT_EQ(Read(n.args[1].value), (Ids{1, 2}));
        }
        std::map<int, int> expected;
        for (int caller : c.beats)
            expected[caller] = 1;
        EXPECT_EQ(told, expected);
    }
    SetActionTickSource(nullptr);
}

TEST_F(HeartBeatTest, AHeartBeatArrivingDuringTheHostCallJoinsTheRunInsteadOfStartingOne)
{
    AddOrder(1);
    int postedInside = -1;
    // The host call serves the bus while it waits: caller 7's heartbeat arrives inside it.
    host.inside = [&](const std::string& method, platform::DispArgs& args) {
        if (method != "OnHeartBeatUpdate" || args[0].value.ToInteger() != 5)
            return;
        form->HeartBeat(7);
        postedInside = CountPosted(WM_SRV_HEARTBEAT);
    };
    Beat(5);
    EXPECT_EQ(postedInside, 0) << "a message of its own would run nested inside the host call";
    const auto calls = host.Of("OnHeartBeatUpdate");
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[1].args[0].value.ToInteger(), 7);
    EXPECT_EQ(CountPosted(WM_SRV_HEARTBEAT), 0);
}

TEST_F(HeartBeatTest, NoOrdersNoCall)
{
    Beat(5);
    Beat(-1);
    EXPECT_TRUE(host.news.empty());
}

} // namespace
