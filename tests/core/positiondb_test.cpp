/*
 * Checks how the position table matches keys made of account, symbol, expiry, exchange, currency,
 * type, option flags and strike. The fixture builds records from a Key whose defaults describe one
 * plain position, and With copies those defaults and applies a single change, so each case states
 * only its difference. The tests show which key parts are trimmed or compared without case, and
 * that empty parts share placeholder keys. They also show that a stored expiry matches any asked
 * expiry it begins, and that a record whose key already matches an entry is counted but not
 * entered.
 */
#include <gtest/gtest.h>

#include <climits>
#include <string>

#include "core/CVOrderServerDBUnit.h"

namespace {

// Defaults for one position of type 1 with no option flags and strike 0.
struct Key {
    std::string symbol = "ES";
    std::string account = "acc";
    std::string exchange = "EX";
    std::string currency = "USD";
    std::string expiry;
    int type = 1;
    bool option = false;
    bool call = false;
    double strike = 0.0;
};

class PositionTable : public ::testing::Test {
protected:
    TCVOrderServerPositionDB db;

    // Copies every key field into a new record. The table takes ownership on Add, and the returned
    // pointer is only compared with later lookups.
    TCVOrderServerPosition* Add(const Key& k)
    {
        auto p = std::make_unique<TCVOrderServerPosition>();
        p->Symbol = k.symbol;
        p->Account = k.account;
        p->Exchange = k.exchange;
        p->Currency = k.currency;
        p->Expiry = k.expiry;
        p->SymType = k.type;
        p->IsOption = k.option;
        p->IsCall = k.call;
        p->Strike = k.strike;
        auto* raw = p.get();
        db.Add(std::move(p));
        return raw;
    }

    // Turns Find's bool-plus-out-parameter into one pointer that is nullptr on a miss, so each
    // case compares a single value.
    TCVOrderServerPosition* Find(const Key& k)
    {
        TCVOrderServerPosition* found = nullptr;
        if (!db.Find(k.account, k.symbol, k.expiry, k.exchange, k.currency, k.type, k.option, k.call, k.strike, found))
            return nullptr;
        return found;
    }
};

// Takes a plain function pointer, so only capture-free lambdas fit.
Key With(void (*change)(Key&))
{
    Key k;
    change(k);
    return k;
}

// Symbol is trimmed and compared without case. Account, exchange and currency compare without
// case, but blanks count. Type, both flags and strike must match exactly, so a strike of 1e-12
// against 0 misses.
TEST_F(PositionTable, SymbolIsTrimmedAndCaseFreeAccountOnlyCaseFree)
{
    auto* es = Add(Key{});
    struct Case { const char* what; Key query; bool found; };
    const Case cases[] = {
        {"same", Key{}, true},
        {"lower symbol in blanks", With([](Key& k) { k.symbol = "  es\t"; }), true},
        {"upper account", With([](Key& k) { k.account = "ACC"; }), true},
        {"account with a blank", With([](Key& k) { k.account = "ACC "; }), false},
        {"exchange lower", With([](Key& k) { k.exchange = "ex"; }), true},
        {"exchange with a blank", With([](Key& k) { k.exchange = " EX"; }), false},
        {"currency lower", With([](Key& k) { k.currency = "usd"; }), true},
        {"other type", With([](Key& k) { k.type = 2; }), false},
        {"option flag", With([](Key& k) { k.option = true; }), false},
        {"call flag", With([](Key& k) { k.call = true; }), false},
        {"strike off by a little", With([](Key& k) { k.strike = 1e-12; }), false},
        {"other symbol", With([](Key& k) { k.symbol = "ESX"; }), false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Find(c.query), c.found ? es : nullptr) << c.what;
}

TEST_F(PositionTable, MissingPartsShareThePlaceholderKeys)
{
    // Empty account, exchange and currency are stored under placeholder texts, so asking with the
    // placeholders or with empty parts finds the same record; the lower-case exchange placeholder
    // still matches because exchange ignores case.
    auto* p = Add(With([](Key& k) { k.account = ""; k.exchange = ""; k.currency = ""; }));
    EXPECT_EQ(Find(With([](Key& k) { k.account = "_NOACCOUNT_"; k.exchange = "_noexchange_"; k.currency = "_NOCURRENCY_"; })), p);
    EXPECT_EQ(Find(With([](Key& k) { k.account = ""; k.exchange = ""; k.currency = ""; })), p);
    // Currency left at USD no longer equals the empty currency's placeholder, so nothing is found.
    EXPECT_EQ(Find(With([](Key& k) { k.account = ""; k.exchange = ""; })), nullptr);
}

TEST_F(PositionTable, BlankSymbolIsCountedButNeverFound)
{
    // A blank or all-space symbol trims to nothing: the record is kept in the list but never
    // entered for lookup.
    Add(With([](Key& k) { k.symbol = ""; }));
    Add(With([](Key& k) { k.symbol = "   "; }));
    EXPECT_EQ(db.Count(), 2);
    EXPECT_NE(db.ItemAt(0), nullptr);
    EXPECT_NE(db.ItemAt(1), nullptr);
    EXPECT_EQ(Find(With([](Key& k) { k.symbol = ""; })), nullptr);
    EXPECT_EQ(Find(With([](Key& k) { k.symbol = "  "; })), nullptr);
}

TEST_F(PositionTable, StoredExpiryIsAPrefixOfTheAskedOne)
{
    // The stored expiry is trimmed and upper-cased on Add, then must be a prefix of the asked
    // expiry compared without case. Empty matches anything, "Z" matches "Z4" and "z24", and "Z4"
    // matches "z4" and "Z4X" but not "Z" or "Z5".
    auto* any = Add(With([](Key& k) { k.symbol = "A"; k.expiry = ""; }));
    auto* z = Add(With([](Key& k) { k.symbol = "B"; k.expiry = " z "; })); // stored trimmed, upper
    auto* z4 = Add(With([](Key& k) { k.symbol = "C"; k.expiry = "Z4"; }));
    struct Case { const char* symbol; const char* expiry; TCVOrderServerPosition* answer; };
    const Case cases[] = {
        {"A", "", any},  {"A", "H5", any},  {"B", "Z4", z},     {"B", "z24", z},   {"B", "", nullptr},
        {"B", " Z", nullptr}, // the asked expiry is not trimmed
        {"C", "z4", z4}, {"C", "Z4X", z4},  {"C", "Z", nullptr}, {"C", "Z5", nullptr},
    };
    for (const auto& c : cases) {
        Key k;
        k.symbol = c.symbol;
        k.expiry = c.expiry;
        EXPECT_EQ(Find(k), c.answer) << c.symbol << "/" << c.expiry;
    }
}

TEST_F(PositionTable, ExpiryPrefixInBothOrdersOfAdding)
{
    // Specific expiry first: it answers its own expiry, the empty one answers the rest.
    auto* z4 = Add(With([](Key& k) { k.expiry = "Z4"; }));
    // Z4 was entered first, so asking for Z4 finds it ahead of the empty-expiry record that would
    // also match.
    auto* all = Add(Key{});
    EXPECT_EQ(Find(With([](Key& k) { k.expiry = "Z4"; })), z4);
    EXPECT_EQ(Find(With([](Key& k) { k.expiry = "Z5"; })), all);

    // Empty expiry first on another symbol: it answers everything, and the later Z4 record
    // is not entered at all (its own key already matches the first entry).
    auto* first = Add(With([](Key& k) { k.symbol = "NQ"; }));
    // This record's own key already finds the first NQ entry, so it is appended without an entry
    // while Count still rises to 4.
    Add(With([](Key& k) { k.symbol = "NQ"; k.expiry = "Z4"; }));
    EXPECT_EQ(Find(With([](Key& k) { k.symbol = "NQ"; k.expiry = "Z4"; })), first);
    EXPECT_EQ(db.Count(), 4);
}

TEST_F(PositionTable, DuplicateKeyIsAppendedWithoutAnEntry)
{
    auto* first = Add(Key{});
    // Trimming and case folding make this key equal to the first, so it is appended at position 1
    // but lookups keep answering the first.
    auto* second = Add(With([](Key& k) { k.symbol = " es"; k.account = "ACC"; }));
    EXPECT_EQ(db.Count(), 2);
    EXPECT_EQ(db.ItemAt(1), second);
    EXPECT_EQ(Find(Key{}), first);
    EXPECT_EQ(db.ItemAt(-1), nullptr);
    EXPECT_EQ(db.ItemAt(2), nullptr);
}

TEST_F(PositionTable, OptionsAreKeyedByFlagsAndStrike)
{
    // Same symbol and type; call versus put and strike 100 versus 105 make three distinct keys.
    auto* call100 = Add(With([](Key& k) { k.type = 4; k.option = true; k.call = true; k.strike = 100; }));
    auto* put100 = Add(With([](Key& k) { k.type = 4; k.option = true; k.strike = 100; }));
    auto* call105 = Add(With([](Key& k) { k.type = 4; k.option = true; k.call = true; k.strike = 105; }));
    EXPECT_EQ(db.Count(), 3);
    EXPECT_EQ(Find(With([](Key& k) { k.type = 4; k.option = true; k.call = true; k.strike = 100; })), call100);
    EXPECT_EQ(Find(With([](Key& k) { k.type = 4; k.option = true; k.strike = 100; })), put100);
    EXPECT_EQ(Find(With([](Key& k) { k.type = 4; k.option = true; k.call = true; k.strike = 105; })), call105);
}

TEST(PositionRecord, Defaults)
{
    // LastUpdate comes from the clock at construction; one second of slack allows for the time
    // read just before.
    const TDateTime before = dt::Now();
    TCVOrderServerPosition p;
    EXPECT_FALSE(p.HasBrokerPosition);
    EXPECT_EQ(p.PosSize, 0);
    EXPECT_EQ(p.PosCost, 0.0);
    EXPECT_GE(p.LastUpdate, before - 1.0 / 86400);
    EXPECT_TRUE(p.Symbol.empty() && p.Account.empty() && p.Expiry.empty());
}

} // namespace
