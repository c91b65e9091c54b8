// Positions, accounts, the heartbeat and symbol mapping through the bus: the simulated host
// drives the real program, whose fills at the simulated broker move a position that the host
// hears of and can ask for.
#include <gtest/gtest.h>

#include <QDBusMessage>
#include <QRegularExpression>

#include <set>

#include "CallbackHost.h"
#include "common/OrderRoadE2ESupport.h"
#include "core/CVOrderServerDBUnit.h"
#include "platform/DBusVariant.h"
#include "platform/Variant.h"

namespace {

// Bound in milliseconds on each wait for news from the bus, so a program that stops answering
// fails an assertion instead of hanging the test.
constexpr int kDeadlineMs = 30000;
using platform::Variant;
using platform::VariantToDBus;

// Joins every record the host has heard, one per line, for use as a failure message that shows
// what did arrive when a wait runs out.
std::string AllNews(simhost::CallbackHost& host)
{
    std::string out;
    for (const auto& r : host.Records())
        out += r.Line().toStdString() + "\n";
    return out;
}

// The Integer elements of a recorded variant array ("(3, <N>)" in the host's record).
std::vector<int> IntegersIn(const QString& text)
{
    std::vector<int> out;
    // Captures the possibly negative N of each "(3, <N>)" element; static, so it is compiled once.
    // For example, "(3, <201>), (3, <-4>)" yields {201, -4}.
    static const QRegularExpression element(QStringLiteral("\\(3, <(-?\\d+)>\\)"));
    for (auto it = element.globalMatch(text); it.hasNext();)
        out.push_back(it.next().captured(1).toInt());
    return out;
}

QList<QVariant> PositionQuery(const char* symbol)
{
    // Symbol, two empty strings and 1: the same values the position news carries at arguments 1 to
    // 3, as checked on the opened position below.
    return {VariantToDBus(Variant(symbol)), VariantToDBus(Variant("")), 1, VariantToDBus(Variant(""))};
}

TEST(PositionsHeartBeatE2ETest, FillsMovePositionsAndTheHostHearsOfThemAndOfEveryOrder)
{
    OrderRoadE2E road("walk 0\n");
    ASSERT_TRUE(road.Error().isEmpty()) << road.Error().toStdString();
    simhost::CallbackHost& host = road.Host();
    ASSERT_EQ(road.Invoke("StartOrderProcessing").type(), QDBusMessage::ReplyMessage);
    // Waits until the host holds exactly one live object after StartOrderProcessing has been
    // answered.
    ASSERT_TRUE(AutomationTestBus::WaitFor([&] { return host.LiveObjects() == 1; }, kDeadlineMs));

    // The host's first position list asks for the account list; the simulator names SIM-10001 first.
    QDBusMessage spec = road.Invoke("GetAllPositionSpec");
    ASSERT_EQ(spec.type(), QDBusMessage::ReplyMessage) << spec.errorMessage().toStdString();
    // The spec reply has eight arguments; further down, index 5 holds the position sizes and index
    // 7 a flag.
    ASSERT_EQ(spec.arguments().size(), 8);
    EXPECT_TRUE(AutomationTestBus::WaitFor([&] {
        for (const auto& r : host.Records())
            if (r.method == "OnAccountListUpdate" && r.args.value(0).contains("SIM-10001"))
                return true;
        return false;
    }, kDeadlineMs)) << AllNews(host);

    // A market buy of 2 opens the position; a market sell of 3 turns it short.
    auto positionNews = [&](int size) {
        for (const auto& r : host.Records())
            if (r.method == "OnPositionInfoUpdate" && r.args.value(0) == "\"ESZ5\"" && r.args.value(4).toInt() == size)
                return r;
        return simhost::NewsRecord{};
    };
    // Ref id 201 is one of the two ids the heartbeat must report later.
    ASSERT_EQ(road.Invoke("NewOrder", OrderRoadE2E::OrderArgs("ESZ5", 0, 0, 2, 0.0, 201)).type(),
              QDBusMessage::ReplyMessage);
    ASSERT_TRUE(AutomationTestBus::WaitFor([&] { return !positionNews(2).method.isEmpty(); }, kDeadlineMs))
        << AllNews(host);
    const auto opened = positionNews(2);
    ASSERT_EQ(opened.args.size(), 7);
    EXPECT_EQ(opened.args[1], "\"\"");
    EXPECT_EQ(opened.args[2], "1");
    EXPECT_EQ(opened.args[3], "\"\"");
    EXPECT_GT(opened.args[5].toDouble(), 0.0);
    EXPECT_EQ(opened.args[6], "\"SIM-10001\"");

    QDBusMessage size = road.Invoke("GetPositionSize", PositionQuery("ESZ5"));
    ASSERT_EQ(size.signature(), "ib");
    EXPECT_TRUE(size.arguments()[1].toBool());
    EXPECT_EQ(size.arguments()[0].toInt(), 2);

    ASSERT_EQ(road.Invoke("NewOrder", OrderRoadE2E::OrderArgs("ESZ5", 1, 0, 3, 0.0, 202)).type(),
              QDBusMessage::ReplyMessage);
    // A buy of 2 followed by a sell of 3 leaves -1, so the wait is for news with size -1.
    ASSERT_TRUE(AutomationTestBus::WaitFor([&] { return !positionNews(-1).method.isEmpty(); }, kDeadlineMs))
        << AllNews(host);
    // The lowercase "esz5" still finds the position; NQZ5 was never traded, so its flag at index 1
    // is false.
    QDBusMessage info = road.Invoke("GetPositionInfo", PositionQuery("esz5"));
    ASSERT_EQ(info.signature(), "idb");
    EXPECT_TRUE(info.arguments()[2].toBool());
    EXPECT_EQ(info.arguments()[0].toInt(), -1);
    EXPECT_EQ(road.Invoke("GetPositionSize", PositionQuery("NQZ5")).arguments().value(1).toBool(), false);

    spec = road.Invoke("GetAllPositionSpec");
    ASSERT_EQ(spec.arguments().size(), 8);
    EXPECT_TRUE(spec.arguments()[7].toBool());
    const Variant sizes = platform::VariantFromDBus(spec.arguments()[5]);
    ASSERT_TRUE(sizes.IsArray());
    // Element 0 of the sizes array is the ESZ5 position, now -1.
    EXPECT_EQ(sizes.Array().Get({0}).ToInteger(), -1);

    // Account information arrives later as news.
    QDBusMessage account = road.Invoke("GetAccountInfo");
    // The direct answer carries false at index 1; the account data comes later as
    // OnAccountInfoUpdate news.
    EXPECT_FALSE(account.arguments().value(1).toBool());
    EXPECT_TRUE(AutomationTestBus::WaitFor([&] {
        for (const auto& r : host.Records())
            if (r.method == "OnAccountInfoUpdate" && r.args.value(0).contains("Balance"))
                return true;
        return false;
    }, kDeadlineMs)) << AllNews(host);

    // Caller 5 hears of both host orders and of the three orders placed elsewhere, once each.
    std::multiset<int> refIds, externalIds;
    // Rebuilds both multisets from every heartbeat news item for caller 5: argument 1 holds host
    // ref ids and argument 2 external ids. Because they are multisets, an id heard twice is
    // counted twice and breaks the equality checks below.
    auto collect = [&] {
        refIds.clear();
        externalIds.clear();
        for (const auto& r : host.Records()) {
            if (r.method != "OnHeartBeatUpdate" || r.args.value(0) != "5")
                continue;
            for (int id : IntegersIn(r.args.value(1)))
                refIds.insert(id);
            for (int id : IntegersIn(r.args.value(2)))
                externalIds.insert(id);
        }
    };
    // Each poll sends another heartbeat, so the wait ends once one answer has named 2 ref ids and
    // 3 external ids.
    EXPECT_TRUE(AutomationTestBus::WaitFor([&] {
        road.Invoke("HeartBeat", {5});
        collect();
        return refIds.size() == 2 && externalIds.size() == 3;
    }, kDeadlineMs)) << AllNews(host);
    // A further heartbeat for 5 must repeat no id. The news for caller 7 is awaited before
    // collecting again, and the multiset equalities then fail on any id heard twice.
    road.Invoke("HeartBeat", {5});
    road.Invoke("HeartBeat", {7});
    ASSERT_TRUE(AutomationTestBus::WaitFor([&] {
        for (const auto& r : host.Records())
            if (r.method == "OnHeartBeatUpdate" && r.args.value(0) == "7")
                return true;
        return false;
    }, kDeadlineMs)) << AllNews(host);
    collect();
    EXPECT_EQ(refIds, (std::multiset<int>{201, 202}));
    EXPECT_EQ(externalIds, (std::multiset<int>{900001, 900002, 900003}));

    // Symbols map through the simulator's "LookupSymbol" and the sample futureroot.ini.
    auto map = [&](const Variant& symbol) { return road.Invoke("Symbol2LCSymbolEx", {VariantToDBus(symbol)}); };
    QDBusMessage mapped = map(Variant("ESZ5"));
    ASSERT_EQ(mapped.signature(), "d(qv)");
    // ESZ5 gives 50.0 and ES25Z; the lowercase clf6 is mapped as well, to CL26F with 1000.0.
    EXPECT_EQ(mapped.arguments()[0].toDouble(), 50.0);
    EXPECT_EQ(platform::VariantFromDBus(mapped.arguments()[1]).ToString(), "ES25Z");
    mapped = map(Variant("clf6"));
    EXPECT_EQ(mapped.arguments()[0].toDouble(), 1000.0);
    EXPECT_EQ(platform::VariantFromDBus(mapped.arguments()[1]).ToString(), "CL26F");
    // A null symbol still gets a reply rather than an error, with an empty mapped string.
    mapped = map(Variant::Null());
    EXPECT_EQ(mapped.type(), QDBusMessage::ReplyMessage) << mapped.errorMessage().toStdString();
    EXPECT_EQ(platform::VariantFromDBus(mapped.arguments().value(1)).ToString(), "");
    // The program must still be running after every call above, including the null mapping.
    EXPECT_EQ(road.Program().state(), QProcess::Running);
}

} // namespace
