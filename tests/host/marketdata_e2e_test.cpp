// Market data through the bus: the host subscribes two symbols of the simulated broker and
// starts streaming; the real program turns the broker's events into field-id records that its
// feed threads deliver to the simulated host; unsubscribing stops them.
#include <gtest/gtest.h>

#include <QDBusMessage>

#include <map>
#include <set>

#include "CallbackHost.h"
#include "common/OrderRoadE2ESupport.h"
#include "platform/DBusVariant.h"
#include "platform/Variant.h"

using platform::Variant;
using platform::VarType;

namespace {

constexpr int kDeadlineMs = 30000;

// The shape of a record: its field ids, then the type of each value ("D" Double, "I" Integer,
// "S" String, "E" Empty; a Variant array's elements get a "v" before their letter).
std::string Shape(const simhost::FeedRecord& r)
{
    std::string out;
    const auto& ids = r.fieldIds.Array();
    const auto& values = r.values.Array();
    for (std::size_t i = 0; i < ids.ElementCount(); ++i)
        out += (i ? "," : "") + std::to_string(ids.Integers()[i]);
    out += "|";
    for (std::size_t i = 0; i < values.ElementCount(); ++i) {
        const Variant v = values.GetFlat(i);
        std::string t = v.Type() == VarType::Double ? "D" : v.Type() == VarType::Integer ? "I"
                      : v.Type() == VarType::String ? "S" : v.Type() == VarType::Empty ? "E" : "?";
        out += std::string(i ? "," : "") + (values.ElementType() == VarType::Variant ? "v" : "") + t;
    }
    return out;
}

QVariant Sym(const char* s)
{
    return platform::VariantToDBus(Variant(s));
}

} // namespace

TEST(MarketDataE2ETest, SubscribedSymbolsStreamToTheHostUntilUnsubscribed)
{
    // Events name the symbols in lower case: the program matches them all the same.
    OrderRoadE2E road("walk 0\nmd_rate 200\nmd_case lower\n");
    ASSERT_TRUE(road.Error().isEmpty()) << road.Error().toStdString();
    simhost::CallbackHost& host = road.Host();

    std::map<std::string, std::set<std::string>> shapes;   // symbol -> record shapes seen
    std::map<std::string, int> counts;
    host.Feed().OnRecord([&](const simhost::FeedRecord& r) {
        const std::string key = (r.kind == QLatin1String("Depth") ? "depth " : "") + r.symbol.toStdString();
        shapes[key].insert(Shape(r));
        ++counts[key];
    });

    // The controller serves the stream once it is ready (a second after start).
    ASSERT_TRUE(AutomationTestBus::WaitFor([&] {
        road.Invoke("StartStreaming");
        return AutomationTestBus::WaitFor([&] { return counts["##ZAD##"] > 0; }, 1500);
    }, kDeadlineMs)) << "no stream-start marker";
    EXPECT_EQ(shapes["##ZAD##"], std::set<std::string>{"17|D"});
    EXPECT_TRUE(AutomationTestBus::WaitFor([&] { return host.LiveObjects() == 3; }, 10000))
        << "one host object per feed thread, got " << host.LiveObjects();

    ASSERT_EQ(road.Invoke("AddSymbol", {Sym("ESZ5")}).type(), QDBusMessage::ReplyMessage);
    ASSERT_EQ(road.Invoke("AddDepthSymbol", {Sym("nqz5")}).type(), QDBusMessage::ReplyMessage);

    const std::string spec = "0,40,19,17,20,43|vD,vD,vS,vI,vI,vD";
    const std::string quote = "0,1,2,3,4,5,6,11,13,12,14,15,16,17|D,D,D,D,D,D,D,D,D,D,D,D,D,D";
    const std::string trade = "0,15,16|D,D,D";
    const std::string askLevel = "0,41,12,14,42|vD,vS,vD,vI,vI";
    const std::string bidLevel = "0,41,11,13,42|vD,vS,vD,vI,vI";
    auto hasTick = [&](const std::string& symbol) {
        for (const auto& s : shapes[symbol])
            if (s.rfind("0,15,16,6", 0) == 0 || s.rfind("0,11,13|", 0) == 0 || s.rfind("0,12,14|", 0) == 0)
                return true;
        return false;
    };
    ASSERT_TRUE(AutomationTestBus::WaitFor([&] {
        return shapes["ESZ5"].count(spec) && shapes["ESZ5"].count(quote) && shapes["ESZ5"].count(trade) &&
               hasTick("ESZ5") && shapes["NQZ5"].count(quote) && shapes["depth nqz5"].count(askLevel) &&
               shapes["depth nqz5"].count(bidLevel);
    }, kDeadlineMs)) << "records seen: ESZ5 " << counts["ESZ5"] << ", NQZ5 " << counts["NQZ5"] << ", depth "
                     << counts["depth nqz5"];
    for (const auto& s : shapes["ESZ5"])
        EXPECT_TRUE(s == spec || s == quote || s == trade || s.rfind("0,", 0) == 0) << s;

    // Unsubscribing ends the symbol's records (after what was already on its way).
    road.Invoke("DeleteSymbol", {Sym("ESZ5")});
    road.Invoke("DeleteDepthSymbol", {Sym("NQZ5")});
    AutomationTestBus::WaitFor([] { return false; }, 700);
    const int esAfter = counts["ESZ5"], depthAfter = counts["depth nqz5"], nqAfter = counts["NQZ5"];
    AutomationTestBus::WaitFor([] { return false; }, 1500);
    EXPECT_EQ(counts["ESZ5"], esAfter);
    EXPECT_EQ(counts["depth nqz5"], depthAfter);
    EXPECT_GT(counts["NQZ5"], nqAfter) << "NQZ5's quotes go on";

    road.Invoke("StopStreaming");
    AutomationTestBus::WaitFor([&] { return host.LiveObjects() == 0; }, 10000);
    EXPECT_EQ(host.LiveObjects(), 0) << "the feed threads released their host objects";
}

// A host calls as soon as it has its object: the server claims its bus name only once it is ready
// to serve, so one StartStreaming made at once starts the stream (no retry).
TEST(MarketDataE2ETest, AStreamStartedAsSoonAsTheServerAnswersIsNotLost)
{
    OrderRoadE2E road("walk 0\nmd_rate 0\n");
    ASSERT_TRUE(road.Error().isEmpty()) << road.Error().toStdString();
    int markers = 0;
    road.Host().Feed().OnRecord([&](const simhost::FeedRecord& r) { markers += r.symbol == QLatin1String("##ZAD##"); });
    ASSERT_EQ(road.Invoke("StartStreaming").type(), QDBusMessage::ReplyMessage);
    EXPECT_TRUE(AutomationTestBus::WaitFor([&] { return markers > 0; }, 10000)) << "the first StartStreaming was lost";
}
