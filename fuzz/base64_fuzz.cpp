// Base64 decoding of stored passwords: any text either decodes or raises the one format error,
// and what we encode decodes back to the same bytes.
#include <cstdlib>

#include "support/CipherUnit.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    try {
        const std::string bytes = DecodeBase64(text);
        if (bytes.size() > text.size())
            std::abort();
    } catch (const EBase64Error&) {
        if (text.size() % 4 == 0)
            std::abort(); // only a length that is not a multiple of 4 is refused
    }
    if (DecodeBase64(EncodeBase64(text)) != text)
        std::abort();
    return 0;
}
