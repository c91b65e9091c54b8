// The order road inside the controller: intake, the action queue, the broker's order events,
// the host's queries and the host news, against a fake proxy, a fake host and an injected clock.
#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/CVOrderServerDBUnit.h"
#include "core/CVOrderServerFormUnit.h"
#include "core/OrderIntake.h"
#include "app/TypeLibrary.h"
#include "host/ExtOrderServerUnit.h"
#include "platform/Messages.h"
#include "platform/OleObject.h"
#include "platform/Variant.h"
#include "support/EventQueueThreadUnit.h"

using platform::DispArgs;
using platform::DispatchTable;
using platform::OleError;
using platform::Variant;

namespace {

// One recorded post: the message, its wparam, and whether it went out through the platform post
// hook (direct true) or through the event queue's poster (direct false); the defaulted equality
// lets std::count match whole records.
struct Post {
    std::uint32_t msg;
    std::intptr_t wparam;
    bool direct;
    bool operator==(const Post&) const = default;
};

// The broker proxy: answers "SubmitOrder" with rising proxy ids unless told otherwise, and
// records every call.
struct FakeProxy {
    std::shared_ptr<DispatchTable> object = std::make_shared<DispatchTable>();
    std::vector<std::string> calls;
    std::vector<DispArgs> submits;
    std::vector<std::int32_t> cancels;
    std::deque<std::function<Variant()>> answers;   // scripted answers of SubmitOrder
    // Answer used when no scripted answer waits; scripted answers do not advance it, so after two
    // scripted answers the next plain SubmitOrder still answers 100.
    std::int32_t nextId = 100;
    // Runs inside every SubmitOrder before the answer is chosen; setting it to advance the
    // injected clock makes each send take time.
    std::function<void()> onSubmit;

    FakeProxy()
    {
        // Records a copy of the arguments so tests can read them by position, then takes the
        // oldest scripted answer if any, each answer used once, and only otherwise answers the
        // rising counter.
        object->Add("SubmitOrder", [this](DispArgs& a) {
            calls.push_back("SubmitOrder");
            submits.push_back(a);
            if (onSubmit)
                onSubmit();
            if (!answers.empty()) {
                auto answer = answers.front();
                answers.pop_front();
                return answer();
            }
            return Variant(nextId++);
        });
        object->Add("CancelOrder", [this](DispArgs& a) {
            calls.push_back("CancelOrder");
            // The first argument, read as an integer, is the broker id the controller asked to
            // cancel.
            cancels.push_back(a.at(0).value.ToInteger());
            return Variant();
        });
        object->Add("GetAllOrders", [this](DispArgs&) {
            calls.push_back("GetAllOrders");
            return Variant();
        });
    }
};

// The host's callback object: records every "OnOrderStatusUpdate" as text.
struct FakeHost {
    std::shared_ptr<DispatchTable> object = std::make_shared<DispatchTable>();
    std::vector<std::string> news;
    // When set, the handler still records the line before it throws, so a failed call shows up in
    // news as well.
    bool fail = false;
    FakeHost()
    {
        // Joins each argument's text with spaces and marks arguments passed by value with "(val)";
        // "70 -1(val) 1 10 100.5" means host id 70, then -1 by value, then status 1, fill 10 and
        // price 100.5 by reference.
        object->Add("OnOrderStatusUpdate", [this](DispArgs& a) {
            std::string line;
            for (auto& arg : a)
                line += (line.empty() ? "" : " ") + arg.value.ToString() + (arg.byRef ? "" : "(val)");
            news.push_back(line);
            if (fail)
                throw OleError(platform::E_FAIL, "host failed");
            return Variant();
        });
    }
};

// Builds a controller with every gate open, its posts, clock, object creation and broker wired to
// recorders, so each test drives it by direct calls.
class OrderRoadTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The queue's clock is the fixture's ticks, so posts due later stay queued until a test
        // advances ticks and flushes.
        queue = std::make_shared<TkvEventQueueThread>(std::make_shared<TkvEventQueueBuffer>(5000));
        queue->SetTickSource([this] { return ticks; });
        // Queued posts are recorded with direct false; order-status messages are also kept so
        // DeliverNews can replay them into WndProc as the message loop would.
        queue->SetPoster([this](platform::WindowTarget*, std::uint32_t msg, platform::WPARAM wp, platform::LPARAM lp,
                                platform::DWORD&) {
            posts.push_back({msg, static_cast<std::intptr_t>(wp), false});
            if (msg == WM_SRV_ORDERSTATUS)
                newsMessages.push_back({msg, wp, lp, 0});
            return true;
        });
        // Installed as the global queue so the controller's queued posts land in this fixture's
        // recorder.
        EventQueueThread.store(queue);
        // Posts that bypass the queue are recorded with direct true; the intake tests expect
        // WM_SRV_REFRESHORDERS to arrive this way.
        platform::SetPostHook([this](platform::HWND, platform::UINT msg, platform::WPARAM wp, platform::LPARAM) {
            posts.push_back({msg, static_cast<std::intptr_t>(wp), true});
            return true;
        });
        // The action queue reads the same ticks, so the length of a run and the delay of a retry
        // are measured on the injected clock.
        SetActionTickSource([this] { return ticks; });
        // Every creation request is recorded by ProgID; with hostRegistered false the callback
        // gets no object and a REGDB_E_CLASSNOTREG error, otherwise it gets the fake host.
        platform::SetOleObjectFactory([this](const std::string& progId, platform::ObjectMade done) {
            created.push_back(progId);
            if (!hostRegistered) {
                const OleError failure(platform::REGDB_E_CLASSNOTREG, "not registered");
                done(nullptr, &failure);
                return;
            }
            done(host.object, nullptr);
        });
        form = std::make_unique<TCVOrderServerForm>();
        // An order table is supplied only when the form did not make one.
        if (!form->Orders)
            form->Orders = std::make_shared<TCVOrderServerDB>();
        // Orders accepted, auto-connect on and stops sent as plain stops unless a test turns the
        // option on.
        form->Settings.AcceptOrders = true;
        form->Settings.AutoConnect = true;
        form->Settings.StopToStopLimit = false;
        // Proxy, login and both links are marked up so intake and the action queue pass every gate
        // by default.
        form->ProxyCreated = form->LoggedIn = form->OrderLinkUp = form->ThirdLinkUp = true;
        form->Ready = true;
        form->BrokerProxy = Variant(platform::DispatchPtr(proxy.object));
        // Whatever setup queued is delivered and dropped, so each test starts with an empty record
        // of posts.
        Flush();
        posts.clear();
    }
    void TearDown() override
    {
        // The form goes first, while the hooks still point at this fixture, and only then are the
        // hooks and the global queue removed.
        form.reset();
        platform::SetPostHook(nullptr);
        platform::SetOleObjectFactory(nullptr);
        SetActionTickSource(nullptr);
        EventQueueThread.store(nullptr);
    }

    // Everything queued and due by now reaches the recorder.
    void Flush()
    {
        // Keeps moving incoming items into the queue and delivering until no incoming item remains
        // and DeliverNext returns true; items not yet due by the current ticks stay queued.
        queue->TransferIncoming();
        while (queue->IncomingCount() || !queue->DeliverNext())
            queue->TransferIncoming();
    }
    // Hands the queued WM_SRV_ORDERSTATUS messages to the controller as the loop would.
    void DeliverNews()
    {
        Flush();
        // The moved-from vector is cleared so it is known empty; news posted while WndProc runs
        // waits for the next DeliverNews.
        auto due = std::move(newsMessages);
        newsMessages.clear();
        for (auto& m : due)
            form->WndProc(m);
    }
    // Returns and clears the record; WasPosted leaves it in place, so repeated checks see the same
    // posts until a test clears them.
    std::vector<Post> Posted()
    {
        Flush();
        auto out = posts;
        posts.clear();
        return out;
    }
    // -99 stands for any wparam, so a call without wp matches the message alone.
    bool WasPosted(std::uint32_t msg, std::intptr_t wp = -99)
    {
        Flush();
        for (auto& p : posts)
            if (p.msg == msg && (wp == -99 || p.wparam == wp))
                return true;
        return false;
    }
    // Places an order with expiry Z4, exchange CME, price 101.25 and account ACC1; the modifier
    // reaches SubmitOrder as its fourth argument, and 2 is the stop that the stop-limit option can
    // turn into 3.
    void Place(int refId, int size = 10, int modifier = 1, const char* symbol = "ES")
    {
        form->NewOrder(Variant(symbol), Variant("Z4"), 1, Variant("CME"), 0, 0, modifier, size, 101.25, refId,
                       Variant("ACC1"));
    }
    // Returns null when no record carries the host id.
    TCVOrderServerItem* ByHost(int refId)
    {
        TCVOrderServerItem* item = nullptr;
        return form->Orders->FindByHostId(refId, item) ? item : nullptr;
    }
    // A broker event with fixed account, symbol and limit price; only broker id, status, filled
    // size, fill price and size vary.
    void Status(int brokerId, int status, int filled, double price = 101.0, int size = 10)
    {
        form->HandleOrderStatusUpdate(brokerId, "ACC1", "ES", 0, 1, size, 101.25, 0, status, filled, price);
    }
    // Places, sends and assigns broker id (proxy id 100 + n -> broker id 9000 + n).
    void PlaceSent(int refId, int brokerId, int size = 10)
    {
        // Read before placing because the fake proxy answers this counter value to the next
        // unscripted SubmitOrder; with scripted answers queued, the value would not match.
        const int proxyId = proxy.nextId;
        Place(refId, size);
        form->ProcessActions();
        form->HandleOrderIDAssigned(proxyId, brokerId);
    }

    // The shared injected clock; tests move it forward by hand to reach retry times.
    std::uint64_t ticks = 1000000;
    std::vector<Post> posts;
    std::vector<platform::Message> newsMessages;
    std::shared_ptr<TkvEventQueueThread> queue;
    FakeProxy proxy;
    FakeHost host;
    // Set to false before StartOrderProcessing to make creation of the host's callback object
    // fail.
    bool hostRegistered = true;
    std::vector<std::string> created;
    std::unique_ptr<TCVOrderServerForm> form;
};

// ---- Intake ---------------------------------------------------------------------------------

TEST_F(OrderRoadTest, NewOrderStoresQueuesAndOneRunSendsInOrder)
{
    // Two orders give one queued WM_SRV_PROCESSACTIONS, while each order adds one direct
    // WM_SRV_REFRESHORDERS and one queued WM_SRV_REFRESHSTATUS.
    Place(1);
    Place(2, 5, 0, "NQ");
    const auto posted = Posted();
    EXPECT_EQ(std::count(posted.begin(), posted.end(), Post{WM_SRV_PROCESSACTIONS, 0, false}), 1);
    EXPECT_EQ(std::count(posted.begin(), posted.end(), Post{WM_SRV_REFRESHORDERS, 0, true}), 2);
    EXPECT_EQ(std::count(posted.begin(), posted.end(), Post{WM_SRV_REFRESHSTATUS, 0, false}), 2);
    ASSERT_TRUE(ByHost(1));
    // Status 0 means stored and not yet answered by the broker.
    EXPECT_EQ(ByHost(1)->Status, 0);
    EXPECT_EQ(ByHost(1)->Account, "ACC1");
    EXPECT_EQ(ByHost(1)->SymExch, "CME");
    EXPECT_TRUE(form->HasQueuedActions());

    // One run sends both queued orders, in the order they were placed.
    form->ProcessActions();
    ASSERT_EQ(proxy.submits.size(), 2u);
    // Account, Symbol, Action, Modifier, Price, Size, TimeFrame.
    const auto& first = proxy.submits[0];
    EXPECT_EQ(first[0].value.ToString(), "ACC1");
    EXPECT_EQ(first[1].value.ToString(), "ES");
    EXPECT_EQ(first[3].value.ToInteger(), 1);
    EXPECT_DOUBLE_EQ(first[4].value.ToDouble(), 101.25);
    EXPECT_EQ(first[5].value.ToInteger(), 10);
    EXPECT_EQ(proxy.submits[1][1].value.ToString(), "NQ");
    // The proxy's integer answer is kept as text: the first order gets "100", the second "101".
    EXPECT_EQ(ByHost(1)->ProxyOrderId, "100");
    EXPECT_EQ(ByHost(2)->ProxyOrderId, "101");
    // Sending alone does not change the status; only broker events do.
    EXPECT_EQ(ByHost(1)->Status, 0);
    EXPECT_EQ(form->ProcessedCount, 2);
    EXPECT_FALSE(form->HasQueuedActions());
    // With the queue emptied, the run asks for no further run.
    EXPECT_FALSE(WasPosted(WM_SRV_PROCESSACTIONS));
}

TEST_F(OrderRoadTest, StopIsSentAsStopLimitOnlyWithTheOption)
{
    // Host ids 1 and then 2 keep the two passes apart; with the option the stop goes out as
    // modifier 3, yet the record keeps 2.
    for (bool option : {false, true}) {
        form->Settings.StopToStopLimit = option;
        proxy.submits.clear();
        Place(option ? 2 : 1, 10, 2);
        form->ProcessActions();
        ASSERT_EQ(proxy.submits.size(), 1u);
        EXPECT_EQ(proxy.submits[0][3].value.ToInteger(), option ? 3 : 2);
        EXPECT_EQ(ByHost(option ? 2 : 1)->OrderModifier, 2);
    }
}

TEST_F(OrderRoadTest, GatesOfIntakeAndActionQueue)
{
    // Inputs are the gates; the expected columns say whether the order is stored, whether it
    // reaches the proxy, whether a connect is asked and whether a retry run is posted 200 ticks
    // later.
    struct Case {
        const char* name;
        bool accept, loggedIn, links, autoConnect, proxyCreated;
        bool stored, sent, connectAsked, retryIn200;
    };
    const Case cases[] = {
        {"all open", true, true, true, true, true, true, true, false, false},
        {"orders refused", false, true, true, true, true, false, false, false, false},
        {"not logged in, auto", true, false, true, true, true, true, false, true, false},
        {"not logged in, manual", true, false, true, false, true, true, false, false, false},
        {"no proxy", true, false, true, true, false, true, false, true, false},
        {"links down", true, true, false, true, true, true, false, false, true},
    };
    int id = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        form->Settings.AcceptOrders = c.accept;
        form->Settings.AutoConnect = c.autoConnect;
        form->LoggedIn = c.loggedIn;
        form->OrderLinkUp = c.links;
        form->ProxyCreated = c.proxyCreated;
        proxy.submits.clear();
        // Reset so the check after Place shows that every call stamps the request time, even a
        // refused one.
        form->LastRequestTime = 0;
        Place(id);
        EXPECT_NE(form->LastRequestTime, 0);
        EXPECT_EQ(ByHost(id) != nullptr, c.stored);
        form->ProcessActions();
        EXPECT_EQ(proxy.submits.size(), c.sent ? 1u : 0u);
        const auto posted = Posted();
        const bool connect = std::count(posted.begin(), posted.end(), Post{WM_SRV_CONNECT, 0, false}) > 0;
        EXPECT_EQ(connect, c.connectAsked);
        // The retry comes exactly at 200 ticks: at 199 nothing is due, at 200 the run is posted,
        // and only in the links-down case.
        ticks += 199;
        EXPECT_FALSE(WasPosted(WM_SRV_PROCESSACTIONS));
        ticks += 1;
        EXPECT_EQ(WasPosted(WM_SRV_PROCESSACTIONS), c.retryIn200);
        posts.clear();
        // Whatever waits goes once every gate is open.
        form->Settings.AcceptOrders = form->LoggedIn = form->OrderLinkUp = true;
        form->ProcessActions();
        EXPECT_FALSE(form->HasQueuedActions());
        ++id;
    }
}

TEST_F(OrderRoadTest, RunsStopAfter200MsAndTheRestFollowsInOrder)
{
    // Each send takes 60 ticks of the injected clock.
    proxy.onSubmit = [this] { ticks += 60; };   // a slow proxy
    for (int i = 1; i <= 10; ++i)
        Place(i);
    posts.clear();
    form->ProcessActions();
    // 0, 60, 120, 180 ms are within the run; the fourth send ends at 240 ms.
    EXPECT_EQ(proxy.submits.size(), 4u);
    EXPECT_TRUE(WasPosted(WM_SRV_PROCESSACTIONS));
    // Each further run sends a few more until the queue is empty.
    while (form->HasQueuedActions())
        form->ProcessActions();
    ASSERT_EQ(proxy.submits.size(), 10u);
    for (int i = 1; i <= 10; ++i)
        EXPECT_EQ(ByHost(i)->ProxyOrderId, std::to_string(99 + i));
    EXPECT_EQ(form->ProcessedCount, 10);
}

// Each failure logs the system's own line and, right after it, why.
TEST_F(OrderRoadTest, EveryFailureOfSubmitOrderRejects)
{
    const struct {
        const char* name;
        std::function<Variant()> answer;   // none: no broker proxy at all
        const char* reason;
    } failures[] = {
        {"raises", []() -> Variant { throw OleError(platform::E_FAIL, "broker down"); },
         "SubmitOrder failed (80004005): broker down"},
        {"answers 0", [] { return Variant(0); }, "SubmitOrder answered 0: the proxy refused the order"},
        {"answers text", [] { return Variant("not a number"); },
         "SubmitOrder answered no Integer: Could not convert variant of type (String) into type (Integer)"},
        {"answers nothing", [] { return Variant(); }, "SubmitOrder answered Empty, read as 0: the proxy refused the order"},
        {"answers Null", [] { return Variant::Null(); },
         "SubmitOrder answered no Integer: Could not convert variant of type (Null) into type (Integer)"},
        {"has no proxy", nullptr, "no broker proxy"},
    };
    int id = 17;
    for (const auto& f : failures) {
        SCOPED_TRACE(f.name);
        // Each scripted answer serves only this case's send; the last case removes the broker
        // proxy instead, and nothing runs after it.
        if (f.answer)
            proxy.answers.push_back(f.answer);
        else
            form->BrokerProxy = Variant();
        Place(id);
        // Cleared so WasPosted sees only what this run posts.
        posts.clear();
        form->ProcessActions();
        TCVOrderServerItem* item = ByHost(id);
        // Status 4 is the rejection the controller writes itself.
        EXPECT_EQ(item->Status, 4);
        EXPECT_NE(item->UpdateTime, 0);
        // No proxy id is kept, even when the proxy did answer something.
        EXPECT_TRUE(item->ProxyOrderId.empty());
        const auto log = form->LogLines();
        ASSERT_GE(log.size(), 2u);
        // The general transmit line comes second to last and the specific reason last; an Empty
        // answer is read as 0 and refused, while Null and text fail the integer conversion.
        EXPECT_EQ(log[log.size() - 2], "Order " + std::to_string(id) + " transmit error");
        EXPECT_EQ(log.back(), "Order " + std::to_string(id) + ": " + f.reason);
        EXPECT_TRUE(WasPosted(WM_SRV_ORDERSTATUS, id));
        ++id;
    }
}

// Two orders under one host id: rejection and indexing act on each action's own record.
TEST_F(OrderRoadTest, DuplicateHostIdsKeepTheirOwnRecords)
{
    // The first send is accepted with 100 and the second refused with 0; neither answer moves
    // nextId.
    proxy.answers.push_back([] { return Variant(100); });
    proxy.answers.push_back([] { return Variant(0); });
    Place(5);
    Place(5, 3);
    form->ProcessActions();
    // ItemAt follows placement order, so index 0 is the first order placed under host id 5.
    TCVOrderServerItem* first = form->Orders->ItemAt(0);
    TCVOrderServerItem* second = form->Orders->ItemAt(1);
    EXPECT_EQ(first->Status, 0);
    EXPECT_EQ(first->ProxyOrderId, "100");
    EXPECT_EQ(second->Status, 4);

    proxy.answers.push_back([] { return Variant(200); });
    proxy.answers.push_back([] { return Variant(201); });
    Place(6);
    Place(6, 3);
    form->ProcessActions();
    // Proxy id 201 belongs to the record at index 3, so the broker id goes there and not to the
    // earlier record under host id 6.
    form->HandleOrderIDAssigned(201, 7001);
    EXPECT_EQ(form->Orders->ItemAt(3)->BrokerOrderId, "7001");
    EXPECT_TRUE(form->Orders->ItemAt(2)->BrokerOrderId.empty());
    // The event reports a size of 10 and a fill of 3, yet the record turns filled (1): the fill is
    // compared with the record's own size of 3.
    Status(7001, 0, 3);
    EXPECT_EQ(form->Orders->ItemAt(3)->Status, 1);
    EXPECT_EQ(form->Orders->ItemAt(2)->Status, 0);
}

// Two orders under one host id: the news of a change carries the state of the record that
// changed, not the first record's.
TEST_F(OrderRoadTest, NewsCarryTheStateOfTheRecordThatChanged)
{
    // Creates the host's callback object; the first DeliverNews drains anything queued before the
    // cases start.
    form->StartOrderProcessing();
    DeliverNews();
    const struct {
        const char* name;
        std::function<void()> act;
        std::string news;
    } cases[] = {
        {"the second order is rejected",
         [&] {
             proxy.answers.push_back([] { return Variant(100); });
             proxy.answers.push_back([] { return Variant(0); });
             Place(5);
             Place(5, 3);
             form->ProcessActions();
         },
         "5 -1(val) 4 0 0"},
        {"the second order is withdrawn while queued",
         [&] {
             PlaceSent(6, 9006);
             Place(6, 2);
             form->CancelOrder(6);
         },
         "6 -1(val) 3 0 0"},
        {"the second order fills",
         [&] {
             proxy.answers.push_back([] { return Variant(300); });
             proxy.answers.push_back([] { return Variant(301); });
             Place(7);
             Place(7, 3);
             form->ProcessActions();
             form->HandleOrderIDAssigned(301, 7007);
             Status(7007, 0, 3, 99.5);
         },
         "7 -1(val) 1 3 99.5"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Drains news from the previous case before clearing, so only this case's line is
        // compared.
        DeliverNews();
        host.news.clear();
        c.act();
        DeliverNews();
        EXPECT_EQ(host.news, std::vector<std::string>{c.news});
    }
}

// ---- Cancels --------------------------------------------------------------------------------

TEST_F(OrderRoadTest, CancelWhileQueuedWithdrawsWithoutBroker)
{
    // Logged out with auto-connect off, both orders stay queued and no connect is asked.
    form->LoggedIn = false;
    form->Settings.AutoConnect = false;
    Place(3);
    Place(4);
    posts.clear();
    // The cancel withdraws the queued order locally: status 3, a time stamp and one processed
    // action, with no broker call.
    form->CancelOrder(4);
    EXPECT_EQ(ByHost(4)->Status, 3);
    EXPECT_NE(ByHost(4)->UpdateTime, 0);
    EXPECT_EQ(form->ProcessedCount, 1);
    EXPECT_TRUE(WasPosted(WM_SRV_ORDERSTATUS, 4));
    EXPECT_TRUE(WasPosted(WM_SRV_REFRESHORDERS));
    form->LoggedIn = true;
    // Back online, only order 3 goes out and no broker cancel is made.
    form->ProcessActions();
    EXPECT_EQ(proxy.submits.size(), 1u);
    EXPECT_TRUE(proxy.cancels.empty());
    EXPECT_EQ(ByHost(3)->Status, 0);
}

TEST_F(OrderRoadTest, CancelWithdrawsTheQueuedOrderNotAnEarlierOneUnderTheSameId)
{
    PlaceSent(5, 9005);
    Place(5, 2);   // a second order under the same host id, still queued
    form->CancelOrder(5);
    // The earlier record under id 5, already sent, keeps status 0; only the queued one is
    // withdrawn.
    EXPECT_EQ(form->Orders->ItemAt(0)->Status, 0);
    EXPECT_EQ(form->Orders->ItemAt(1)->Status, 3);
    EXPECT_FALSE(form->HasQueuedActions());
}

TEST_F(OrderRoadTest, CancelAfterBrokerIdIsSent)
{
    PlaceSent(7, 9007);
    // The cancel is only queued; the broker is called on the next run, using broker id 9007.
    form->CancelOrder(7);
    EXPECT_TRUE(proxy.cancels.empty());   // only queued
    form->ProcessActions();
    EXPECT_EQ(proxy.cancels, std::vector<std::int32_t>{9007});
    EXPECT_EQ(ByHost(7)->Status, 0);      // the broker's event will tell
    Status(9007, 3, 0);
    EXPECT_EQ(ByHost(7)->Status, 3);
}

TEST_F(OrderRoadTest, CancelBeforeBrokerIdWaitsForTheId)
{
    // Sent, but no broker id yet; the cancel's run makes no call and leaves the queue empty, and
    // the assignment of an id puts the cancel back.
    Place(8);
    form->ProcessActions();
    form->CancelOrder(8);
    form->ProcessActions();
    EXPECT_TRUE(proxy.cancels.empty());
    EXPECT_FALSE(form->HasQueuedActions());
    // Proxy id 100 is the first unscripted answer, which order 8 received.
    form->HandleOrderIDAssigned(100, 9008);
    EXPECT_TRUE(form->HasQueuedActions());
    form->ProcessActions();
    EXPECT_EQ(proxy.cancels, std::vector<std::int32_t>{9008});
}

TEST_F(OrderRoadTest, CancelsThatNeverReachTheBroker)
{
    // The order was rejected before its cancel ran: nothing to cancel.
    proxy.answers.push_back([] { return Variant(0); });
    // The rejected order, the unknown host id and the failing broker cancel all leave the status
    // as it was and call no broker cancel.
    Place(9);
    form->ProcessActions();
    form->CancelOrder(9);
    form->ProcessActions();
    // A host id that was never placed.
    form->CancelOrder(12345);
    form->ProcessActions();
    EXPECT_TRUE(proxy.cancels.empty());
    EXPECT_FALSE(form->HasQueuedActions());
    // A failing broker cancel changes nothing.
    PlaceSent(10, 9010);
    // From here on the proxy's CancelOrder throws.
    proxy.object->Add("CancelOrder", [](DispArgs&) -> Variant { throw OleError(platform::E_FAIL, "x"); });
    form->CancelOrder(10);
    form->ProcessActions();
    EXPECT_EQ(ByHost(10)->Status, 0);
}

TEST_F(OrderRoadTest, AcceptOrdersOffIgnoresCancels)
{
    // With orders refused the cancel is ignored: the order stays at 0 and its send remains queued.
    Place(11);
    form->Settings.AcceptOrders = false;
    form->CancelOrder(11);
    EXPECT_EQ(ByHost(11)->Status, 0);
    EXPECT_TRUE(form->HasQueuedActions());
}

// Fields start at -1 so a test can tell what the query wrote; newId 0 is a plain query, while a
// nonzero newId asks to adopt an external order under that host id.
struct Details {
    Variant account, sym, exp, exch;
    std::int32_t symType = -1, type = -1, mod = -1, tf = -1, size = -1, status = -1, fill = -1;
    double price = -1, fillPrice = -1;
    bool Get(TCVOrderServerForm& f, int id, int newId)
    {
        // Arguments go in the order of GetOrderDetails: host id, new id, four texts, eight
        // integers and prices, then fill price.
        return f.GetOrderDetails(id, newId, account, sym, exp, exch, symType, type, mod, tf, size, price, status,
                                 fill, fillPrice);
    }
};

// ---- Broker events ----------------------------------------------------------------------------

TEST_F(OrderRoadTest, FillsCancelsAndRejects)
{
    struct Event { int status, filled; double price; };
    struct Case {
        const char* name;
        std::vector<Event> events;
        int status, fillSize;
        double fillPrice;
    };
    // As these cases show: 1 is filled, 2 part filled, 3 cancelled and 8 rejected by the broker;
    // status 6 leaves the earlier state as it was, and a cancel that carries a fill of 4 stays a
    // cancel with fill size 4.
    const std::vector<Case> cases = {
        {"partial then full", {{0, 5, 100.5}, {0, 10, 100.75}}, 1, 10, 100.75},
        {"partial", {{0, 5, 100.5}}, 2, 5, 100.5},
        {"overfill", {{0, 12, 99.0}}, 1, 12, 99.0},
        {"cancel wins over fill", {{3, 4, 100.0}}, 3, 4, 100.0},
        {"broker reject", {{8, 0, 0}}, 8, 0, 0},
        {"other status keeps state", {{2, 5, 100.0}, {6, 0, 0}}, 2, 5, 100.0},
    };
    int id = 20;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Broker id 5000 + host id is unique for each case.
        PlaceSent(id, 5000 + id);
        posts.clear();
        for (const Event& e : c.events)
            Status(5000 + id, e.status, e.filled, e.price);
        TCVOrderServerItem* item = ByHost(id);
        EXPECT_EQ(item->Status, c.status);
        EXPECT_EQ(item->FillSize, c.fillSize);
        EXPECT_DOUBLE_EQ(item->FillPrice, c.fillPrice);
        EXPECT_NE(item->UpdateTime, 0);
        const auto posted = Posted();
        // Each event posts one queued order-status message carrying the host id.
        EXPECT_EQ(std::count(posted.begin(), posted.end(), Post{WM_SRV_ORDERSTATUS, id, false}),
                  long(c.events.size()));
        // Every matched update refreshes the Orders page.
        EXPECT_EQ(std::count(posted.begin(), posted.end(), Post{WM_SRV_REFRESHORDERS, 0, true}),
                  long(c.events.size()));
        ++id;
    }
    // Every event matched a host order, so no external record was made.
    EXPECT_TRUE(form->ExternalOrders.empty());
}

TEST_F(OrderRoadTest, IdAssignmentAndOddEvents)
{
    Place(30);
    form->ProcessActions();
    Posted();
    // An unknown proxy id changes nothing.
    form->HandleOrderIDAssigned(555, 9555);   // a proxy id nobody carries
    EXPECT_TRUE(ByHost(30)->BrokerOrderId.empty());
    form->HandleOrderIDAssigned(100, 9030);
    EXPECT_EQ(ByHost(30)->BrokerOrderId, "9030");
    EXPECT_TRUE(Posted().empty());             // the assignment tells nobody
    // Broker id -1 is dropped: no external record and no posts.
    form->HandleOrderStatusUpdate(-1, "A", "ES", 0, 1, 1, 1.0, 0, 1, 1, 1.0);
    EXPECT_TRUE(form->ExternalOrders.empty());
    EXPECT_TRUE(Posted().empty());
}

TEST_F(OrderRoadTest, UnknownBrokerIdsBecomeExternalOrders)
{
    // An unknown broker id makes an external record with host id -1 that takes the event's status
    // as given and gets no update time; the only post is a direct refresh of the Orders page.
    form->HandleOrderStatusUpdate(123456, "ACC9", "CL", 1, 3, 4, 70.5, 1, 7, 1, 70.25);
    ASSERT_EQ(form->ExternalOrders.size(), 1u);
    const TCVOrderServerItem& ext = *form->ExternalOrders.front();
    EXPECT_EQ(ext.OrderRefId, -1);
    EXPECT_EQ(ext.Status, 7);   // taken over unchanged
    EXPECT_EQ(ext.SymType, 1);
    EXPECT_EQ(ext.OrderModifier, 3);
    EXPECT_EQ(ext.BrokerOrderId, "123456");
    EXPECT_EQ(ext.UpdateTime, 0);
    auto posted = Posted();
    EXPECT_EQ(posted, (std::vector<Post>{{WM_SRV_REFRESHORDERS, 0, true}}));
    // The next event for it updates the external record and reports nothing to a host id.
    Status(123456, 0, 4, 70.5, 4);
    ASSERT_EQ(form->ExternalOrders.size(), 1u);
    EXPECT_EQ(form->ExternalOrders.front()->Status, 1);
    EXPECT_TRUE(WasPosted(WM_SRV_ORDERSTATUS, -1));
}

// Status events that arrive before "OnOrderIDAssigned" brings their broker id make an external
// record; when the id arrives, that record's state moves into the host's order and the record
// goes, the host hears of it, and a cancel waiting for the id goes only if the order is not over.
TEST_F(OrderRoadTest, EventsBeforeTheIdMoveIntoTheHostsOrder)
{
    form->StartOrderProcessing();
    const struct {
        // status is the first event's status; expectedStatus is what the host's order holds after
        // the id arrives; cancelSent says whether a cancel that waited goes to the broker
        // afterwards.
        const char* name;
        int status, filled;
        bool cancelWaits;
        int expectedStatus;
        bool cancelSent;
        std::string news;
    } cases[] = {
        {"filled", 0, 10, false, 1, false, "-1(val) 1 10 100.5"},
        {"part filled", 0, 4, false, 2, false, "-1(val) 2 4 100.5"},
        {"filled while its cancel waits", 1, 10, true, 1, false, "-1(val) 1 10 100.5"},
        {"part filled while its cancel waits", 2, 4, true, 2, true, "-1(val) 2 4 100.5"},
        {"rejected by the broker", 8, 0, false, 8, false, "-1(val) 8 0 0"},
    };
    int id = 31;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Read before placing: the next unscripted answer is the proxy id this order gets.
        const int proxyId = proxy.nextId;
        const int brokerId = 9000 + id;
        Place(id);
        form->ProcessActions();
        // The cancel runs before any broker id exists, so it is held until the id arrives.
        if (c.cancelWaits) {
            form->CancelOrder(id);
            form->ProcessActions();
        }
        // This event comes before the assignment, so it can only make an external record.
        Status(brokerId, c.status, c.filled, 100.5);
        ASSERT_EQ(form->ExternalOrders.size(), 1u);
        // Drains earlier news so the check below sees only what the assignment causes.
        DeliverNews();
        host.news.clear();
        proxy.cancels.clear();

        form->HandleOrderIDAssigned(proxyId, brokerId);
        TCVOrderServerItem* order = ByHost(id);
        EXPECT_EQ(order->Status, c.expectedStatus);
        EXPECT_EQ(order->FillSize, c.filled);
        EXPECT_NE(order->UpdateTime, 0);
        EXPECT_TRUE(form->ExternalOrders.empty());
        DeliverNews();
        EXPECT_EQ(host.news, std::vector<std::string>{std::to_string(id) + " " + c.news});
        form->ProcessActions();
        // Of the two cases with a waiting cancel, only the part-filled one sends it; the filled
        // order is over.
        EXPECT_EQ(proxy.cancels.size(), c.cancelSent ? 1u : 0u);
        std::int32_t status = -1, fill = -1;
        double price = -1;
        EXPECT_TRUE(form->GetOrderStatus(id, status, fill, price));
        EXPECT_EQ(status, c.expectedStatus);
        // Later events find the host's order; no external record comes back.
        Status(brokerId, 0, 10, 100.75);
        EXPECT_EQ(order->FillSize, 10);
        EXPECT_TRUE(form->ExternalOrders.empty());
        ++id;
    }
}

// External orders are found by broker id through an index; adoption and the arrival of an id
// take records out of the list and the index alike.
TEST_F(OrderRoadTest, ExternalOrdersAreFoundByBrokerIdAfterRemovals)
{
    // Makes five external records with broker ids 800 to 804.
    for (int k = 0; k < 5; ++k)
        form->HandleOrderStatusUpdate(800 + k, "ACC9", "CL", 1, 1, 4, 70.5, 1, 0, 0, 0);
    Details d;
    // Adopts 802 under host id 50, taking it out of the external list.
    ASSERT_TRUE(d.Get(*form, 802, 50));
    Place(51);
    form->ProcessActions();
    // Broker id 900 arrives before its assignment and first becomes external; the assignment for
    // proxy id 100, order 51's, then folds it into that order.
    form->HandleOrderStatusUpdate(900, "ACC9", "ES", 0, 1, 10, 0, 0, 0, 3, 99.0);
    form->HandleOrderIDAssigned(100, 900);
    ASSERT_EQ(form->ExternalOrders.size(), 4u);
    std::vector<std::string> ids;
    for (const auto& r : form->ExternalOrders)
        ids.push_back(r->BrokerOrderId);
    // Six records were made and two removed; the remaining four keep their order.
    EXPECT_EQ(ids, (std::vector<std::string>{"800", "801", "803", "804"}));
    for (int k : {0, 1, 3, 4}) {
        Status(800 + k, 0, k + 1, 70.0, 4);
        EXPECT_EQ(form->FindExternalOrder(std::to_string(800 + k))->FillSize, k + 1);
    }
    EXPECT_EQ(form->FindExternalOrder("802"), nullptr);
    EXPECT_EQ(form->FindExternalOrder("900"), nullptr);
    EXPECT_EQ(form->ExternalOrders.size(), 4u);
    // An event for the adopted 802 reaches host 50; host 51 kept the fill of 3 that came with
    // broker id 900.
    Status(802, 0, 2, 70.0, 4);   // the adopted order
    EXPECT_EQ(ByHost(50)->FillSize, 2);
    EXPECT_EQ(ByHost(51)->FillSize, 3);
}

// ---- Host queries ---------------------------------------------------------------------------

TEST_F(OrderRoadTest, GetOrderStatus)
{
    // Host id 0 is stored and found by queries, although ReportOrderStatus never reports ids of 0
    // and less.
    PlaceSent(0, 9100);   // host id 0 is tracked
    Status(9100, 0, 5, 99.5);
    std::int32_t status = -1, fill = -1;
    double price = -1;
    EXPECT_TRUE(form->GetOrderStatus(0, status, fill, price));
    // A fill of 5 of 10 reads back as part filled (2).
    EXPECT_EQ(status, 2);
    EXPECT_EQ(fill, 5);
    EXPECT_DOUBLE_EQ(price, 99.5);
    // An unknown id answers false with status 4 and fill 0; with orders refused a known id answers
    // the same way.
    EXPECT_FALSE(form->GetOrderStatus(77, status, fill, price));
    EXPECT_EQ(status, 4);
    EXPECT_EQ(fill, 0);
    form->Settings.AcceptOrders = false;
    EXPECT_FALSE(form->GetOrderStatus(0, status, fill, price));
    EXPECT_EQ(status, 4);
    form->Settings.AcceptOrders = true;
    form->LoggedIn = false;
    posts.clear();
    // The answer is not checked here; the query itself asks for a connect while logged out.
    form->GetOrderStatus(0, status, fill, price);
    EXPECT_TRUE(WasPosted(WM_SRV_CONNECT));
}

TEST_F(OrderRoadTest, GetOrderDetails)
{
    PlaceSent(40, 9040);
    Details d;
    ASSERT_TRUE(d.Get(*form, 40, 0));
    EXPECT_EQ(d.account.ToString(), "ACC1");
    EXPECT_EQ(d.sym.ToString(), "ES");
    EXPECT_EQ(d.exp.ToString(), "Z4");
    EXPECT_EQ(d.exch.ToString(), "CME");
    EXPECT_EQ(d.size, 10);
    EXPECT_EQ(d.status, 0);
    // While streaming, symbol is still answered, but expiry and exchange come back empty.
    form->Streaming = true;
    ASSERT_TRUE(d.Get(*form, 40, 0));
    EXPECT_EQ(d.sym.ToString(), "ES");
    EXPECT_EQ(d.exp.ToString(), "");
    EXPECT_EQ(d.exch.ToString(), "");
    form->Streaming = false;
    // Not ready, unknown, orders refused: false with status 4 and empty texts.
    for (int variant = 0; variant < 3; ++variant) {
        Details none;
        form->Ready = variant != 0;
        form->Settings.AcceptOrders = variant != 2;
        EXPECT_FALSE(none.Get(*form, variant == 1 ? 41 : 40, 0));
        EXPECT_EQ(none.status, 4);
        for (const Variant* text : {&none.account, &none.sym, &none.exp, &none.exch}) {
            // Even when nothing is found the texts are strings, not Empty.
            EXPECT_EQ(text->Type(), platform::VarType::String);
            EXPECT_EQ(text->ToString(), "");
        }
    }
}

// Before Ready the member finds nothing, even an order in the table, and answers like a refusal:
// false, Status 4, empty texts and zeros.
TEST_F(OrderRoadTest, GetOrderDetailsMemberFindsNothingBeforeReady)
{
    PlaceSent(40, 9040);
    // The global form pointer lets the server object reach this controller; it is cleared right
    // after the two calls.
    CVOrderServerForm = form.get();
    const platform::ComMethod* member = typelib::IOrderServer().Find("GetOrderDetails");
    ASSERT_NE(member, nullptr);
    TOrderServer server;
    auto call = [&] {
        // Positions follow GetOrderDetails: 0 host id, 1 new id, 2 to 5 texts, 10 size, 11 price,
        // 12 status, 13 fill, 14 fill price, 15 result; the texts start Empty so the call must
        // write them.
        std::vector<Variant> args(16, Variant(0));
        args[0] = Variant(40);
        args[11] = args[14] = Variant(0.0);
        args[15] = Variant(false);
        for (int i = 2; i <= 5; ++i)
            args[i] = Variant();
        server.Call(*member, args);
        return args;
    };
    form->Ready = false;
    auto before = call();
    form->Ready = true;
    auto after = call();
    CVOrderServerForm = nullptr;
    EXPECT_FALSE(before[15].AsBooleanRaw());
    EXPECT_EQ(before[12].AsIntegerRaw(), 4);
    EXPECT_EQ(before[10].AsIntegerRaw(), 0) << "the order was found before Ready";
    EXPECT_EQ(before[3].ToString(), "");
    EXPECT_TRUE(after[15].AsBooleanRaw());
    EXPECT_EQ(after[10].AsIntegerRaw(), 10);
}

TEST_F(OrderRoadTest, AdoptingAnExternalOrder)
{
    form->HandleOrderStatusUpdate(123456, "ACC9", "CL", 1, 3, 4, 70.5, 1, 0, 0, 0);
    Details d;
    // A plain query with newId 0 never finds an external order.
    EXPECT_FALSE(d.Get(*form, 123456, 0));   // a plain query never finds external orders
    ASSERT_TRUE(d.Get(*form, 123456, 50));
    EXPECT_EQ(d.sym.ToString(), "CL");
    // The record keeps modifier 3, stop-limit, but the host is answered 2.
    EXPECT_EQ(d.mod, 2);                     // stop-limit answered as stop
    EXPECT_TRUE(form->ExternalOrders.empty());
    ASSERT_TRUE(ByHost(50));
    EXPECT_EQ(ByHost(50)->OrderModifier, 3);
    posts.clear();
    // Events for broker id 123456 now update host 50: 4 of 4 is filled, reported under id 50.
    Status(123456, 0, 4, 70.0, 4);
    EXPECT_EQ(ByHost(50)->Status, 1);
    EXPECT_TRUE(WasPosted(WM_SRV_ORDERSTATUS, 50));
    // The external record is gone, and adoption never looks at host orders.
    EXPECT_FALSE(d.Get(*form, 123456, 51));  // adoption never finds host orders
}

TEST_F(OrderRoadTest, AdoptionUnderAnIdInUseIsRefused)
{
    PlaceSent(60, 9060);
    form->HandleOrderStatusUpdate(777, "ACC9", "CL", 1, 1, 4, 70.5, 1, 0, 0, 0);
    Details d;
    // Adoption under 60, an id in use, and under -5 is refused and changes neither list; 61
    // succeeds.
    for (int id : {60, -5}) {
        EXPECT_FALSE(d.Get(*form, 777, id));
        EXPECT_EQ(form->ExternalOrders.size(), 1u);
        EXPECT_EQ(form->Orders->Count(), 1);
    }
    EXPECT_TRUE(d.Get(*form, 777, 61));
}

// ---- Host news ------------------------------------------------------------------------------

TEST_F(OrderRoadTest, NewsReachTheHostWithTheOrdersRealState)
{
    PlaceSent(70, 9070);
    // Before StartOrderProcessing there is no callback object, so nothing goes out.
    form->ReportOrderStatus(70);          // no callback object yet: nothing goes out
    EXPECT_TRUE(host.news.empty());
    form->StartOrderProcessing();
    EXPECT_EQ(created, std::vector<std::string>{"Corvalent.CVDataServerCallback"});
    EXPECT_TRUE(form->OrderProcessing);
    Status(9070, 0, 10, 100.5);
    form->ReportOrderStatus(70);
    // Ids 0 and -1 are skipped; the unknown 71 is still reported, as status 4 with 0 by value.
    form->ReportOrderStatus(0);           // ids of 0 and less are never reported
    form->ReportOrderStatus(-1);
    form->ReportOrderStatus(71);          // not in the table
    form->Settings.AcceptOrders = false;  // a fill is still reported as a fill
    form->ReportOrderStatus(70);
    EXPECT_EQ(host.news, (std::vector<std::string>{"70 -1(val) 1 10 100.5", "71 0(val) 4 0 0",
                                                   "70 -1(val) 1 10 100.5"}));
    // Each failing call is recorded before it throws, so two calls raise the count from 3 to 5;
    // the order's state stays as it was.
    host.fail = true;                     // a failing host changes nothing and is tried again
    form->ReportOrderStatus(70);
    form->ReportOrderStatus(70);
    EXPECT_EQ(host.news.size(), 5u);
    // After StopOrderProcessing nothing is reported.
    form->StopOrderProcessing();
    EXPECT_FALSE(form->OrderProcessing);
    form->ReportOrderStatus(70);
    EXPECT_EQ(host.news.size(), 5u);
}

TEST_F(OrderRoadTest, UnregisteredHostSendsNoNews)
{
    hostRegistered = false;
    // Processing starts even though creation failed; the callback stays empty and no news goes
    // out.
    form->StartOrderProcessing();
    EXPECT_TRUE(form->OrderProcessing);
    EXPECT_TRUE(form->HostCallback.IsEmpty());
    PlaceSent(80, 9080);
    form->ReportOrderStatus(80);
    EXPECT_TRUE(host.news.empty());
}

TEST_F(OrderRoadTest, RequestAllOrders)
{
    form->RequestAllOrders();
    // The proxy gets one GetAllOrders call and the Orders page is refreshed.
    EXPECT_EQ(proxy.calls, std::vector<std::string>{"GetAllOrders"});
    EXPECT_TRUE(WasPosted(WM_SRV_REFRESHORDERS));
    form->BrokerProxy = Variant();
    form->RequestAllOrders();   // no proxy: nothing but the refresh
}

} // namespace
