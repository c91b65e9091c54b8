#pragma once
// The order vocabulary (code sets and their display texts), the order record and the order
// table, the position key and the position table, and the quote record.
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/DateTime.h"
#include "support/FastLookupTableUnit.h"

// ---- Code sets -------------------------------------------------------------------------

using TOrderStatus = std::int32_t;
using TOrderType = std::int32_t;
using TOrderModifier = std::int32_t;
using TOrderTimeFrame = std::int32_t;
using TSymType = std::int32_t;

namespace OrderStatus {
constexpr TOrderStatus Open = 0;
constexpr TOrderStatus Filled = 1;
constexpr TOrderStatus PartFilled = 2;
constexpr TOrderStatus Cancelled = 3;
constexpr TOrderStatus Rejected = 4;
constexpr TOrderStatus NotConnected = 5;
constexpr TOrderStatus Error = 6;
constexpr TOrderStatus Rejected7 = 7;
constexpr TOrderStatus BrokerRejected = 8;
constexpr TOrderStatus Sent = 9;
constexpr TOrderStatus CancelSent = 10;
} // namespace OrderStatus

namespace OrderType {
constexpr TOrderType UnknownAction = -1;
constexpr TOrderType Buy = 0;
constexpr TOrderType Sell = 1;
constexpr TOrderType ProgBuy = 2;
constexpr TOrderType ProgSell = 3;
constexpr TOrderType ManualBuy = 4;
constexpr TOrderType ManualSell = 5;
} // namespace OrderType

namespace OrderModifier {
constexpr TOrderModifier None = -1;
constexpr TOrderModifier Market = 0;
constexpr TOrderModifier Limit = 1;
constexpr TOrderModifier Stop = 2;
constexpr TOrderModifier StopLimit = 3;
} // namespace OrderModifier

namespace OrderTimeFrame {
constexpr TOrderTimeFrame NotApplicable = -1;
constexpr TOrderTimeFrame Day = 0;
constexpr TOrderTimeFrame GTC = 1;
} // namespace OrderTimeFrame

namespace SymType {
constexpr TSymType Other = 0;
constexpr TSymType Future = 1;
constexpr TSymType Stock = 2;
constexpr TSymType FutureOpt = 3;
constexpr TSymType StockOpt = 4;
constexpr TSymType Cash = 5;
constexpr TSymType Bond = 6;
constexpr TSymType Forex = 7;
constexpr TSymType Index = 8;
} // namespace SymType

// Display texts. Codes arrive from the host and the broker, so a code outside a name table
// gets a fallback text instead of an index past the table.
std::string OrderStatusText(TOrderStatus status);        // "Open" ... "Cancel Sent"; else "Unknown (<code>)"
std::string OrderTimeFrameText(TOrderTimeFrame frame);   // "N/A", "Day", "GTC"; else "Unknown (<code>)"
const char* OrderTypeText(TOrderType type);              // "Unknown Action", "Buy" ... "Manual Sell"; else "Unknown"
const char* OrderModifierSuffix(TOrderModifier modifier); // " ???", " Mkt", " Lmt", " Stp"; else ""

// Number and time formats of the display.
// General format: at most 15 significant digits, no trailing zeros ("12.5", "3", "1E-6").
std::string FormatGeneral(double value);
// "0.0000": at least one digit before the point, exactly four after it, rounded.
std::string FormatFixed4(double value);
// "m/d hh:nn:ss".
std::string FormatShortDateTime(TDateTime value);

// ---- Order record ----------------------------------------------------------------------

inline constexpr std::int32_t NoHeartBeatCaller = -1;

class TCVOrderServerItem {
public:
    TCVOrderServerItem(); // ReceivedTime := local now

    std::string Symbol;
    std::string SymExp;
    TSymType SymType = 0;
    std::string SymExch;
    bool IsOption = false;
    bool IsCall = false;
    double Strike = 0.0;
    TOrderType OrderType = 0;
    TOrderTimeFrame OrderTimeFrame = 0;
    TOrderModifier OrderModifier = 0;
    std::int32_t OrderSize = 0;
    double OrderPrice = 0.0;
    std::int32_t OrderRefId = -1;
    std::string Account;
    std::string ProxyOrderId;
    std::string BrokerOrderId;
    TOrderStatus Status = OrderStatus::Open;
    std::int32_t FillSize = 0;
    double FillPrice = 0.0;
    TDateTime ReceivedTime = 0.0;
    TDateTime UpdateTime = 0.0; // 0: never updated
    // The last heartbeat caller told of this order; no caller at first (caller ids of 0 and more
    // are real callers, and a negative caller is told of everything anyway).
    std::int32_t HeartBeatCallerId = NoHeartBeatCaller;

    // A limit or stop order: the only ones whose OrderPrice is shown.
    bool CarriesPrice() const;
    // Side and price type, e.g. "Buy Lmt".
    std::string ActionText() const;
    // Instrument with expiry, type and exchange, e.g. "AB Z4 (Future, EX)".
    std::string SymbolText() const;
    // BrokerOrderId as a decimal integer; 0 when empty or not a valid 32-bit integer.
    std::int32_t BrokerIdAsInteger() const;
};

// ---- Order table -----------------------------------------------------------------------

struct TOrderLookupEntry {
    std::int32_t Id;        // host order id
    std::int32_t ListIndex; // position in the table
};

// Append-only: a position names the same order for the table's life. Every operation holds
// the table's own (re-entrant) lock. Pointers handed out stay valid until the table is gone.
class TCVOrderServerDB {
public:
    static constexpr int kHostBuckets = 1000;
    static constexpr int kTextBuckets = 1000;

    TCVOrderServerDB();
    ~TCVOrderServerDB();
    TCVOrderServerDB(const TCVOrderServerDB&) = delete;
    TCVOrderServerDB& operator=(const TCVOrderServerDB&) = delete;

    // Appends the order (the table owns it) and returns its position; enters its host id
    // unless that id already names an earlier order.
    int Add(std::unique_ptr<TCVOrderServerItem> order);
    int Count() const;
    // nullptr outside 0..Count-1.
    TCVOrderServerItem* ItemAt(int index) const;
    // The first order added with that host id; false (order untouched) when there is none.
    bool FindByHostId(std::int32_t hostId, TCVOrderServerItem*& order) const;
    // Enter the ProxyOrderId / BrokerOrderId text of the order found by host id (first entry wins;
    // nothing for an unknown host id or an empty text).
    void IndexProxyId(std::int32_t hostId);
    void IndexBrokerId(std::int32_t hostId);
    bool FindByProxyId(std::string_view id, TCVOrderServerItem*& order) const;
    bool FindByBrokerId(std::string_view id, TCVOrderServerItem*& order) const;
    // The same by position, for callers that hold a particular record (several orders may share a
    // host id): index the texts of the order at that position; its position by proxy id, or -1.
    void IndexProxyIdAt(int position);
    void IndexBrokerIdAt(int position);
    int PositionByProxyId(std::string_view id) const;
    int PositionByBrokerId(std::string_view id) const;

    // The host-id bucket of any 32-bit id, negative ids included (floor modulo).
    static int HostBucket(std::int32_t hostId);

private:
    // Index of hostId in the bucket, or -(insertion place) - 1.
    struct HostBucketList {
        std::vector<TOrderLookupEntry> Entries; // sorted by Id, each Id once
        // Copies of the first and last Id, so a search touches the entries only once.
        std::int32_t FirstId = 0;
        std::int32_t LastId = 0;
    };
    static std::ptrdiff_t SearchBucket(const HostBucketList& bucket, std::int32_t hostId);
    void AddHostEntry(std::int32_t hostId, std::int32_t position);
    // The position of the host id, or -1.
    std::int32_t LookupHostEntry(std::int32_t hostId) const;
    void Clear();

    mutable std::recursive_mutex lock_;
    std::vector<std::unique_ptr<TCVOrderServerItem>> items_;
    std::vector<HostBucketList> buckets_;
    TkvFastLookupTable proxyIds_;
    TkvFastLookupTable brokerIds_;
};

// ---- Position key and position table ---------------------------------------------------

class TCVOrderServerSymbol {
public:
    std::string Account;
    std::string Symbol;
    std::string Expiry;
    std::string Exchange;
    std::string Currency;
    TSymType SymType = 0;
    bool IsOption = false;
    bool IsCall = false;
    double Strike = 0.0;
};

class TCVOrderServerPosition : public TCVOrderServerSymbol {
public:
    TCVOrderServerPosition(); // LastUpdate := local now

    bool HasBrokerPosition = false;
    std::int32_t PosSize = 0;
    double PosCost = 0.0;
    TDateTime LastUpdate = 0.0;
};

struct TPositionLookupEntry {
    std::string Expiry; // trimmed, upper case
    TSymType SymType = 0;
    bool IsOption = false;
    bool IsCall = false;
    double Strike = 0.0;
    std::int32_t ListIndex = 0;
};

// The key parts as stored in the key tree.
std::string PositionSymbolKey(std::string_view symbol);     // trimmed, upper case
std::string PositionAccountKey(std::string_view account);   // upper case; "_NOACCOUNT_" when empty
std::string PositionExchangeKey(std::string_view exchange); // upper case; "_NOEXCHANGE_" when empty
std::string PositionCurrencyKey(std::string_view currency); // upper case; "_NOCURRENCY_" when empty

// Append-only position table found by symbol, account, exchange, currency (four sorted
// levels), then expiry prefix, type, option flags and strike. Every operation holds the
// table's own (re-entrant) lock.
class TCVOrderServerSymbolDB {
public:
    TCVOrderServerSymbolDB();
    ~TCVOrderServerSymbolDB();
    TCVOrderServerSymbolDB(const TCVOrderServerSymbolDB&) = delete;
    TCVOrderServerSymbolDB& operator=(const TCVOrderServerSymbolDB&) = delete;

    // Appends the record (the table owns it) and enters its key unless the symbol key is empty
    // or an earlier record already answers the same key.
    void Add(std::unique_ptr<TCVOrderServerPosition> position);
    int Count() const;
    TCVOrderServerPosition* ItemAt(int index) const;
    bool Find(std::string_view account, std::string_view symbol, std::string_view expiry,
              std::string_view exchange, std::string_view currency, TSymType symType, bool isOption,
              bool isCall, double strike, TCVOrderServerPosition*& position) const;

private:
    struct KeyLess {
        using is_transparent = void;
        bool operator()(std::string_view a, std::string_view b) const
        {
            return TkvFastLookupTable::CompareKeys(a, b) < 0;
        }
    };
    using LeafList = std::vector<TPositionLookupEntry>;
    using CurrencyLevel = std::map<std::string, LeafList, KeyLess>;
    using ExchangeLevel = std::map<std::string, CurrencyLevel, KeyLess>;
    using AccountLevel = std::map<std::string, ExchangeLevel, KeyLess>;
    using SymbolLevel = std::map<std::string, AccountLevel, KeyLess>;

    static int MatchLeaf(const LeafList& leaf, std::string_view expiry, TSymType symType, bool isOption,
                         bool isCall, double strike);
    void AddKey(const TCVOrderServerPosition& p, std::int32_t position);
    int FindIndex(std::string_view account, std::string_view symbol, std::string_view expiry,
                  std::string_view exchange, std::string_view currency, TSymType symType, bool isOption,
                  bool isCall, double strike) const;

    mutable std::recursive_mutex lock_;
    std::vector<std::unique_ptr<TCVOrderServerPosition>> items_;
    SymbolLevel keys_;
};

class TCVOrderServerPositionDB : public TCVOrderServerSymbolDB {
};

// ---- Quote record ----------------------------------------------------------------------

// The parts of a quote a record for the host carries: the full quote, or the groups of a tick.
enum TQuoteParts : std::uint8_t { QuoteFull = 1, QuoteTrade = 2, QuoteBid = 4, QuoteAsk = 8 };

class TCVOrderServerRealTime {
public:
    std::string Symbol;            // upper case
    std::int32_t Subscriptions = 0; // bit 1: quotes, bit 2: depth
    bool SpecPending = true;
    std::int32_t SpecFieldId = 0;
    std::string Name;
    TDateTime UpdateTime = 0.0; // UTC
    double HighPrice = 0.0;
    double LowPrice = 0.0;
    double OpenPrice = 0.0;
    std::int32_t TotalVol = 0;
    double Settlement = 0.0;
    double ContractSize = 1.0;
    bool HasLastDateTime = false;
    TDateTime LastDateTime = 0.0;
    double LastPrice = 0.0;
    std::int32_t LastSize = 0;
    bool HasBidPrice = false;
    double BidPrice = 0.0;
    std::int32_t BidSize = 0;
    bool HasAskPrice = false;
    double AskPrice = 0.0;
    std::int32_t AskSize = 0;
    bool HasTickSize = false;
    double TickSize = 0.01;
    // What waits for room in the feed for the host: the contract specification, and which parts of
    // the quote changed since the host's last record of it (bits of TQuoteParts). It goes out as
    // the record then stands, so a symbol waits once however many updates it gets meanwhile.
    bool SpecWaiting = false;
    std::uint8_t QuoteWaiting = 0;
    // The total volume in the host's last record that carried one; none before the first. A
    // record of merged updates carries the volume traded since then as its last trade size.
    std::optional<std::int32_t> SentTotalVol;
};
