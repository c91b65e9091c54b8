#pragma once
// The field ids of the records sent to the host (quotes, contract specifications, depth, history).
#include <cstdint>

namespace fieldid {

inline constexpr std::int32_t Time = 0;
inline constexpr std::int32_t Open = 1;
inline constexpr std::int32_t High = 2;
inline constexpr std::int32_t Low = 3;
inline constexpr std::int32_t Last = 4;
inline constexpr std::int32_t Settlement = 5;
inline constexpr std::int32_t TotalVolume = 6;
inline constexpr std::int32_t OpenInterest = 8;
inline constexpr std::int32_t Bid = 11;
inline constexpr std::int32_t Ask = 12;
inline constexpr std::int32_t BidSize = 13;
inline constexpr std::int32_t AskSize = 14;
inline constexpr std::int32_t LastTradePrice = 15;
inline constexpr std::int32_t LastTradeSize = 16;
inline constexpr std::int32_t Marker = 17;
inline constexpr std::int32_t Description = 19;
inline constexpr std::int32_t SpecOne = 20;
inline constexpr std::int32_t TickType = 28;
inline constexpr std::int32_t ContractSize = 40;
inline constexpr std::int32_t DepthLevel = 41;
inline constexpr std::int32_t DepthZero = 42;
inline constexpr std::int32_t TickSize = 43;

} // namespace fieldid

// The symbol of the record that marks the start of a stream.
inline constexpr const char* StreamMarkerSymbol = "##ZAD##";
