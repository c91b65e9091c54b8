#pragma once
// The host callback object and its five news calls. The object is made by the program id
// "Corvalent.CVDataServerCallback" and called late-bound by method name; every call is guarded:
// a failure is dropped (the caller learns of it through the result, and the log names the first
// failure of each method on an object) and the object is kept.
#include <cstdint>
#include <string>

#include "platform/Variant.h"

inline constexpr const char* HostCallbackProgId = "Corvalent.CVDataServerCallback";

namespace hostnews {

// Whether the variant holds an object (neither empty nor a nil reference).
bool HoldsObject(const platform::Variant& callback);

// An HRESULT as eight hex digits, as the log writes it.
std::string HexCode(platform::HRESULT code);

// Each returns true when the host took the call; false when there is no object or the call failed.
// Found goes by value; the other arguments by reference, and what the host writes into them
// comes back.
bool OnOrderStatusUpdate(const platform::Variant& callback, std::int32_t RefId, bool Found, std::int32_t Status,
                         std::int32_t FillSize, double FillPrice);
bool OnAccountInfoUpdate(const platform::Variant& callback, platform::Variant& Info);
bool OnAccountListUpdate(const platform::Variant& callback, platform::Variant& List);
bool OnPositionInfoUpdate(const platform::Variant& callback, std::string& Symbol, std::string& SymExp,
                          std::int32_t& SymType, std::string& SymExch, std::int32_t& PosSize, double& PosCost,
                          std::string& Account);
bool OnHeartBeatUpdate(const platform::Variant& callback, std::int32_t& CallerID, platform::Variant& OrderRefIds,
                       platform::Variant& ExternalIds);

} // namespace hostnews
