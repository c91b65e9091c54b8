#pragma once
// Cutting UTF-8 text to a byte length without leaving half a character at the end.
#include <cstddef>
#include <string_view>

namespace platform {

// The longest start of text of at most maxBytes bytes that does not end inside a UTF-8 sequence.
// Bytes that are no valid UTF-8 (more than three continuation bytes in a row) are cut where they
// fall.
inline std::string_view Utf8Prefix(std::string_view text, std::size_t maxBytes)
{
    if (text.size() <= maxBytes)
        return text;
    auto continuation = [&](std::size_t i) { return (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80; };
    std::size_t k = maxBytes;
    while (k > 0 && maxBytes - k < 4 && continuation(k))
        --k;
    return text.substr(0, continuation(k) ? maxBytes : k);
}

} // namespace platform
