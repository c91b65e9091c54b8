// Accounts and positions in the controller: the broker's position reports, the host's position
// queries and list, the account information and the account list, and the host's position news.
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "common/ControllerFakes.h"
#include "core/BrokerText.h"
#include "core/OrderGridModels.h"

using controller_fakes::ControllerFixture;
using platform::SafeArray;
using platform::Variant;
using platform::VarType;

namespace {

// Builds a one-dimensional SafeArray Variant holding the items in order, with element type Variant
// unless the caller asks for another, such as String in the account-list rows; an empty vector
// gives a zero-length array, which the "no elements" row relies on.
Variant List(std::vector<Variant> items, VarType type = VarType::Variant)
{
    // The count is narrowed to int32 for SafeArray::Vector; the lists built here hold a handful of
    // items, so it cannot overflow.
    SafeArray a = SafeArray::Vector(type, static_cast<std::int32_t>(items.size()));
    for (std::size_t i = 0; i < items.size(); ++i)
        a.PutFlat(i, items[i]);
    return Variant(std::move(a));
}

// The fixture's proxy answers the two account calls from the fields accountList and accountInfo,
// so a test sets those fields before it makes the controller ask.
class AccountsPositionsTest : public ControllerFixture {
protected:
    void SetUp() override
    {
        ControllerFixture::SetUp();
        // The handler reads accountList at call time and writes it into the first by-reference
        // argument, returning an Empty Variant, so a change made to the field between calls is
        // seen by the next call.
        proxy.On("GetAccountList", [this](platform::DispArgs& a) {
            a.at(0).value = accountList;
            return Variant();
        });
        // Same pattern as the account list: the current accountInfo goes back through argument 0.
        proxy.On("GetAccountInfo", [this](platform::DispArgs& a) {
            a.at(0).value = accountInfo;
            return Variant();
        });
    }
    // The host's first GetAllPositionSpec, then the account list it asks for 100 ms later.
    void LearnAccount(const char* name)
    {
        accountList = List({Variant(name), Variant("OTHER")});
        Variant l[7];
        form->GetAllPositionSpec(l[0], l[1], l[2], l[3], l[4], l[5], l[6]);
        // GetAllPositionSpec schedules the account-list request 100 ms ahead; advancing exactly
        // that far posts WM_SRV_ACCOUNTLIST, and delivering it makes the controller name its
        // account from element 0 of the list.
        Advance(100);
        Deliver({WM_SRV_ACCOUNTLIST});
        ASSERT_EQ(form->AccountName, name);
    }
    // Both out values start at -99 so a caller can tell "not written" from "written as not found":
    // a lookup that runs and misses writes 0 and 0.0, while a call stopped at a gate leaves -99.
    bool Query(const Variant& symbol, const Variant& expiry, int symType, const Variant& exchange, int& size,
               double& cost)
    {
        size = -99;
        cost = -99.0;
        return form->GetPositionInfo(symbol, expiry, symType, exchange, size, cost);
    }

    Variant accountList;
    Variant accountInfo;
};

TEST_F(AccountsPositionsTest, QueriesFindReportedPositionsByTheirKeyRules)
{
    // The reports are stored under upper-case accounts, but LearnAccount names "acc1" in lower
    // case, so finding the ACC1 rows below shows that the account is matched without regard to
    // case.
    form->HandlePositionStatusUpdate("ACC1", "ES", 5012.5, 3);
    form->HandlePositionStatusUpdate("ACC1", "NQ", 18000.0, -2);
    form->HandlePositionStatusUpdate("ACC2", "CL", 75.0, 1);
    LearnAccount("acc1");

    // A one-element String array, passed as a symbol so the lookup meets a symbol of array type.
    SafeArray nested = SafeArray::Vector(VarType::String, 1);
    // Each row gives the key the host asks with, whether it is found, and the size and cost
    // written back; symType 1 is Future. The rows pin the rules: the symbol is trimmed and matched
    // without case, an asked expiry still matches a stored blank one, an asked exchange never
    // does, and a Null expiry stops the conversion of the remaining arguments, so the exchange
    // counts as blank.
    const struct {
        const char* what;
        Variant symbol, expiry;
        int symType;
        Variant exchange;
        bool found;
        int size;
        double cost;
    } rows[] = {
        {"plain", Variant("ES"), Variant(""), 1, Variant(""), true, 3, 5012.5},
        {"case and blanks around the symbol", Variant(" es "), Variant(""), 1, Variant(""), true, 3, 5012.5},
        {"any expiry finds one stored without", Variant("ES"), Variant("Z4"), 1, Variant(""), true, 3, 5012.5},
        {"short position", Variant("NQ"), Variant("H5"), 1, Variant(), true, -2, 18000.0},
        {"another account's position", Variant("CL"), Variant(""), 1, Variant(""), false, 0, 0.0},
        {"type other than Future", Variant("ES"), Variant(""), 2, Variant(""), false, 0, 0.0},
        {"type INT_MIN", Variant("ES"), Variant(""), std::numeric_limits<int>::min(), Variant(""), false, 0, 0.0},
        {"an exchange never finds a position stored without", Variant("ES"), Variant(""), 1, Variant("CME"), false, 0, 0.0},
        {"unknown symbol", Variant("GC"), Variant(""), 1, Variant(""), false, 0, 0.0},
        {"Null symbol", Variant::Null(), Variant(""), 1, Variant(""), false, 0, 0.0},
        {"array symbol", Variant(nested), Variant(""), 1, Variant(""), false, 0, 0.0},
        {"Null expiry ends the conversion: exchange stays empty", Variant("ES"), Variant::Null(), 1, Variant("CME"), true, 3, 5012.5},
        {"1 MB symbol", Variant(std::string(1 << 20, 'E')), Variant(""), 1, Variant(""), false, 0, 0.0},
        {"not ASCII", Variant("ÉS"), Variant(""), 1, Variant(""), false, 0, 0.0},
    };
    // The count is taken first so the loop can show that neither lookup creates a record for a key
    // it misses.
    const int before = form->Positions->Count();
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        int size;
        double cost;
        EXPECT_EQ(Query(r.symbol, r.expiry, r.symType, r.exchange, size, cost), r.found);
        EXPECT_EQ(size, r.size);
        EXPECT_EQ(cost, r.cost);
        int sizeOnly = -99;
        // GetPositionSize goes through the same matching with the same row, but writes only the
        // size.
        EXPECT_EQ(form->GetPositionSize(r.symbol, r.expiry, r.symType, r.exchange, sizeOnly), r.found);
        EXPECT_EQ(sizeOnly, r.size);
    }
    EXPECT_EQ(form->Positions->Count(), before) << "a query never adds a position";
}

TEST_F(AccountsPositionsTest, QueriesAreGatedByAccountAcceptOrdersAndAskForALogin)
{
    form->HandlePositionStatusUpdate("ACC1", "ES", 10.0, 1);
    Taken();
    int size;
    double cost;
    // Resetting LastRequestTime to 0 lets the test see whether a query stamped it; with LoggedIn
    // false, a query that gets past the gates should ask for a login.
    form->LastRequestTime = 0;
    form->LoggedIn = false;
    // No account named yet: nothing happens at all.
    EXPECT_FALSE(Query(Variant("ES"), Variant(""), 1, Variant(""), size, cost));
    EXPECT_EQ(size, -99) << "out values untouched";
    EXPECT_EQ(form->LastRequestTime, 0);
    EXPECT_EQ(CountPosted(WM_SRV_CONNECT), 0);

    // With an account now known but AcceptOrders off, the query fails and leaves the outputs
    // untouched, yet LastRequestTime is stamped, so the stamp is made before the AcceptOrders
    // gate.
    LearnAccount("ACC1");
    form->Settings.AcceptOrders = false;
    EXPECT_FALSE(Query(Variant("ES"), Variant(""), 1, Variant(""), size, cost));
    EXPECT_EQ(size, -99);
    EXPECT_GT(form->LastRequestTime, 0);

    form->Settings.AcceptOrders = true;
    // The position is found even though the controller is not logged in, and exactly one
    // WM_SRV_CONNECT is posted as a side effect.
    EXPECT_TRUE(Query(Variant("ES"), Variant(""), 1, Variant(""), size, cost));
    EXPECT_EQ(CountPosted(WM_SRV_CONNECT), 1) << "not logged in with AutoConnect on";
}

TEST_F(AccountsPositionsTest, ReportsAddOnePositionPerAccountAndSymbolAndSkipBlankSymbols)
{
    // Four reports collapse into two records: "es" and " ES " under "acc1" match the first ACC1/ES
    // record, because account and symbol are trimmed and compared without case, while ACC2 gets
    // its own record.
    form->HandlePositionStatusUpdate("ACC1", "ES", 100.0, 1);
    form->HandlePositionStatusUpdate("ACC1", "es", 101.0, 2);
    form->HandlePositionStatusUpdate("acc1", " ES ", 102.0, 3);
    form->HandlePositionStatusUpdate("ACC2", "ES", 50.0, -1);
    ASSERT_EQ(form->Positions->Count(), 2);
    const TCVOrderServerPosition* p = form->Positions->ItemAt(0);
    EXPECT_EQ(p->Account, "ACC1");
    // The key texts stay as first reported, but size and cost follow the latest report, so the
    // values are 3 and 102.0 from the third report.
    EXPECT_EQ(p->Symbol, "ES") << "kept as first reported";
    EXPECT_EQ(p->SymType, SymType::Future);
    EXPECT_TRUE(p->HasBrokerPosition);
    EXPECT_EQ(p->PosSize, 3);
    EXPECT_EQ(p->PosCost, 102.0);
    // TDateTime counts in days, so 1.0 / 86400 allows one second between the stamp and the
    // reference time.
    EXPECT_NEAR(p->LastUpdate, form->ReferenceTime(), 1.0 / 86400);

    // Every report refreshes the page and the status; without order processing no host news.
    const auto posted = Taken();
    // Counts the taken posts that have this message and this direct flag.
    auto count = [&](std::uint32_t msg, bool direct) {
        return std::count_if(posted.begin(), posted.end(), [&](auto& q) { return q.msg == msg && q.direct == direct; });
    };
    // One page refresh and one status refresh per report, four reports in all, with
    // WM_SRV_POSITIONINFO never posted while the host is not started.
    EXPECT_EQ(count(WM_SRV_REFRESHPOSITIONS, true), 4);
    EXPECT_EQ(count(WM_SRV_REFRESHSTATUS, false), 4);
    EXPECT_EQ(count(WM_SRV_POSITIONINFO, false), 0);
    // The Positions page shows every reported position once it is refreshed.
    platform::Message refresh{WM_SRV_REFRESHPOSITIONS, 0, 0, 0};
    // Calling WndProc directly handles the refresh at once, without going through the queue.
    form->WndProc(refresh);
    EXPECT_EQ(form->Grid_Positions->Model()->rowCount(), 2);

    // A blank or spaces-only symbol, reported twice each, must neither create a record nor post
    // anything.
    for (const char* blank : {"", "   "}) {
        form->HandlePositionStatusUpdate("ACC1", blank, 1.0, 1);
        form->HandlePositionStatusUpdate("ACC1", blank, 1.0, 1);
    }
    EXPECT_EQ(form->Positions->Count(), 2) << "a blank symbol could never be found again";
    EXPECT_TRUE(Taken().empty());
}

// Records the broker alone makes (its positions, orders placed elsewhere) live as long as the
// program: their symbol and account are kept to a real one's length, never inside a character,
// and a later report of the same long texts still finds its record.
TEST_F(AccountsPositionsTest, LongBrokerTextsAreCutAndStillMatch)
{
    // The symbol has kBrokerTextBytes - 1 ASCII bytes, then a two-byte character that straddles
    // the bound, then 5 MB more. Cutting at the bound would split that character, so the stored
    // symbol ends one byte early; the ASCII account is cut at exactly kBrokerTextBytes.
    const std::string symbol = std::string(kBrokerTextBytes - 1, 'S') + "\xC3\xA9" + std::string(5u << 20, 's');
    const std::string account(50000, 'A');
    form->HandlePositionStatusUpdate(account, symbol, 1.0, 1);
    // The second report with the same long texts is cut the same way, finds the first record and
    // updates it to size 2.
    form->HandlePositionStatusUpdate(account, symbol, 2.0, 2);
    ASSERT_EQ(form->Positions->Count(), 1);
    EXPECT_EQ(form->Positions->ItemAt(0)->Symbol, std::string(kBrokerTextBytes - 1, 'S'));
    EXPECT_EQ(form->Positions->ItemAt(0)->Account, account.substr(0, kBrokerTextBytes));
    EXPECT_EQ(form->Positions->ItemAt(0)->PosSize, 2);
    // The host asks with the same long texts (the account as the broker lists it) and finds it.
    LearnAccount(account.c_str());
    int size = 0;
    double cost = 0.0;
    // The host asks with the full, uncut symbol and the full account and still finds the record,
    // so the lookup cuts the asked texts by the same rule before comparing.
    EXPECT_TRUE(Query(Variant(symbol), Variant(""), SymType::Future, Variant(""), size, cost));
    EXPECT_EQ(size, 2);

    // An order status for an order number the controller does not know leads to an external-order
    // record under "900001", whose texts are cut like the position's.
    form->HandleOrderStatusUpdate(900001, account, symbol, 0, 0, 1, 0.0, 0, 0, 0, 0.0);
    // The test holds ExternalOrdersLock across both the lookup and the reads of the returned
    // record.
    std::lock_guard lock(form->ExternalOrdersLock);
    const TCVOrderServerItem* external = form->FindExternalOrder("900001");
    ASSERT_NE(external, nullptr);
    EXPECT_EQ(external->Symbol, std::string(kBrokerTextBytes - 1, 'S'));
    EXPECT_EQ(external->Account, account.substr(0, kBrokerTextBytes));
}

TEST_F(AccountsPositionsTest, HostNewsCarriesCopiesAndNeverChangesTheRecord)
{
    StartHost();
    form->HandlePositionStatusUpdate("ACC1", "ES", 100.0, 1);
    // Both reports come in before either notice is handled; each notice reads the record when it
    // is delivered, so both carry the second report's size 4 and cost 105.0.
    form->HandlePositionStatusUpdate("ACC1", "ES", 105.0, 4);   // before the first news is handled
    // The host writes into every by-reference argument.
    host.inside = [](const std::string&, platform::DispArgs& a) {
        a.at(0).value = Variant("ZZ");
        a.at(2).value = Variant(7);
        a.at(4).value = Variant(-1000);
        a.at(6).value = Variant("SOMEONE");
    };
    Deliver({WM_SRV_POSITIONINFO});
    const auto news = host.Of("OnPositionInfoUpdate");
    ASSERT_EQ(news.size(), 2u);
    for (const auto& n : news) {
        // The argument order is symbol, expiry, type, exchange, size, cost, account, and every one
        // is passed by reference.
        ASSERT_EQ(n.args.size(), 7u);
        EXPECT_EQ(n.args[0].value.ToString(), "ES");
        EXPECT_EQ(n.args[1].value.ToString(), "");
        EXPECT_EQ(n.args[2].value.ToInteger(), 1);
        EXPECT_EQ(n.args[3].value.ToString(), "");
        EXPECT_EQ(n.args[4].value.ToInteger(), 4) << "both carry the values of the second report";
        EXPECT_EQ(n.args[5].value.ToDouble(), 105.0);
        EXPECT_EQ(n.args[6].value.ToString(), "ACC1");
        for (const auto& a : n.args)
            EXPECT_TRUE(a.byRef);
    }
    const TCVOrderServerPosition* p = form->Positions->ItemAt(0);
    EXPECT_EQ(p->Symbol, "ES");
    EXPECT_EQ(p->Account, "ACC1");
    EXPECT_EQ(p->SymType, 1);
    EXPECT_EQ(p->PosSize, 4);
    TCVOrderServerPosition* found = nullptr;
    EXPECT_TRUE(form->Positions->Find("ACC1", "ES", "", "", "", 1, false, false, 0.0, found));
    EXPECT_EQ(found, p);

    // A failing host loses that one notice and nothing else.
    host.inside = nullptr;
    // The host call throws; the record is still updated to size 5 by the report itself.
    host.failing["OnPositionInfoUpdate"] = "host down";
    form->HandlePositionStatusUpdate("ACC1", "ES", 106.0, 5);
    Deliver({WM_SRV_POSITIONINFO});
    EXPECT_EQ(form->Positions->ItemAt(0)->PosSize, 5);

    // Stopped order processing: no news, and none later for that report.
    host.failing.clear();
    // While processing is stopped a report posts no WM_SRV_POSITIONINFO, and delivering that
    // message after a restart produces no notice for the report made while stopped.
    form->StopOrderProcessing();
    form->HandlePositionStatusUpdate("ACC1", "ES", 107.0, 6);
    EXPECT_EQ(CountPosted(WM_SRV_POSITIONINFO), 0);
    StartHost();
    Deliver({WM_SRV_POSITIONINFO});
    EXPECT_EQ(host.Of("OnPositionInfoUpdate").size(), 3u);
}

TEST_F(AccountsPositionsTest, AllPositionSpecListsTheTableAndAsksForTheAccountList)
{
    Variant l[7];
    // With no positions the call returns false and leaves all seven outputs Empty, but it still
    // schedules the account-list request, which the next lines time to the millisecond.
    EXPECT_FALSE(form->GetAllPositionSpec(l[0], l[1], l[2], l[3], l[4], l[5], l[6]));
    for (const auto& v : l)
        EXPECT_TRUE(v.IsEmpty());
    EXPECT_EQ(CountPosted(WM_SRV_ACCOUNTLIST), 0) << "asked for 100 ms later";
    Advance(99);
    EXPECT_EQ(CountPosted(WM_SRV_ACCOUNTLIST), 0);
    Advance(1);
    EXPECT_EQ(CountPosted(WM_SRV_ACCOUNTLIST), 1);
    Taken();

    form->HandlePositionStatusUpdate("ACC1", "ES", 100.5, 2);
    form->HandlePositionStatusUpdate("ACC2", "NQ", 200.0, -1);
    // This record is added directly rather than reported by the broker; its stored size 9 and cost
    // 9.0 are listed as 0 and 0.0.
    auto unreported = std::make_unique<TCVOrderServerPosition>();
    unreported->Account = "ACC3";
    unreported->Symbol = "GC";
    unreported->Expiry = "Z5";
    unreported->Exchange = "COMEX";
    unreported->SymType = 3;
    unreported->PosSize = 9;
    unreported->PosCost = 9.0;
    form->Positions->Add(std::move(unreported));

    ASSERT_TRUE(form->GetAllPositionSpec(l[0], l[1], l[2], l[3], l[4], l[5], l[6]));
    // Five Variant lists for account, symbol, expiry, type and exchange, then Integer sizes and
    // Double costs; each is zero-based with one element per record, in table order.
    const VarType types[] = {VarType::Variant, VarType::Variant, VarType::Variant, VarType::Variant,
                             VarType::Variant, VarType::Integer, VarType::Double};
    for (int k = 0; k < 7; ++k) {
        ASSERT_TRUE(l[k].IsArray()) << k;
        EXPECT_EQ(l[k].Array().ElementType(), types[k]) << k;
        EXPECT_EQ(l[k].Array().Bound(1).lower, 0);
        EXPECT_EQ(l[k].Array().Bound(1).count, 3);
    }
    auto at = [&](int list, int i) { return l[list].Array().Get({i}); };
    EXPECT_EQ(at(0, 1).ToString(), "ACC2");
    EXPECT_EQ(at(1, 0).ToString(), "ES");
    EXPECT_EQ(at(2, 2).ToString(), "Z5");
    // Inside the Variant list, the type element holds an Integer Variant, not text.
    EXPECT_EQ(at(3, 2).Type(), VarType::Integer);
    EXPECT_EQ(at(3, 2).ToInteger(), 3);
    EXPECT_EQ(at(4, 2).ToString(), "COMEX");
    EXPECT_EQ(at(5, 1).ToInteger(), -1);
    EXPECT_EQ(at(6, 0).ToDouble(), 100.5);
    EXPECT_EQ(at(5, 2).ToInteger(), 0) << "size of a position the broker did not report";
    EXPECT_EQ(at(6, 2).ToDouble(), 0.0);
    // The second call scheduled one more request; the earlier one was removed by Taken, so exactly
    // one is counted.
    Advance(100);
    EXPECT_EQ(CountPosted(WM_SRV_ACCOUNTLIST), 1);
}

TEST_F(AccountsPositionsTest, AccountListNamesTheAccountAndReachesTheHost)
{
    StartHost();
    // A two-dimensional array counts as not a list, so it leaves the account name as it was.
    SafeArray twoDims(VarType::Variant, {{0, 1}, {0, 1}});
    const struct {
        const char* what;
        Variant list;
        bool proxyFails;
        std::string name;     // AccountName afterwards, starting from "BEFORE"
        bool hostTold;
    } rows[] = {
        {"array names element 0", List({Variant("acc1"), Variant("acc2")}), false, "acc1", true},
        {"string array", List({Variant("S1")}, VarType::String), false, "S1", true},
        {"Empty", Variant(), false, "BEFORE", true},
        {"element 0 Null", List({Variant::Null(), Variant("x")}), false, "BEFORE", true},
        {"element 0 an empty text", List({Variant("")}), false, "", true},
        {"no elements", List({}), false, "BEFORE", true},
        {"a text, not an array", Variant("ACC9"), false, "BEFORE", true},
        {"two dimensions", Variant(twoDims), false, "BEFORE", true},
        {"failing proxy", List({Variant("acc1")}), true, "BEFORE", false},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        // Each row starts from "BEFORE" so a kept name can be told apart from a new one.
        form->AccountName = "BEFORE";
        accountList = r.list;
        proxy.failing.clear();
        if (r.proxyFails)
            proxy.failing["GetAccountList"] = "down";
        host.news.clear();
        form->ReportAccountList();
        EXPECT_EQ(form->AccountName, r.name);
        const auto told = host.Of("OnAccountListUpdate");
        ASSERT_EQ(told.size(), r.hostTold ? 1u : 0u);
        if (r.hostTold) {
            EXPECT_TRUE(told[0].args.at(0).value == r.list);
        }
    }
    // Without a proxy: nothing.
    form->BrokerProxy = Variant();
    host.news.clear();
    form->ReportAccountList();
    EXPECT_TRUE(host.news.empty());
}

TEST_F(AccountsPositionsTest, AccountInfoIsFetchedOnlyWithTheLinksUp)
{
    StartHost();
    SafeArray table(VarType::Variant, {{0, 1}, {0, 2}});
    table.Put({0, 0}, Variant("Balance"));
    table.Put({0, 1}, Variant(100000.0));
    accountInfo = Variant(table);

    Variant info("stale");
    // GetAccountInfo returns false and overwrites the caller's value with Empty; the table reaches
    // the host only when WM_SRV_ACCOUNTINFO is handled.
    EXPECT_FALSE(form->GetAccountInfo(info));
    EXPECT_TRUE(info.IsEmpty());
    Deliver({WM_SRV_ACCOUNTINFO});
    ASSERT_EQ(host.Of("OnAccountInfoUpdate").size(), 1u);
    EXPECT_TRUE(host.Of("OnAccountInfoUpdate")[0].args.at(0).value == accountInfo);

    // Each of the three flags is lowered on its own while the other two stay up. With any one
    // down, ReportAccountInfo neither calls the proxy nor tells the host, and the flag is raised
    // again before the next one is tried.
    bool* links[] = {&form->ProxyCreated, &form->OrderLinkUp, &form->ThirdLinkUp};
    for (bool* link : links) {
        *link = false;
        host.news.clear();
        proxy.calls.clear();
        form->ReportAccountInfo();
        EXPECT_TRUE(host.news.empty());
        EXPECT_EQ(proxy.Count("GetAccountInfo"), 0);
        *link = true;
    }
    // With all links up but the proxy call failing, the host is told nothing.
    proxy.failing["GetAccountInfo"] = "down";
    host.news.clear();
    form->ReportAccountInfo();
    EXPECT_TRUE(host.news.empty());
}

} // namespace
