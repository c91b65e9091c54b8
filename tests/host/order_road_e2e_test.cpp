// The whole order road through the bus: host -> program -> simulated broker -> program -> host.
// Orders placed through the automation object are filled, cancelled and rejected; the host gets
// the matching news and can poll the order's state.
#include <gtest/gtest.h>

#include <QDBusMessage>

#include "CallbackHost.h"
#include "common/OrderRoadE2ESupport.h"
#include "common/TestWaits.h"
#include "core/CVOrderServerDBUnit.h"
#include "platform/DBusVariant.h"
#include "platform/Variant.h"

namespace {

constexpr int kDeadlineMs = 30000;

// The last "OnOrderStatusUpdate" the host received for a host order id (empty args when none).
simhost::NewsRecord LastNews(simhost::CallbackHost& host, int refId)
{
    simhost::NewsRecord last;
    for (const auto& r : host.Records())
        if (r.method == "OnOrderStatusUpdate" && r.args.value(0).toInt() == refId)
            last = r;
    return last;
}

bool NewsSays(simhost::CallbackHost& host, int refId, int status)
{
    const auto r = LastNews(host, refId);
    return r.args.size() == 5 && r.args[1] == "true" && r.args[2].toInt() == status;
}

std::string AllNews(simhost::CallbackHost& host)
{
    std::string out;
    for (const auto& r : host.Records())
        out += r.Line().toStdString() + "\n";
    return out;
}

// Waits until polling says the order is filled.
bool PolledFilled(OrderRoadE2E& road, int refId)
{
    return AutomationTestBus::WaitFor([&] {
        const QDBusMessage r = road.Invoke("GetOrderStatus", {refId});
        return r.arguments().value(3).toBool() && r.arguments().value(0).toInt() == OrderStatus::Filled;
    }, kDeadlineMs);
}

TEST(OrderRoadE2ETest, OrdersAreFilledCancelledAndRejectedWithNewsAndPolling)
{
    // The price stays put, so a limit buy far below the market keeps working until cancelled.
    OrderRoadE2E road("walk 0\n");
    ASSERT_TRUE(road.Error().isEmpty()) << road.Error().toStdString();
    simhost::CallbackHost& host = road.Host();

    ASSERT_EQ(road.Invoke("StartOrderProcessing").type(), QDBusMessage::ReplyMessage);
    ASSERT_TRUE(AutomationTestBus::WaitFor([&] { return host.LiveObjects() == 1; }, kDeadlineMs))
        << "the program did not create its host callback object";

    const int market = 101, limit = 102, refused = 103;
    struct Placed {
        const char* what;
        QList<QVariant> args;
    } orders[] = {
        {"market buy of 2", OrderRoadE2E::OrderArgs("ESZ5", 0, 0, 2, 0.0, market)},
        {"limit buy far below the market", OrderRoadE2E::OrderArgs("ESZ5", 0, 1, 1, 1.0, limit)},
        // A limit without a price is refused by the broker itself.
        {"limit buy without a price", OrderRoadE2E::OrderArgs("ESZ5", 0, 1, 1, 0.0, refused)},
    };
    for (const auto& o : orders) {
        QDBusMessage r = road.Invoke("NewOrder", o.args);
        ASSERT_EQ(r.type(), QDBusMessage::ReplyMessage) << o.what << ": " << r.errorMessage().toStdString();
    }

    EXPECT_TRUE(AutomationTestBus::WaitFor([&] { return NewsSays(host, market, OrderStatus::Filled); }, kDeadlineMs))
        << AllNews(host);
    const auto filled = LastNews(host, market);
    EXPECT_EQ(filled.args.value(3).toInt(), 2) << "fill size";
    EXPECT_GT(filled.args.value(4).toDouble(), 0.0) << "fill price";

    EXPECT_TRUE(AutomationTestBus::WaitFor([&] {
        const auto r = LastNews(host, refused);
        return r.args.size() == 5 && r.args[2].toInt() != OrderStatus::Open && r.args[2].toInt() != OrderStatus::Sent;
    }, kDeadlineMs)) << AllNews(host);
    const int refusedStatus = LastNews(host, refused).args.value(2).toInt();
    EXPECT_TRUE(refusedStatus == OrderStatus::Rejected || refusedStatus == OrderStatus::BrokerRejected ||
                refusedStatus == OrderStatus::Rejected7)
        << AllNews(host);

    // The limit order is working at the broker: polling says so, and nothing final was reported.
    auto statusOf = [&](int refId) { return road.Invoke("GetOrderStatus", {refId}); };
    ASSERT_TRUE(AutomationTestBus::WaitFor([&] {
        QDBusMessage r = statusOf(limit);
        return r.arguments().value(3).toBool() && r.arguments().value(0).toInt() == OrderStatus::Open;
    }, kDeadlineMs)) << AllNews(host);
    ASSERT_EQ(road.Invoke("CancelOrder", {limit}).type(), QDBusMessage::ReplyMessage);
    EXPECT_TRUE(AutomationTestBus::WaitFor([&] { return NewsSays(host, limit, OrderStatus::Cancelled); }, kDeadlineMs))
        << AllNews(host);

    // Polling agrees with the news.
    const struct {
        int refId;
        int status;
        int fillSize;
    } polls[] = {
        {market, OrderStatus::Filled, 2},
        {limit, OrderStatus::Cancelled, 0},
        {refused, refusedStatus, 0},
    };
    for (const auto& p : polls) {
        SCOPED_TRACE(p.refId);
        QDBusMessage r = statusOf(p.refId);
        ASSERT_EQ(r.type(), QDBusMessage::ReplyMessage) << r.errorMessage().toStdString();
        ASSERT_EQ(r.signature(), "iidb");
        EXPECT_TRUE(r.arguments()[3].toBool());
        EXPECT_EQ(r.arguments()[0].toInt(), p.status);
        EXPECT_EQ(r.arguments()[1].toInt(), p.fillSize);

        QDBusMessage d;
        // Details answer once the program's start-up gate is open.
        EXPECT_TRUE(AutomationTestBus::WaitFor([&] {
            d = road.Invoke("GetOrderDetails", {p.refId, 0});
            return d.arguments().value(13).toBool();
        }, kDeadlineMs)) << d.errorMessage().toStdString();
        ASSERT_EQ(d.arguments().size(), 14);
        EXPECT_EQ(platform::VariantFromDBus(d.arguments()[1]).ToString(), "ESZ5");
        EXPECT_EQ(platform::VariantFromDBus(d.arguments()[0]).ToString(), "SIM-10001");
        EXPECT_EQ(d.arguments()[5].toInt(), 0) << "order type";
        EXPECT_EQ(d.arguments()[8].toInt(), p.refId == market ? 2 : 1) << "order size";
        EXPECT_EQ(d.arguments()[10].toInt(), p.status);
        EXPECT_EQ(d.arguments()[11].toInt(), p.fillSize);
    }

    // An unknown order is answered as not found. News always carries the order's state at the
    // time it is sent, so once an order is final every later news repeats that same final state.
    QDBusMessage unknown = statusOf(999);
    EXPECT_FALSE(unknown.arguments().value(3).toBool());
    for (int refId : {market, limit, refused}) {
        QStringList finalArgs;
        for (const auto& r : host.Records()) {
            if (r.method != "OnOrderStatusUpdate" || r.args.value(0).toInt() != refId)
                continue;
            const int s = r.args.value(2).toInt();
            const bool final = s == OrderStatus::Filled || s == OrderStatus::Cancelled || s == refusedStatus;
            if (!finalArgs.isEmpty())
                EXPECT_EQ(r.args, finalArgs) << refId << " changed after its final state\n" << AllNews(host);
            else if (final)
                finalArgs = r.args;
        }
        EXPECT_FALSE(finalArgs.isEmpty()) << refId;
    }
    EXPECT_EQ(road.Program().state(), QProcess::Running);
}

// The broker reports an order's fill before the order's id: the host's order takes the fill,
// the host hears of it, and no record of a foreign order is left behind.
TEST(OrderRoadE2ETest, FillsBeforeTheOrderIdReachTheHostsOrder)
{
    OrderRoadE2E road("walk 0\nevents_before_id on\n");
    ASSERT_TRUE(road.Error().isEmpty()) << road.Error().toStdString();
    simhost::CallbackHost& host = road.Host();
    ASSERT_EQ(road.Invoke("StartOrderProcessing").type(), QDBusMessage::ReplyMessage);
    ASSERT_TRUE(AutomationTestBus::WaitFor([&] { return host.LiveObjects() == 1; }, kDeadlineMs));

    // Past the order request that follows the login, whose answers would also bring the fills.
    AutomationTestBus::WaitFor([] { return false; }, 1500);
    const int first = 201, second = 202;
    for (int refId : {first, second})
        ASSERT_EQ(road.Invoke("NewOrder", OrderRoadE2E::OrderArgs("ESZ5", 0, 0, 2, 0.0, refId)).type(),
                  QDBusMessage::ReplyMessage);
    for (int refId : {first, second}) {
        SCOPED_TRACE(refId);
        EXPECT_TRUE(AutomationTestBus::WaitFor([&] { return NewsSays(host, refId, OrderStatus::Filled); }, kDeadlineMs))
            << AllNews(host);
        QDBusMessage r = road.Invoke("GetOrderStatus", {refId});
        ASSERT_EQ(r.signature(), "iidb");
        EXPECT_TRUE(r.arguments()[3].toBool());
        EXPECT_EQ(r.arguments()[0].toInt(), OrderStatus::Filled);
        EXPECT_EQ(r.arguments()[1].toInt(), 2);
    }
    EXPECT_EQ(road.ExternalRecordsAmong(OrderRoadE2E::kFirstSimBrokerId, 2), 0);
}

// A slow host: while a news call waits for the host's answer, the host starts order processing
// again. The new host object is made, and the next order's news reaches the host.
TEST(OrderRoadE2ETest, NewsGoOnWhenOrderProcessingRestartsDuringASlowNewsCall)
{
    OrderRoadE2E road("walk 0\n");
    ASSERT_TRUE(road.Error().isEmpty()) << road.Error().toStdString();
    simhost::CallbackHost& host = road.Host();
    ASSERT_EQ(road.Invoke("StartOrderProcessing").type(), QDBusMessage::ReplyMessage);
    ASSERT_TRUE(AutomationTestBus::WaitFor([&] { return host.LiveObjects() == 1; }, kDeadlineMs));
    host.DelayBy("OnOrderStatusUpdate", 3000);

    ASSERT_EQ(road.Invoke("NewOrder", OrderRoadE2E::OrderArgs("ESZ5", 0, 0, 1, 0.0, 301)).type(),
              QDBusMessage::ReplyMessage);
    // The news call is recorded when it arrives; its answer comes 3 s later.
    ASSERT_TRUE(AutomationTestBus::WaitFor([&] { return !LastNews(host, 301).args.isEmpty(); }, kDeadlineMs));
    ASSERT_EQ(road.Invoke("StartOrderProcessing").type(), QDBusMessage::ReplyMessage);
    ASSERT_EQ(road.Invoke("NewOrder", OrderRoadE2E::OrderArgs("ESZ5", 0, 0, 1, 0.0, 302)).type(),
              QDBusMessage::ReplyMessage);
    EXPECT_TRUE(AutomationTestBus::WaitFor([&] { return NewsSays(host, 302, OrderStatus::Filled); }, kDeadlineMs))
        << AllNews(host);
    EXPECT_TRUE(AutomationTestBus::WaitFor([&] { return host.LiveObjects() == 1; }, kDeadlineMs))
        << "the old host object was not released";
}

// A single-threaded host: it serves its callback class on the connection it calls from and calls
// StartOrderProcessing as a blocking call, so its factory can answer only once that call has
// returned. The call answers at once all the same, the object is made from the late answer, and
// the host gets its order's news.
TEST(OrderRoadE2ETest, AHostBlockedInStartOrderProcessingGetsItsNews)
{
    OrderRoadE2E road("walk 0\n");
    ASSERT_TRUE(road.Error().isEmpty()) << road.Error().toStdString();
    simhost::CallbackHost& host = road.Host();
    QDBusConnection hostBus = road.Bus().Client(QStringLiteral("simulated-host"));
    // Nothing this thread serves is answered while it waits here; the limit only ends the test
    // instead of a stall (the program used to hold the call 10 s, then drop the object).
    const QDBusMessage started = hostBus.call(road.CallOf("StartOrderProcessing"), QDBus::Block, ScaledMs(8000));
    ASSERT_EQ(started.type(), QDBusMessage::ReplyMessage) << started.errorMessage().toStdString();
    const QDBusMessage placed = hostBus.call(road.CallOf("NewOrder", OrderRoadE2E::OrderArgs("ESZ5", 0, 0, 2, 0.0, 401)),
                                             QDBus::Block, ScaledMs(8000));
    ASSERT_EQ(placed.type(), QDBusMessage::ReplyMessage) << placed.errorMessage().toStdString();
    EXPECT_TRUE(AutomationTestBus::WaitFor([&] { return NewsSays(host, 401, OrderStatus::Filled); }, kDeadlineMs))
        << AllNews(host);
    EXPECT_EQ(host.LiveObjects(), 1);
}

// An order filled while the host's factory has not answered yet: the host hears of the fill once
// its object exists.
TEST(OrderRoadE2ETest, AnOrderFilledWhileTheHostObjectIsMadeIsToldOnceItExists)
{
    OrderRoadE2E road("walk 0\n");
    ASSERT_TRUE(road.Error().isEmpty()) << road.Error().toStdString();
    simhost::CallbackHost& host = road.Host();
    host.HoldFactoryAnswers(true);
    ASSERT_EQ(road.Invoke("StartOrderProcessing").type(), QDBusMessage::ReplyMessage);
    ASSERT_TRUE(AutomationTestBus::WaitFor([&] { return host.HeldFactoryAnswers() == 1; }, kDeadlineMs));
    ASSERT_EQ(road.Invoke("NewOrder", OrderRoadE2E::OrderArgs("ESZ5", 0, 0, 2, 0.0, 501)).type(),
              QDBusMessage::ReplyMessage);
    ASSERT_TRUE(PolledFilled(road, 501));
    EXPECT_TRUE(host.Records().isEmpty()) << AllNews(host);

    host.HoldFactoryAnswers(false);
    EXPECT_TRUE(AutomationTestBus::WaitFor([&] { return NewsSays(host, 501, OrderStatus::Filled); }, kDeadlineMs))
        << AllNews(host);
}

// Only the answer to the latest StartOrderProcessing becomes the host object, whenever it comes;
// an answer to a start that a later start or StopOrderProcessing replaced is released.
TEST(OrderRoadE2ETest, OnlyTheLatestStartsObjectIsKept)
{
    OrderRoadE2E road("walk 0\n");
    ASSERT_TRUE(road.Error().isEmpty()) << road.Error().toStdString();
    simhost::CallbackHost& host = road.Host();
    host.HoldFactoryAnswers(true);
    const struct {
        const char* name;
        bool stop;          // one start, then StopOrderProcessing; else two starts
        bool latestFirst;   // the held answers are sent newest first
    } cases[] = {
        {"the later start answered first", false, true},
        {"the earlier start answered first", false, false},
        {"stopped before the answer", true, false},
    };
    int made = 0;   // the host numbers its objects /Instance/1, /Instance/2, ... in creation order
    int refId = 600;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const int starts = c.stop ? 1 : 2;
        for (int i = 0; i < starts; ++i)
            ASSERT_EQ(road.Invoke("StartOrderProcessing").type(), QDBusMessage::ReplyMessage);
        if (c.stop)
            ASSERT_EQ(road.Invoke("StopOrderProcessing").type(), QDBusMessage::ReplyMessage);
        ASSERT_TRUE(AutomationTestBus::WaitFor([&] { return host.HeldFactoryAnswers() == starts; }, kDeadlineMs));
        made += starts;
        while (host.HeldFactoryAnswers() > 0)
            host.SendHeldFactoryAnswer(c.latestFirst ? host.HeldFactoryAnswers() - 1 : 0);
        const int kept = c.stop ? 0 : 1;
        EXPECT_TRUE(AutomationTestBus::WaitFor([&] { return host.LiveObjects() == kept; }, kDeadlineMs))
            << host.LiveObjects() << " objects live";
        if (c.stop)
            continue;
        ++refId;
        ASSERT_EQ(road.Invoke("NewOrder", OrderRoadE2E::OrderArgs("ESZ5", 0, 0, 1, 0.0, refId)).type(),
                  QDBusMessage::ReplyMessage);
        ASSERT_TRUE(AutomationTestBus::WaitFor([&] { return NewsSays(host, refId, OrderStatus::Filled); }, kDeadlineMs))
            << AllNews(host);
        for (const auto& r : host.Records())
            if (r.args.value(0).toInt() == refId)
                EXPECT_EQ(r.object, QStringLiteral("/Instance/%1").arg(made)) << r.Line().toStdString();
    }
}

} // namespace
