// Broker faults during the order road: each proxy method the road calls fails by an error result,
// by an exception, by silence or by a late answer while the host places, fills and cancels orders.
// The same for the getters the host's account and symbol calls reach.
// Throughout, the program answers the host; afterwards no order is lost or doubled, and once the
// fault is gone the road works again. One program runs all cases of a method, its faults switched
// as it runs.
#include <gtest/gtest.h>

#include <QDBusMessage>

#include <functional>
#include <map>
#include <set>
#include <string>
#include <string_view>

#include "CallbackHost.h"
#include "common/FaultInjectionSupport.h"
#include "core/CVOrderServerDBUnit.h"
#include "platform/DBusVariant.h"

namespace {

constexpr int kDeadlineMs = 30000;
// Below a second, so that a late answer holding the main thread shows as such in the probe.
constexpr int kLateMs = 600;

struct ProxyFault {
    const char* method;
    const char* mode;   // zero | text | throw | silent | late
};

const ProxyFault kFaults[] = {
    {"SubmitOrder", "zero"},   {"SubmitOrder", "text"},   {"SubmitOrder", "throw"},   {"SubmitOrder", "silent"},
    {"SubmitOrder", "late"},   {"CancelOrder", "zero"},   {"CancelOrder", "throw"},   {"CancelOrder", "silent"},
    {"CancelOrder", "late"},   {"GetAllOrders", "text"},  {"GetAllOrders", "throw"},  {"GetAllOrders", "silent"},
    {"GetAllOrders", "late"},  {"connectserver", "zero"}, {"connectserver", "throw"}, {"connectserver", "silent"},
    {"connectserver", "late"},
};

bool Final(int status)
{
    return status == OrderStatus::Filled || status == OrderStatus::Cancelled || status == OrderStatus::Rejected ||
           status == OrderStatus::Rejected7 || status == OrderStatus::BrokerRejected;
}

QString FaultOn(const ProxyFault& f)
{
    return QString::fromLatin1(f.mode) == QLatin1String("late")
        ? QStringLiteral("late %1 %2").arg(QLatin1String(f.method)).arg(kLateMs)
        : QStringLiteral("fail %1 %2").arg(QLatin1String(f.method), QLatin1String(f.mode));
}

QString FaultOff(const ProxyFault& f)
{
    return QStringLiteral("fail %1 off\nlate %1 0").arg(QLatin1String(f.method));
}

} // namespace

// The faults of one proxy method a program: each method's cases are a test of their own, short
// enough for a slow machine and run side by side where there are cores.
class EveryProxyFaultOfTheOrderRoad : public ::testing::TestWithParam<const char*> {};

TEST_P(EveryProxyFaultOfTheOrderRoad, LosesAndDoublesNoOrder)
{
    // Prices stay put: a limit buy at 1.0 works until cancelled.
    OrderRoadE2E road("walk 0\n");
    ASSERT_TRUE(road.Error().isEmpty()) << road.Error().toStdString();
    const int probeId = 9;
    const int threadsBefore = faults::OpenWithWorkingOrder(road, probeId);
    ASSERT_GE(threadsBefore, 0);

    qint64 longest = 0;
    std::set<int> placed{probeId};
    int caseNo = 0;
    for (const ProxyFault& f : kFaults) {
        ++caseNo;
        if (std::string_view(f.method) != GetParam())
            continue;
        const std::string name = std::string(f.method) + " " + f.mode;
        SCOPED_TRACE(name);
        const QString method = QString::fromLatin1(f.method).toLower();
        const QString mode = QString::fromLatin1(f.mode);
        const bool submitFails = method == "submitorder" && mode != "late" && mode != "silent";
        const bool submitSilent = method == "submitorder" && mode == "silent";
        // A market buy that fills, a limit buy that is cancelled; the size is the host id.
        const int market = caseNo * 10 + 1, limit = caseNo * 10 + 2, after = caseNo * 10 + 3;
        placed.insert({market, limit, after});

        ResponsivenessProbe probe(road, probeId);
        ASSERT_FALSE(road.Sim(FaultOn(f)).startsWith("error")) << name;
        if (method == "connectserver") {
            // Logged out by the broker: the next order asks for a login, which meets the fault.
            ASSERT_FALSE(road.Sim("status 2").startsWith("error"));
            ASSERT_TRUE(AutomationTestBus::WaitFor([&] {
                return !road.Invoke("Connected").arguments().value(0).toBool();
            }));
        } else if (method == "getallorders") {
            // A reconnect nobody asked for: the orders are asked for a second after it.
            ASSERT_FALSE(road.Sim("status 1").startsWith("error"));
        }
        ASSERT_EQ(road.Invoke("NewOrder", OrderRoadE2E::OrderArgs("ESZ5", 0, 0, market, 0.0, market)).type(),
                  QDBusMessage::ReplyMessage);
        ASSERT_EQ(road.Invoke("NewOrder", OrderRoadE2E::OrderArgs("ESZ5", 0, 1, limit, 1.0, limit)).type(),
                  QDBusMessage::ReplyMessage);
        // The cancel goes once the limit order works at the broker (or at once when nothing will).
        AutomationTestBus::WaitFor([&] { return faults::StatusOf(road, limit) == OrderStatus::Open; }, 1500);
        ASSERT_EQ(road.Invoke("CancelOrder", {limit}).type(), QDBusMessage::ReplyMessage);
        AutomationTestBus::WaitFor([] { return false; }, 1500);   // the road runs under the fault

        {
            const QString answer = road.Sim(FaultOff(f));
            ASSERT_FALSE(answer.startsWith("error")) << answer.toStdString();
        }
        if (method == "connectserver")
            road.Sim("status 1");   // ends a login wait that the silent broker left running

        // A new order takes the whole road (after a refused login it is also what asks for the
        // next one: orders that waited go with it).
        ASSERT_EQ(road.Invoke("NewOrder", OrderRoadE2E::OrderArgs("ESZ5", 0, 0, after, 0.0, after)).type(),
                  QDBusMessage::ReplyMessage);
        EXPECT_TRUE(AutomationTestBus::WaitFor([&] { return faults::StatusOf(road, after) == OrderStatus::Filled; },
                                               kDeadlineMs))
            << "order " << after << " after the fault is " << faults::StatusOf(road, after);

        // Once the fault is gone, every order reaches the state the fault left it to reach.
        const int marketWant = submitFails ? OrderStatus::Rejected : submitSilent ? OrderStatus::Open : OrderStatus::Filled;
        EXPECT_TRUE(AutomationTestBus::WaitFor([&] { return faults::StatusOf(road, market) == marketWant; }, kDeadlineMs))
            << "market order " << market << " is " << faults::StatusOf(road, market);
        if (!submitFails && !submitSilent && !Final(faults::StatusOf(road, limit)))
            road.Invoke("CancelOrder", {limit});   // the host cancels again what the fault swallowed
        EXPECT_TRUE(AutomationTestBus::WaitFor([&] {
            const int s = faults::StatusOf(road, limit);
            return s == OrderStatus::Cancelled || (submitFails && s == OrderStatus::Rejected) ||
                   (submitSilent && s == OrderStatus::Open);
        }, kDeadlineMs)) << "limit order " << limit << " is " << faults::StatusOf(road, limit);

        EXPECT_LT(probe.LongestMs(), faults::kResponsiveMs) << "the program stopped answering behind the fault";
        EXPECT_TRUE(probe.HasAnswered()) << "the program answered no GetOrderStatus";
        EXPECT_TRUE(probe.BadAnswers().isEmpty()) << probe.BadAnswers().join(", ").toStdString();
        longest = std::max(longest, probe.LongestMs());
    }
    faults::NoteLongest(std::string("during broker faults of ") + GetParam() + " on the order road", longest);

    // No order lost: every host id answers with a state. None doubled: the broker got each at
    // most once (exactly once when it was not withdrawn before sending), and no broker order came
    // back as an order of someone else.
    faults::ExpectEachOrderFoundAndSentOnce(road, placed, [](int refId) { return refId % 10 == 2; });

    // The host's object is the one it had, and the program runs the threads it ran.
    EXPECT_EQ(road.Host().LiveObjects(), 1);
    EXPECT_TRUE(AutomationTestBus::WaitFor([&] { return faults::ProgramThreads(road) <= threadsBefore; }, 10000))
        << faults::ProgramThreads(road) << " threads, " << threadsBefore << " before";
    EXPECT_EQ(road.Program().state(), QProcess::Running);    // Every pooled job and request came back.
    EXPECT_EQ(faults::EndAndReadPools(road).join(", ").toStdString(),
              "feed-jobs-free 10000/10000, history-requests-free 2000/2000");
}

INSTANTIATE_TEST_SUITE_P(FaultInjectionOrdersTest, EveryProxyFaultOfTheOrderRoad,
                         ::testing::ValuesIn(faults::MethodsOf(kFaults)),
                         [](const ::testing::TestParamInfo<const char*>& info) { return std::string(info.param); });

// The broker's getters behind the host's account and symbol calls: "GetAccountInfo" (the host's
// GetAccountInfo, answered later as news), "GetAccountList" (asked after GetAllPositionSpec, news
// too) and "LookupSymbol" (inside Symbol2LCSymbolEx). A failed getter gives no answer, or an empty
// one, and holds nothing up: the host's call is answered, the order road goes on, and the next
// call after the fault gets the broker's answer again.
class EveryProxyFaultOfTheGetters : public ::testing::TestWithParam<const char*> {};

TEST_P(EveryProxyFaultOfTheGetters, HoldsNothingUp)
{
    OrderRoadE2E road("walk 0\n");
    ASSERT_TRUE(road.Error().isEmpty()) << road.Error().toStdString();
    const int probeId = 9;
    ASSERT_GE(faults::OpenWithWorkingOrder(road, probeId), 0);

    // Each getter's host call, and what came of it: for the news, "broker" when the broker's answer
    // arrived and "none" when none did; for a symbol, the host's symbol it was mapped to.
    auto newsFrom = [&](const char* call, const char* news, const char* mark) {
        road.Host().Clear();
        if (road.Invoke(QLatin1String(call)).type() != QDBusMessage::ReplyMessage)
            return QStringLiteral("error");
        return AutomationTestBus::WaitFor([&] {
            for (const auto& r : road.Host().Records())
                if (r.method == QLatin1String(news) && r.args.value(0).contains(QLatin1String(mark)))
                    return true;
            return false;
        }, 1500) ? QStringLiteral("broker") : QStringLiteral("none");
    };
    auto mapped = [&] {
        const QDBusMessage m = road.Invoke("Symbol2LCSymbolEx", {platform::VariantToDBus(platform::Variant("ESZ5"))});
        return m.type() == QDBusMessage::ReplyMessage
            ? QString::fromStdString(platform::VariantFromDBus(m.arguments().value(1)).ToString())
            : QStringLiteral("error");
    };
    struct Getter {
        const char* method;
        std::function<QString()> ask;
        const char* normal;
        std::map<std::string, const char*> underFault;   // by mode; the normal answer where not named
    };
    const Getter getters[] = {
        {"GetAccountInfo", [&] { return newsFrom("GetAccountInfo", "OnAccountInfoUpdate", "Balance"); }, "broker",
         {{"zero", "none"}, {"text", "none"}, {"throw", "none"}, {"silent", "none"}}},
        {"GetAccountList", [&] { return newsFrom("GetAllPositionSpec", "OnAccountListUpdate", "SIM-10001"); }, "broker",
         {{"zero", "none"}, {"text", "none"}, {"throw", "none"}, {"silent", "none"}}},
        // "Not known" (zero, silence) leaves the program to read the host's own form of the symbol,
        // which comes to the same here; a failed call (an exception, an answer that is no boolean)
        // leaves the symbol unmapped.
        {"LookupSymbol", mapped, "ES25Z", {{"text", "ESZ5"}, {"throw", "ESZ5"}}},
    };
    const char* modes[] = {"zero", "text", "throw", "silent", "late"};

    qint64 longest = 0;
    std::set<int> placed{probeId};
    int caseNo = 0;
    for (const Getter& g : getters) {
        if (std::string_view(g.method) != GetParam())
            continue;
        for (const char* mode : modes) {
            ++caseNo;
            const ProxyFault f{g.method, mode};
            const std::string name = std::string(g.method) + " " + mode;
            SCOPED_TRACE(name);
            const int order = 1000 + caseNo;
            placed.insert(order);

            ResponsivenessProbe probe(road, probeId);
            ASSERT_FALSE(road.Sim(FaultOn(f)).startsWith("error"));
            const auto it = g.underFault.find(mode);
            EXPECT_EQ(g.ask().toStdString(), it != g.underFault.end() ? it->second : g.normal);
            // The orders go on meanwhile.
            ASSERT_EQ(road.Invoke("NewOrder", OrderRoadE2E::OrderArgs("ESZ5", 0, 0, order, 0.0, order)).type(),
                      QDBusMessage::ReplyMessage);
            EXPECT_TRUE(AutomationTestBus::WaitFor([&] { return faults::StatusOf(road, order) == OrderStatus::Filled; },
                                                   kDeadlineMs))
                << "order " << order << " is " << faults::StatusOf(road, order);
            ASSERT_FALSE(road.Sim(FaultOff(f)).startsWith("error"));
            EXPECT_EQ(g.ask().toStdString(), g.normal) << "after the fault";

            EXPECT_LT(probe.LongestMs(), faults::kResponsiveMs) << "the program stopped answering behind the fault";
            EXPECT_TRUE(probe.BadAnswers().isEmpty()) << probe.BadAnswers().join(", ").toStdString();
            longest = std::max(longest, probe.LongestMs());
        }
    }
    ASSERT_GT(caseNo, 0) << "no getter " << GetParam();
    faults::NoteLongest(std::string("during broker faults of the getter ") + GetParam(), longest);
    faults::ExpectEachOrderFoundAndSentOnce(road, placed, [](int) { return false; });
    EXPECT_EQ(road.Program().state(), QProcess::Running);
}

INSTANTIATE_TEST_SUITE_P(FaultInjectionOrdersTest, EveryProxyFaultOfTheGetters,
                         ::testing::Values("GetAccountInfo", "GetAccountList", "LookupSymbol"),
                         [](const ::testing::TestParamInfo<const char*>& info) { return std::string(info.param); });
