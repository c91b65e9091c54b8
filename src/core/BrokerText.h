#pragma once
// Texts the broker alone puts into records that live as long as the program (a position, an order
// placed elsewhere): a real symbol or account is far shorter than kBrokerTextBytes, and cutting
// there keeps a broker's absurdly long texts from filling memory record by record.
#include <string>
#include <string_view>

#include "platform/Utf8Prefix.h"

inline constexpr std::size_t kBrokerTextBytes = 256;

// The text as such a record keeps it: at most kBrokerTextBytes, never ending inside a character.
inline std::string BrokerText(std::string_view text)
{
    return std::string(platform::Utf8Prefix(text, kBrokerTextBytes));
}
