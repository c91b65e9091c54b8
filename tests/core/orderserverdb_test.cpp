/*
 * Checks the order-server data unit against expected answers. It covers the texts for status,
 * time-frame and action codes, symbol and number formatting, order and quote record defaults, and
 * the order table. The table is driven by Add, then IndexProxyId or IndexBrokerId for a host id,
 * then the Find calls. The tests show that text ids are found only once they are set and indexed,
 * and that the first entry for any key keeps answering. A randomised test replays thousands of
 * mixed steps and compares every answer with std::map models kept under the same first-wins rule.
 */
#include <gtest/gtest.h>

#include <climits>
#include <map>
#include <random>
#include <string>

#include "core/CVOrderServerDBUnit.h"

namespace {

// ---- Vocabulary ------------------------------------------------------------------------

TEST(OrderVocabulary, StatusAndTimeFrameTextsWithFallbacks)
{
    // Codes 7 and 8 give the same text as 4. Every code outside 0..10 falls back to "Unknown (n)"
    // with the number printed in decimal, INT_MIN included.
    const std::pair<int, const char*> statuses[] = {
        {0, "Open"},          {1, "Filled"}, {2, "P. Filled"}, {3, "Cancelled"}, {4, "Rejected"},
        {5, "Not Connected"}, {6, "Error"},  {7, "Rejected"},  {8, "Rejected"},  {9, "Sent"},
        {10, "Cancel Sent"},  {11, "Unknown (11)"}, {-1, "Unknown (-1)"}, {INT_MIN, "Unknown (-2147483648)"}};
    for (const auto& [code, text] : statuses)
        EXPECT_EQ(OrderStatusText(code), text) << code;

    // Only -1, 0 and 1 have names; the fallback covers positive, negative and INT_MAX codes alike.
    const std::pair<int, const char*> frames[] = {
        {-1, "N/A"}, {0, "Day"}, {1, "GTC"}, {2, "Unknown (2)"}, {-2, "Unknown (-2)"}, {INT_MAX, "Unknown (2147483647)"}};
    for (const auto& [code, text] : frames)
        EXPECT_EQ(OrderTimeFrameText(code), text) << code;
}

TEST(OrderVocabulary, ActionText)
{
    // side goes into OrderType and modifier into OrderModifier. Sides 0 to 3 add a modifier word
    // (0 with 1 gives "Buy Lmt", 2 with 0 gives "Prog Buy Mkt"), but modifier 3 adds nothing.
    // Sides 4 and 5 ignore the modifier. -1 has its own text, and the other listed sides give
    // "Unknown".
    struct Case { int side, modifier; const char* text; };
    const Case cases[] = {
        {0, 1, "Buy Lmt"},           {-1, -1, "Unknown Action ???"}, {1, 3, "Sell"},       {6, 0, "Unknown"},
        {-2, 1, "Unknown"},          {2, 0, "Prog Buy Mkt"},         {3, 2, "Prog Sell Stp"}, {4, 7, "Manual Buy"},
        {5, -5, "Manual Sell"},      {INT_MIN, 0, "Unknown"},
    };
    for (const auto& c : cases) {
        // A fresh item per case, so no field set by an earlier case carries over.
        TCVOrderServerItem item;
        item.OrderType = c.side;
        item.OrderModifier = c.modifier;
        EXPECT_EQ(item.ActionText(), c.text) << c.side << "/" << c.modifier;
    }
}

TEST(OrderVocabulary, SymbolText)
{
    // The text is the symbol, then the expiry when present, then a bracket holding the type name
    // or option description, plus the exchange when present. Types 0, 1, 2 and 7 print their name
    // even with option flags set. Types 3 and 4 with IsOption print Call or Put and the strike
    // without trailing zeros. Type 3 without the flag and type 99 print Unknown.
    struct Case { const char* exp; int type; bool option, call; double strike; const char* exch; const char* text; };
    const Case cases[] = {
        {"", 1, false, false, 0, "", "AB (Future)"},
        {"Z4", 1, false, false, 0, "EX", "AB Z4 (Future, EX)"},
        {"", 0, false, false, 0, "", "AB (Other)"},
        {"", 2, true, true, 5, "", "AB (Stock)"}, // type names win over the option flags
        {"", 7, false, false, 0, "X", "AB (Forex, X)"},
        {"", 3, false, false, 0, "", "AB (Unknown)"},
        {"", 4, true, true, 12.5, "", "AB (Call 12.5)"},
        {"", 4, true, false, 12.5, "", "AB (Put 12.5)"},
        {"H5", 3, true, true, 100, "EX", "AB H5 (Call 100, EX)"},
        {"", 99, false, false, 0, "", "AB (Unknown)"},
    };
    for (const auto& c : cases) {
        TCVOrderServerItem item;
        item.Symbol = "AB";
        item.SymExp = c.exp;
        item.SymType = c.type;
        item.IsOption = c.option;
        item.IsCall = c.call;
        item.Strike = c.strike;
        item.SymExch = c.exch;
        EXPECT_EQ(item.SymbolText(), c.text);
    }
}

TEST(OrderVocabulary, NumberAndTimeFormats)
{
    // 0.00001 still prints plainly while 0.000001 becomes "1E-6". 1e15 becomes "1E15", while the
    // fifteen-digit 123456789012345 stays whole. 1/3 shows fifteen significant digits, and 2.675
    // comes back as written rather than with a binary rounding tail.
    const std::pair<double, const char*> general[] = {
        {12.5, "12.5"}, {3, "3"}, {0, "0"}, {-2.25, "-2.25"}, {0.1, "0.1"}, {100, "100"},
        {0.00001, "0.00001"}, {0.000001, "1E-6"}, {1e15, "1E15"}, {123456789012345, "123456789012345"},
        {1.0 / 3.0, "0.333333333333333"}, {2.675, "2.675"}};
    for (const auto& [v, text] : general)
        EXPECT_EQ(FormatGeneral(v), text) << v;

    // Rounding is to four decimals: 0.00006 rounds up to 0.0001, and -0.00001 rounds to zero
    // printed without a minus sign.
    const std::pair<double, const char*> fixed[] = {
        {1.5, "1.5000"}, {10.125, "10.1250"}, {0, "0.0000"}, {-0.00001, "0.0000"}, {1234567.89, "1234567.8900"},
        {0.00006, "0.0001"}, {-3.25, "-3.2500"}};
    for (const auto& [v, text] : fixed)
        EXPECT_EQ(FormatFixed4(v), text) << v;

    // Month and day have no leading zeros, time fields are two digits on a 24-hour clock, and the
    // year is dropped; the 400 ms are cut, not rounded up to the next second.
    EXPECT_EQ(FormatShortDateTime(dt::EncodeDateTime(2024, 3, 7, 9, 5, 4, 0)), "3/7 09:05:04");
    EXPECT_EQ(FormatShortDateTime(dt::EncodeDateTime(2024, 12, 31, 23, 59, 59, 400)), "12/31 23:59:59");
}

TEST(OrderRecord, DefaultsAndSmallOperations)
{
    // ReceivedTime is taken from the clock at construction, so it may be no earlier than a time
    // read just before, less one second (1/86400 of a day).
    const TDateTime before = dt::Now();
    TCVOrderServerItem item;
    EXPECT_EQ(item.Status, 0);
    EXPECT_EQ(item.OrderRefId, -1);
    EXPECT_EQ(item.UpdateTime, 0.0);
    EXPECT_EQ(item.HeartBeatCallerId, NoHeartBeatCaller);
    EXPECT_GE(item.ReceivedTime, before - 1.0 / 86400);
    EXPECT_EQ(item.BrokerIdAsInteger(), 0);

    // Only modifiers 1 and 2 carry a price; -1, 0, 3 and 4 do not.
    const std::pair<int, bool> prices[] = {{-1, false}, {0, false}, {1, true}, {2, true}, {3, false}, {4, false}};
    for (const auto& [modifier, carries] : prices) {
        item.OrderModifier = modifier;
        EXPECT_EQ(item.CarriesPrice(), carries) << modifier;
    }

    // The whole text must be a signed decimal. A leading + or - is allowed, but any other
    // character, a leading blank, a lone sign or a value past INT_MAX gives 0.
    const std::pair<const char*, int> ids[] = {{"", 0},      {"123", 123},         {"-5", -5},         {"+7", 7},
                                               {"12a", 0},   {" 12", 0},           {"2147483647", INT_MAX},
                                               {"2147483648", 0}, {"99999999999", 0}, {"-", 0}};
    for (const auto& [text, value] : ids) {
        item.BrokerOrderId = text;
        EXPECT_EQ(item.BrokerIdAsInteger(), value) << text;
    }
}

// ---- Order table -----------------------------------------------------------------------

std::unique_ptr<TCVOrderServerItem> Order(int hostId, const char* proxy = "", const char* broker = "")
{
    // Builds an order with only the three ids set; it is handed over by unique_ptr because Add
    // takes ownership.
    auto o = std::make_unique<TCVOrderServerItem>();
    o->OrderRefId = hostId;
    o->ProxyOrderId = proxy;
    o->BrokerOrderId = broker;
    return o;
}

TEST(OrderTable, HostIdsSharingABucketInAnyOrder)
{
    // Ids 5, 1005 and 2005 differ by multiples of 1000 so they share a bucket; the three rows try
    // each rotation of the insertion order.
    const int orders[][3] = {{5, 1005, 2005}, {2005, 5, 1005}, {1005, 2005, 5}};
    for (const auto& ids : orders) {
        TCVOrderServerDB db;
        TCVOrderServerItem* added[3];
        for (int i = 0; i < 3; ++i) {
            auto o = Order(ids[i]);
            added[i] = o.get();
            // Add returns the new item's position, counting up from 0 in insertion order.
            EXPECT_EQ(db.Add(std::move(o)), i);
        }
        for (int i = 0; i < 3; ++i) {
            TCVOrderServerItem* found = nullptr;
            ASSERT_TRUE(db.FindByHostId(ids[i], found));
            EXPECT_EQ(found, added[i]);
        }
        // A failed lookup must leave the out parameter as it was, so it is preset to a known
        // non-null item and checked afterwards.
        TCVOrderServerItem* untouched = added[0];
        EXPECT_FALSE(db.FindByHostId(3005, untouched));
        EXPECT_EQ(untouched, added[0]);
    }
}

TEST(OrderTable, ZeroNegativeAndExtremeHostIds)
{
    // Ids from outside may be anything; each finds its own order and never another's bucket slot.
    const int ids[] = {0, -1, -5, -1000, -1005, 995, INT_MIN, INT_MAX, 1000};
    TCVOrderServerDB db;
    for (int id : ids)
        db.Add(Order(id));
    for (int i = 0; i < static_cast<int>(std::size(ids)); ++i) {
        TCVOrderServerItem* found = nullptr;
        ASSERT_TRUE(db.FindByHostId(ids[i], found)) << ids[i];
        EXPECT_EQ(found, db.ItemAt(i));
    }
    TCVOrderServerItem* found = nullptr;
    EXPECT_FALSE(db.FindByHostId(-2, found));
    EXPECT_FALSE(db.FindByHostId(INT_MIN + 1, found));
    // HostBucket must map every int into 0..999, including INT_MIN, whose negation overflows int.
    for (int id : {INT_MIN, INT_MIN + 1, -1, -999, -1000, 0, INT_MAX}) {
        EXPECT_GE(TCVOrderServerDB::HostBucket(id), 0);
        EXPECT_LT(TCVOrderServerDB::HostBucket(id), 1000);
    }
}

TEST(OrderTable, DuplicateHostIdIsAppendedButTheFirstKeepsTheIndex)
{
    TCVOrderServerDB db;
    // Both orders share host id 7 but carry different proxy and broker texts.
    db.Add(Order(7, "P1", "B1"));
    db.Add(Order(7, "P2", "B2"));
    EXPECT_EQ(db.Count(), 2);
    ASSERT_NE(db.ItemAt(1), nullptr);
    EXPECT_EQ(db.ItemAt(1)->ProxyOrderId, "P2");

    TCVOrderServerItem* found = nullptr;
    ASSERT_TRUE(db.FindByHostId(7, found));
    EXPECT_EQ(found, db.ItemAt(0));

    // Indexing by host id 7 reaches only the first order, so P1 and B1 are entered and the second
    // order's texts stay unfindable.
    db.IndexProxyId(7);
    db.IndexBrokerId(7);
    EXPECT_TRUE(db.FindByProxyId("P1", found));
    EXPECT_TRUE(db.FindByBrokerId("B1", found));
    EXPECT_FALSE(db.FindByProxyId("P2", found));
    EXPECT_FALSE(db.FindByBrokerId("B2", found));
}

TEST(OrderTable, TextIdsBecomeFindableOnceSetAndIndexed)
{
    TCVOrderServerDB db;
    db.Add(Order(1));
    TCVOrderServerItem* order = db.ItemAt(0);

    // Indexing reads the order's text at call time; with empty text nothing is entered, so empty
    // text is never found.
    db.IndexBrokerId(1); // empty text: nothing entered
    db.IndexProxyId(1);
    TCVOrderServerItem* found = nullptr;
    EXPECT_FALSE(db.FindByBrokerId("", found));
    EXPECT_FALSE(db.FindByProxyId("", found));
    // Failed lookups leave found at nullptr.
    EXPECT_EQ(found, nullptr);

    order->BrokerOrderId = "900";
    EXPECT_FALSE(db.FindByBrokerId("900", found)); // set but not indexed yet
    db.IndexBrokerId(1);
    ASSERT_TRUE(db.FindByBrokerId("900", found));
    EXPECT_EQ(found, order);

    // An unknown host id must be ignored without failing.
    db.IndexBrokerId(42); // unknown host id: nothing happens
    order->ProxyOrderId = "abC";
    db.IndexProxyId(1);
    found = nullptr;
    ASSERT_TRUE(db.FindByProxyId("ABc", found)); // text ids compare without case
    EXPECT_EQ(found, order);
}

TEST(OrderTable, SameBrokerIdOnTwoOrdersAnswersTheOneIndexedFirst)
{
    TCVOrderServerDB db;
    db.Add(Order(1, "", "77"));
    db.Add(Order(2, "", "77"));
    // Both orders carry broker text 77. Order 2 is indexed first, so its entry stays, and indexing
    // order 1 afterwards does not replace it.
    db.IndexBrokerId(2);
    db.IndexBrokerId(1);
    TCVOrderServerItem* found = nullptr;
    ASSERT_TRUE(db.FindByBrokerId("77", found));
    EXPECT_EQ(found, db.ItemAt(1));
}

TEST(OrderTable, ItemAtOutsideTheTable)
{
    TCVOrderServerDB db;
    EXPECT_EQ(db.ItemAt(0), nullptr);
    db.Add(Order(1));
    EXPECT_EQ(db.ItemAt(-1), nullptr);
    EXPECT_EQ(db.ItemAt(1), nullptr);
    EXPECT_EQ(db.ItemAt(INT_MIN), nullptr);
    EXPECT_NE(db.ItemAt(0), nullptr);
}

// The table against a plain model: first-wins maps over host ids and the indexed texts.
TEST(OrderTable, RandomisedAgainstFirstWinsMaps)
{
    // A fixed seed makes every run take the same steps, so a failure can be replayed.
    std::mt19937 rng(20240607);
    for (int round = 0; round < 20; ++round) {
        TCVOrderServerDB db;
        std::map<int, int> host;                  // host id -> first position
        std::map<std::string, int> proxy, broker; // text -> first indexed position
        // A narrow id range forces duplicates, shared buckets and negative ids; the wide and
        // clustered ranges fill buckets with dozens of unevenly spread ids.
        std::uniform_int_distribution<int> narrow(-3000, 3000), wide(-2000000, 2000000), cluster(0, 40);
        // Round 0 draws from -49..49 and rounds 1-7 from -3000..3000. Rounds 8-13 use the wide
        // range divided by 3, times 1000 on even rounds. Later rounds mix multiples of 1000 near
        // zero, INT_MIN + 40 and values above 1e9.
        auto nextId = [&]() -> int {
            if (round == 0)
                return narrow(rng) % 50;
            if (round < 8)
                return narrow(rng);
            if (round < 14)
                return wide(rng) / 3 * (round % 2 ? 1 : 1000);
            const int c = cluster(rng);
            return c < 20 ? c * 1000 + narrow(rng) % 7 * 1000 : (c == 40 ? INT_MIN + c : 1000000000 + c * 1000);
        };
        std::uniform_int_distribution<int> textDist(0, 400);
        std::uniform_int_distribution<int> opDist(0, 9);
        int count = 0;
        // Each step is an add (4 in 10), an indexing of a host id (2 in 10) or a set of three
        // lookups (4 in 10).
        for (int step = 0; step < 6000; ++step) {
            const int op = opDist(rng);
            const int id = nextId();
            if (op < 4) {
                auto o = Order(id);
                // Seven in ten new orders get a proxy text from 0..400, so texts repeat across
                // orders.
                if (opDist(rng) < 7)
                    o->ProxyOrderId = std::to_string(textDist(rng));
                EXPECT_EQ(db.Add(std::move(o)), count);
                // emplace leaves an existing key alone, which models the table keeping the first
                // order for a duplicate host id.
                host.emplace(id, count);
                ++count;
            } else if (op == 4 || op == 5) {
                // Set a broker id on the order behind a host id (as an id assignment would), then index it.
                const auto h = host.find(id);
                if (h != host.end()) {
                    // The model follows the host id to its first position, the same order
                    // IndexBrokerId will read, so the broker text is set where indexing will find
                    // it.
                    auto* o = db.ItemAt(h->second);
                    if (o->BrokerOrderId.empty() && opDist(rng) < 8)
                        o->BrokerOrderId = std::to_string(textDist(rng));
                    if (!o->BrokerOrderId.empty())
                        broker.emplace(o->BrokerOrderId, h->second);
                    if (!o->ProxyOrderId.empty())
                        proxy.emplace(o->ProxyOrderId, h->second);
                }
                // Indexing runs even for ids the model does not know, which checks that unknown
                // ids are ignored.
                db.IndexBrokerId(id);
                db.IndexProxyId(id);
            } else {
                TCVOrderServerItem* found = nullptr;
                const auto h = host.find(id);
                // ASSERT ends the test at the first disagreement, so one fault does not produce
                // thousands of follow-on failures.
                ASSERT_EQ(db.FindByHostId(id, found), h != host.end()) << id;
                if (h != host.end()) {
                    EXPECT_EQ(found, db.ItemAt(h->second));
                }
                const std::string text = std::to_string(textDist(rng));
                found = nullptr;
                const auto b = broker.find(text);
                ASSERT_EQ(db.FindByBrokerId(text, found), b != broker.end()) << text;
                if (b != broker.end()) {
                    EXPECT_EQ(found, db.ItemAt(b->second));
                }
                found = nullptr;
                const auto p = proxy.find(text);
                ASSERT_EQ(db.FindByProxyId(text, found), p != proxy.end()) << text;
                if (p != proxy.end()) {
                    EXPECT_EQ(found, db.ItemAt(p->second));
                }
            }
        }
        EXPECT_EQ(db.Count(), count);
        // Every host id ever added must still resolve to its first position after all the steps.
        for (const auto& [id, position] : host) {
            TCVOrderServerItem* found = nullptr;
            ASSERT_TRUE(db.FindByHostId(id, found));
            EXPECT_EQ(found, db.ItemAt(position));
        }
    }
}

// ---- Quote record ----------------------------------------------------------------------

TEST(QuoteRecord, Defaults)
{
    // A new quote record has no symbol or subscriptions, a pending spec request, contract size 1
    // and tick size 0.01. Every price, size and time is zero and every Has flag is off.
    TCVOrderServerRealTime r;
    EXPECT_TRUE(r.Symbol.empty());
    EXPECT_EQ(r.Subscriptions, 0);
    EXPECT_TRUE(r.SpecPending);
    EXPECT_EQ(r.SpecFieldId, 0);
    EXPECT_EQ(r.ContractSize, 1.0);
    EXPECT_EQ(r.TickSize, 0.01);
    EXPECT_FALSE(r.HasLastDateTime || r.HasBidPrice || r.HasAskPrice || r.HasTickSize);
    EXPECT_EQ(r.UpdateTime + r.HighPrice + r.LowPrice + r.OpenPrice + r.Settlement + r.LastDateTime + r.LastPrice +
                  r.BidPrice + r.AskPrice,
              0.0);
    EXPECT_EQ(r.TotalVol + r.LastSize + r.BidSize + r.AskSize, 0);
}

} // namespace
