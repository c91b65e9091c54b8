/*
 * Gives order codes, numbers and times their display text, and keeps the order and position
 * tables. Orders and positions are appended to owning vectors and leave them only through Clear,
 * so every index stores a vector position that stays valid. Add indexes an order only by host id,
 * in sorted buckets searched by interpolation and then bisection; proxy and broker ids enter their
 * indexes only when an Index call is made after the id text is set. A position is found through
 * nested maps keyed by symbol, account, exchange and currency, ending in a short list matched by
 * expiry prefix and contract fields. Each table's public methods take that table's lock_.
 */
#include "core/CVOrderServerDBUnit.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>

// ---- Code sets -------------------------------------------------------------------------

namespace {

// Indexed directly by status code 0 through 10; codes 4, 7 and 8 all read "Rejected".
const char* const kStatusNames[] = {"Open",          "Filled", "P. Filled", "Cancelled", "Rejected",   "Not Connected",
                                    "Error",         "Rejected", "Rejected", "Sent",     "Cancel Sent"};
// Indexed by frame + 1, so -1 reads "N/A", 0 reads "Day" and 1 reads "GTC".
const char* const kTimeFrameNames[] = {"N/A", "Day", "GTC"};
// Indexed by type + 1, so -1 reads "Unknown Action" and 5 reads "Manual Sell".
const char* const kActionNames[] = {"Unknown Action", "Buy",        "Sell",       "Prog Buy",
                                    "Prog Sell",      "Manual Buy", "Manual Sell"};

// For example, code 12 gives "Unknown (12)".
std::string UnknownCode(std::int32_t code)
{
    return "Unknown (" + std::to_string(code) + ")";
}

} // namespace

std::string OrderStatusText(TOrderStatus status)
{
    // The range check keeps the array index in bounds; status 11 gives "Unknown (11)".
    if (status < 0 || status > 10)
        return UnknownCode(status);
    return kStatusNames[status];
}

std::string OrderTimeFrameText(TOrderTimeFrame frame)
{
    // Only -1, 0 and 1 have names; anything else gives the numbered unknown text.
    if (frame < -1 || frame > 1)
        return UnknownCode(frame);
    return kTimeFrameNames[frame + 1];
}

const char* OrderTypeText(TOrderType type)
{
    if (type < -1 || type > 5)
        return "Unknown";
    return kActionNames[type + 1];
}

// Any other modifier adds nothing, so the action text stays bare.
const char* OrderModifierSuffix(TOrderModifier modifier)
{
    switch (modifier) {
    case -1: return " ???";
    case 0: return " Mkt";
    case 1: return " Lmt";
    case 2: return " Stp";
    default: return "";
    }
}

// ---- Formats ---------------------------------------------------------------------------

std::string FormatGeneral(double value)
{
    if (std::isnan(value))
        return "NAN";
    if (std::isinf(value))
        return value < 0 ? "-INF" : "INF";
    // Without this, zero would fall into the small-magnitude branch below and come out as "0E0".
    if (value == 0.0)
        return "0";
    // 15 significant digits, rounded once; the exponent comes out after rounding.
    char buf[64];
    // For example, 1234.5 prints as "1.23450000000000e+03", which gives exponent 3 and digits
    // "12345" once the zeros are trimmed.
    std::snprintf(buf, sizeof buf, "%.14e", value);
    std::string s(buf);
    const std::size_t ePos = s.find('e');
    // atoi reads the exponent's sign along with its digits, so "e-03" gives -3.
    const int exponent = std::atoi(s.c_str() + ePos + 1);
    std::string sign;
    std::string mantissa = s.substr(0, ePos);
    // The sign is split off so that the digit string holds digits only.
    if (mantissa[0] == '-') {
        sign = "-";
        mantissa.erase(0, 1);
    }
    std::string digits;
    for (char c : mantissa)
        if (c != '.')
            digits += c;
    // Trailing zeros are dropped, but one digit always remains.
    while (digits.size() > 1 && digits.back() == '0')
        digits.pop_back();

    // Scientific form is used from 16 integer digits up and below 0.00001 in magnitude; 1e20 gives
    // "1E20" and 0.000001 gives "1E-6".
    if (exponent >= 15 || std::fabs(value) < 0.00001) {
        std::string out = sign + digits.substr(0, 1);
        if (digits.size() > 1)
            out += "." + digits.substr(1);
        return out + "E" + std::to_string(exponent);
    }
    // 0.001 has exponent -3, so it becomes "0." followed by two zeros and then "1".
    if (exponent < 0)
        return sign + "0." + std::string(static_cast<std::size_t>(-exponent - 1), '0') + digits;
    const std::size_t intDigits = static_cast<std::size_t>(exponent) + 1;
    // 100 leaves the single digit "1" against three integer digits, so two zeros are padded on:
    // "100".
    if (digits.size() <= intDigits)
        return sign + digits + std::string(intDigits - digits.size(), '0');
    // 1234.5 gives intDigits 4 and splits into "1234" and "5".
    return sign + digits.substr(0, intDigits) + "." + digits.substr(intDigits);
}

std::string FormatFixed4(double value)
{
    // The buffer is large enough for "%.4f" of the largest doubles, which print more than 300
    // integer digits.
    char buf[400];
    std::snprintf(buf, sizeof buf, "%.4f", value);
    std::string s(buf);
    // A small negative value such as -0.00001 rounds to "-0.0000"; it is shown as plain zero.
    if (s == "-0.0000")
        s = "0.0000";
    return s;
}

std::string FormatShortDateTime(TDateTime value)
{
    // Non-finite values and magnitudes above 3.0e6 give empty text and are never decoded.
    if (!std::isfinite(value) || std::fabs(value) > 3.0e6)
        return "";
    const dt::DateParts d = dt::DecodeDate(value);
    const dt::TimeParts t = dt::DecodeTime(value);
    char buf[64];
    // The year is left out, e.g. "3/7 09:05:02".
    std::snprintf(buf, sizeof buf, "%d/%d %02d:%02d:%02d", d.month, d.day, t.hour, t.minute, t.second);
    return buf;
}

// ---- Order record ----------------------------------------------------------------------

TCVOrderServerItem::TCVOrderServerItem()
    : ReceivedTime(dt::Now())
{
}

// Only limit and stop orders carry a price; market orders and unknown modifiers do not.
bool TCVOrderServerItem::CarriesPrice() const
{
    return OrderModifier == OrderModifier::Limit || OrderModifier == OrderModifier::Stop;
}

std::string TCVOrderServerItem::ActionText() const
{
    // Out-of-range types get "Unknown" with no modifier suffix; type 1 with modifier 1 gives "Buy
    // Lmt".
    if (OrderType < -1 || OrderType > 5)
        return "Unknown";
    return std::string(OrderTypeText(OrderType)) + OrderModifierSuffix(OrderModifier);
}

// For example, symbol "ABC" with expiry "X", a future, and exchange "Y" gives "ABC X (Future, Y)".
std::string TCVOrderServerItem::SymbolText() const
{
    std::string text = Symbol;
    if (!SymExp.empty())
        text += " " + SymExp;
    switch (SymType) {
    case SymType::Other: text += " (Other"; break;
    case SymType::Future: text += " (Future"; break;
    case SymType::Stock: text += " (Stock"; break;
    case SymType::Forex: text += " (Forex"; break;
    default:
        // Options are described only when SymType is none of the four named types; a call with
        // strike 105.5 reads " (Call 105.5".
        if (IsOption)
            text += (IsCall ? " (Call " : " (Put ") + FormatGeneral(Strike);
        else
            text += " (Unknown";
        break;
    }
    if (!SymExch.empty())
        text += ", " + SymExch + ")";
    else
        text += ")";
    return text;
}

// Returns 0 for empty text, a non-number, trailing characters or overflow, so "12a" gives 0 while
// "+12" gives 12 and "-5" gives -5.
std::int32_t TCVOrderServerItem::BrokerIdAsInteger() const
{
    std::int32_t value = 0;
    const char* first = BrokerOrderId.data();
    const char* last = first + BrokerOrderId.size();
    // from_chars rejects a leading '+', so it is skipped here first.
    if (first != last && *first == '+')
        ++first;
    const auto [ptr, ec] = std::from_chars(first, last, value);
    if (first == last || ec != std::errc() || ptr != last)
        return 0;
    return value;
}

// ---- Order table -----------------------------------------------------------------------

TCVOrderServerDB::TCVOrderServerDB()
    : buckets_(kHostBuckets)
    , proxyIds_(kTextBuckets)
    , brokerIds_(kTextBuckets)
{
}

TCVOrderServerDB::~TCVOrderServerDB()
{
    // Clear releases every order, so pointers handed out earlier no longer point at live records.
    Clear();
}

void TCVOrderServerDB::Clear()
{
    // The buckets, both text indexes and the records are reset together, so no index is left
    // holding a position beyond the emptied vector.
    std::lock_guard guard(lock_);
    for (auto& bucket : buckets_)
        bucket = HostBucketList();
    proxyIds_.Clear();
    brokerIds_.Clear();
    items_.clear();
}

int TCVOrderServerDB::HostBucket(std::int32_t hostId)
{
    // Floor modulo: negative ids get a bucket in range too.
    int b = hostId % kHostBuckets;
    // C++ % keeps the sign of the dividend, so a negative id leaves a negative remainder; adding
    // kHostBuckets brings it back into range.
    return b < 0 ? b + kHostBuckets : b;
}

// Returns the entry's index on a hit; on a miss it returns -(insertion point) - 1, which callers
// decode as -at - 1. An empty bucket gives -1, which means insert at 0.
std::ptrdiff_t TCVOrderServerDB::SearchBucket(const HostBucketList& list, std::int32_t hostId)
{
    const std::vector<TOrderLookupEntry>& bucket = list.Entries;
    std::ptrdiff_t low = 0;
    std::ptrdiff_t high = static_cast<std::ptrdiff_t>(bucket.size()) - 1;
    if (high < 0)
        return -1;
    // FirstId and LastId mirror the front and back entries; AddHostEntry refreshes them after
    // every insert.
    const std::int32_t firstId = list.FirstId;
    const std::int32_t lastId = list.LastId;
    // Ids that rise by one land at the end of their bucket.
    if (lastId < hostId)
        return -(high + 1) - 1;
    if (firstId > hostId)
        return -1;
    // Host ids are usually spread evenly, so one interpolated probe mostly lands on the id;
    // otherwise it narrows the range the bisection has to cover.
    if (high > 8 && lastId > firstId) {
        // In doubles: a 64-bit integer division would cost more than the probe it aims.
        const double span = static_cast<double>(lastId) - firstId;
        const double offset = static_cast<double>(hostId) - firstId;
        // With FirstId 100, LastId 200, high 20 and hostId 150, the guess is 50 / 100 * 20 = 10.
        std::ptrdiff_t guess = static_cast<std::ptrdiff_t>(offset / span * static_cast<double>(high));
        // The clamp keeps rounding from pushing the guess outside the entries.
        guess = guess < 0 ? 0 : (guess > high ? high : guess);
        const std::int32_t id = bucket[static_cast<std::size_t>(guess)].Id;
        if (id == hostId)
            return guess;
        // Widen a window beside the guess by doubling steps until it brackets the id.
        std::ptrdiff_t step = 1;
        if (id < hostId) {
            // Every entry before low stays below hostId; each jump skips entries already shown to
            // be smaller.
            low = guess + 1;
            while (low + step <= high && bucket[static_cast<std::size_t>(low + step)].Id < hostId) {
                low += step + 1;
                step *= 2;
            }
            if (low + step < high)
                high = low + step;
        } else {
            high = guess - 1;
            while (high - step >= low && bucket[static_cast<std::size_t>(high - step)].Id > hostId) {
                high -= step + 1;
                step *= 2;
            }
            if (high - step > low)
                low = high - step;
        }
    }
    // Plain bisection within the narrowed range; on a miss, low ends at the insertion point.
    while (low <= high) {
        const std::ptrdiff_t middle = low + (high - low) / 2;
        const std::int32_t id = bucket[static_cast<std::size_t>(middle)].Id;
        if (id == hostId)
            return middle;
        if (id < hostId)
            low = middle + 1;
        else
            high = middle - 1;
    }
    return -low - 1;
}

void TCVOrderServerDB::AddHostEntry(std::int32_t hostId, std::int32_t position)
{
    auto& bucket = buckets_[static_cast<std::size_t>(HostBucket(hostId))];
    const std::ptrdiff_t at = SearchBucket(bucket, hostId);
    // A duplicate host id still leaves its order in items_, but FindByHostId cannot reach it.
    if (at >= 0)
        return; // the first order added under a host id keeps the entry
    // Inserting at the decoded point keeps the bucket sorted ascending, which SearchBucket relies
    // on.
    bucket.Entries.insert(bucket.Entries.begin() + (-at - 1), TOrderLookupEntry{hostId, position});
    bucket.FirstId = bucket.Entries.front().Id;
    bucket.LastId = bucket.Entries.back().Id;
}

std::int32_t TCVOrderServerDB::LookupHostEntry(std::int32_t hostId) const
{
    const auto& bucket = buckets_[static_cast<std::size_t>(HostBucket(hostId))];
    const std::ptrdiff_t at = SearchBucket(bucket, hostId);
    // Gives -1 when the id is not in the table.
    return at >= 0 ? bucket.Entries[static_cast<std::size_t>(at)].ListIndex : -1;
}

int TCVOrderServerDB::Add(std::unique_ptr<TCVOrderServerItem> order)
{
    std::lock_guard guard(lock_);
    const std::int32_t hostId = order->OrderRefId;
    // The order's position is the vector size before the push; Add returns it so that the caller
    // can use IndexProxyIdAt or IndexBrokerIdAt later.
    const auto position = static_cast<std::int32_t>(items_.size());
    items_.push_back(std::move(order));
    AddHostEntry(hostId, position);
    return position;
}

int TCVOrderServerDB::Count() const
{
    std::lock_guard guard(lock_);
    return static_cast<int>(items_.size());
}

TCVOrderServerItem* TCVOrderServerDB::ItemAt(int index) const
{
    std::lock_guard guard(lock_);
    // An out-of-range index gives nullptr rather than throwing.
    if (index < 0 || static_cast<std::size_t>(index) >= items_.size())
        return nullptr;
    return items_[static_cast<std::size_t>(index)].get();
}

bool TCVOrderServerDB::FindByHostId(std::int32_t hostId, TCVOrderServerItem*& order) const
{
    std::lock_guard guard(lock_);
    const std::int32_t position = LookupHostEntry(hostId);
    // When the id is not found, order is left untouched.
    if (position < 0)
        return false;
    order = items_[static_cast<std::size_t>(position)].get();
    return true;
}

void TCVOrderServerDB::IndexProxyId(std::int32_t hostId)
{
    std::lock_guard guard(lock_);
    const std::int32_t position = LookupHostEntry(hostId);
    if (position < 0)
        return;
    // Indexes whatever ProxyOrderId holds now, so the field must be set before this call; empty
    // text is never indexed.
    const std::string& text = items_[static_cast<std::size_t>(position)]->ProxyOrderId;
    if (!text.empty())
        proxyIds_.Add(text, position);
}

void TCVOrderServerDB::IndexBrokerId(std::int32_t hostId)
{
    std::lock_guard guard(lock_);
    const std::int32_t position = LookupHostEntry(hostId);
    if (position < 0)
        return;
    // As with proxy ids, the broker id must already be stored; empty text is skipped.
    const std::string& text = items_[static_cast<std::size_t>(position)]->BrokerOrderId;
    if (!text.empty())
        brokerIds_.Add(text, position);
}

void TCVOrderServerDB::IndexProxyIdAt(int position)
{
    std::lock_guard guard(lock_);
    // A bad position is ignored without a message.
    if (position < 0 || position >= static_cast<int>(items_.size()))
        return;
    const std::string& text = items_[static_cast<std::size_t>(position)]->ProxyOrderId;
    if (!text.empty())
        proxyIds_.Add(text, position);
}

void TCVOrderServerDB::IndexBrokerIdAt(int position)
{
    std::lock_guard guard(lock_);
    if (position < 0 || position >= static_cast<int>(items_.size()))
        return;
    const std::string& text = items_[static_cast<std::size_t>(position)]->BrokerOrderId;
    if (!text.empty())
        brokerIds_.Add(text, position);
}

int TCVOrderServerDB::PositionByProxyId(std::string_view id) const
{
    std::lock_guard guard(lock_);
    std::int32_t position = -1;
    // Gives -1 for an unknown id.
    return proxyIds_.Lookup(id, position) ? position : -1;
}

int TCVOrderServerDB::PositionByBrokerId(std::string_view id) const
{
    std::lock_guard guard(lock_);
    std::int32_t position = -1;
    return brokerIds_.Lookup(id, position) ? position : -1;
}

bool TCVOrderServerDB::FindByProxyId(std::string_view id, TCVOrderServerItem*& order) const
{
    std::lock_guard guard(lock_);
    std::int32_t position = -1;
    if (!proxyIds_.Lookup(id, position))
        return false;
    // The stored position indexes items_, which only Clear shrinks.
    order = items_[static_cast<std::size_t>(position)].get();
    return true;
}

bool TCVOrderServerDB::FindByBrokerId(std::string_view id, TCVOrderServerItem*& order) const
{
    std::lock_guard guard(lock_);
    std::int32_t position = -1;
    if (!brokerIds_.Lookup(id, position))
        return false;
    order = items_[static_cast<std::size_t>(position)].get();
    return true;
}

// ---- Position key and position table ---------------------------------------------------

namespace {

std::string UpperAscii(std::string_view text)
{
    // Only ASCII a to z are changed; other bytes, including UTF-8 sequences, pass through
    // unchanged.
    std::string out(text);
    for (char& c : out)
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 32);
    return out;
}

// Blanks and control characters at either end go, as a text trim does.
std::string_view Trim(std::string_view text)
{
    std::size_t b = 0, e = text.size();
    // Every byte at or below the space character is trimmed, which takes in tabs and line breaks;
    // bytes above 0x7F are kept.
    while (b < e && static_cast<unsigned char>(text[b]) <= ' ')
        ++b;
    while (e > b && static_cast<unsigned char>(text[e - 1]) <= ' ')
        --e;
    return text.substr(b, e - b);
}

std::string KeyOrPlaceholder(std::string_view text, const char* placeholder)
{
    // Empty text gets a fixed placeholder key; other text is uppercased but not trimmed, so "acct
    // " and "ACCT" are different keys.
    return text.empty() ? std::string(placeholder) : UpperAscii(text);
}

} // namespace

// " es " becomes "ES"; a symbol made only of blanks gives an empty key, which AddKey and FindIndex
// both refuse.
std::string PositionSymbolKey(std::string_view symbol) { return UpperAscii(Trim(symbol)); }
std::string PositionAccountKey(std::string_view account) { return KeyOrPlaceholder(account, "_NOACCOUNT_"); }
std::string PositionExchangeKey(std::string_view exchange) { return KeyOrPlaceholder(exchange, "_NOEXCHANGE_"); }
std::string PositionCurrencyKey(std::string_view currency) { return KeyOrPlaceholder(currency, "_NOCURRENCY_"); }

TCVOrderServerPosition::TCVOrderServerPosition()
    : LastUpdate(dt::Now())
{
}

TCVOrderServerSymbolDB::TCVOrderServerSymbolDB() = default;
TCVOrderServerSymbolDB::~TCVOrderServerSymbolDB() = default;

int TCVOrderServerSymbolDB::MatchLeaf(const LeafList& leaf, std::string_view expiry, TSymType symType, bool isOption,
                                      bool isCall, double strike)
{
    // A stored expiry is a prefix the asked one must begin with (the asked one is not trimmed).
    const std::string asked = UpperAscii(expiry);
    for (const auto& entry : leaf) {
        // The stored expiry is a prefix of the asked one: a stored empty expiry matches any asked
        // expiry, and a stored "AB" matches an asked "ab1".
        if (entry.Expiry.size() > asked.size() || asked.compare(0, entry.Expiry.size(), entry.Expiry) != 0)
            continue;
        // The strike must be exactly equal, and the first matching entry in insertion order wins.
        if (entry.SymType == symType && entry.IsOption == isOption && entry.IsCall == isCall &&
            entry.Strike == strike)
            return entry.ListIndex;
    }
    return -1;
}

void TCVOrderServerSymbolDB::AddKey(const TCVOrderServerPosition& p, std::int32_t position)
{
    const std::string symbolKey = PositionSymbolKey(p.Symbol);
    // A record with a blank symbol is still kept in items_ by Add, but ItemAt is the only way to
    // reach it.
    if (symbolKey.empty())
        return;
    // operator[] creates any missing map levels along the path.
    LeafList& leaf = keys_[symbolKey][PositionAccountKey(p.Account)][PositionExchangeKey(p.Exchange)]
                          [PositionCurrencyKey(p.Currency)];
    if (MatchLeaf(leaf, p.Expiry, p.SymType, p.IsOption, p.IsCall, p.Strike) >= 0)
        return; // the first record added under a key keeps it
    // The stored expiry is trimmed and uppercased; the asked one is only uppercased.
    leaf.push_back(TPositionLookupEntry{UpperAscii(Trim(p.Expiry)), p.SymType, p.IsOption, p.IsCall, p.Strike,
                                        position});
}

int TCVOrderServerSymbolDB::FindIndex(std::string_view account, std::string_view symbol, std::string_view expiry,
                                      std::string_view exchange, std::string_view currency, TSymType symType,
                                      bool isOption, bool isCall, double strike) const
{
    const std::string symbolKey = PositionSymbolKey(symbol);
    if (symbolKey.empty())
        return -1;
    // find is used at every level, so a lookup never adds empty maps.
    const auto s = keys_.find(symbolKey);
    if (s == keys_.end())
        return -1;
    const auto a = s->second.find(PositionAccountKey(account));
    if (a == s->second.end())
        return -1;
    const auto x = a->second.find(PositionExchangeKey(exchange));
    if (x == a->second.end())
        return -1;
    const auto c = x->second.find(PositionCurrencyKey(currency));
    if (c == x->second.end())
        return -1;
    return MatchLeaf(c->second, expiry, symType, isOption, isCall, strike);
}

void TCVOrderServerSymbolDB::Add(std::unique_ptr<TCVOrderServerPosition> position)
{
    std::lock_guard guard(lock_);
    // The index is taken before the push, so it names the new record.
    const auto index = static_cast<std::int32_t>(items_.size());
    items_.push_back(std::move(position));
    AddKey(*items_.back(), index);
}

int TCVOrderServerSymbolDB::Count() const
{
    std::lock_guard guard(lock_);
    return static_cast<int>(items_.size());
}

TCVOrderServerPosition* TCVOrderServerSymbolDB::ItemAt(int index) const
{
    std::lock_guard guard(lock_);
    if (index < 0 || static_cast<std::size_t>(index) >= items_.size())
        return nullptr;
    return items_[static_cast<std::size_t>(index)].get();
}

bool TCVOrderServerSymbolDB::Find(std::string_view account, std::string_view symbol, std::string_view expiry,
                                  std::string_view exchange, std::string_view currency, TSymType symType,
                                  bool isOption, bool isCall, double strike, TCVOrderServerPosition*& position) const
{
    std::lock_guard guard(lock_);
    const int index = FindIndex(account, symbol, expiry, exchange, currency, symType, isOption, isCall, strike);
    // When nothing matches, position is left untouched.
    if (index < 0)
        return false;
    position = items_[static_cast<std::size_t>(index)].get();
    return true;
}
