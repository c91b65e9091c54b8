#include "marketdata/SymbolKey.h"

#include <QChar>

namespace {

// Stands for a byte that starts no valid UTF-8 sequence: beyond every code point.
constexpr char32_t kRawByte = 0x110000;

// The code point of UTF-8 text at I, advancing I past it; a malformed sequence yields its first
// byte alone (as kRawByte + byte).
char32_t NextCodePoint(std::string_view S, std::size_t& I)
{
    const auto b0 = static_cast<unsigned char>(S[I]);
    int length;
    char32_t cp, least;
    if (b0 < 0x80) {
        ++I;
        return b0;
    } else if ((b0 & 0xE0) == 0xC0) {
        length = 2, cp = b0 & 0x1F, least = 0x80;
    } else if ((b0 & 0xF0) == 0xE0) {
        length = 3, cp = b0 & 0x0F, least = 0x800;
    } else if ((b0 & 0xF8) == 0xF0) {
        length = 4, cp = b0 & 0x07, least = 0x10000;
    } else {
        ++I;
        return kRawByte + b0;
    }
    if (S.size() - I < std::size_t(length)) {
        ++I;
        return kRawByte + b0;
    }
    for (int k = 1; k < length; ++k) {
        const auto b = static_cast<unsigned char>(S[I + std::size_t(k)]);
        if ((b & 0xC0) != 0x80) {
            ++I;
            return kRawByte + b0;
        }
        cp = (cp << 6) | (b & 0x3F);
    }
    if (cp < least || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
        ++I;
        return kRawByte + b0;
    }
    I += std::size_t(length);
    return cp;
}

// What a character counts as: its simple case folding, with a-z then written as A-Z (folding
// yields no A-Z, so this keeps characters apart that folding keeps apart).
char32_t CaseKey(char32_t Cp)
{
    if (Cp >= 0x80 && Cp < kRawByte)
        Cp = QChar::toCaseFolded(Cp);
    return Cp >= 'a' && Cp <= 'z' ? Cp - ('a' - 'A') : Cp;
}

} // namespace

bool TSymbolKeyLess::operator()(std::string_view A, std::string_view B) const
{
    std::size_t i = 0, j = 0;
    while (i < A.size() && j < B.size()) {
        const auto x = static_cast<unsigned char>(A[i]);
        const auto y = static_cast<unsigned char>(B[j]);
        if ((x | y) < 0x80) {
            // Both ASCII, the usual case: no decoding, no table; equal bytes need nothing more.
            if (x != y) {
                const unsigned a = x >= 'a' && x <= 'z' ? x - ('a' - 'A') : x;
                const unsigned b = y >= 'a' && y <= 'z' ? y - ('a' - 'A') : y;
                if (a != b)
                    return a < b;
            }
            ++i, ++j;
            continue;
        }
        const char32_t a = CaseKey(NextCodePoint(A, i));
        const char32_t b = CaseKey(NextCodePoint(B, j));
        if (a != b)
            return a < b;
    }
    return i == A.size() && j < B.size();
}

std::string FoldedSymbolKey(std::string_view Symbol)
{
    std::string key;
    key.reserve(Symbol.size());
    for (std::size_t i = 0; i < Symbol.size();) {
        const auto b = static_cast<unsigned char>(Symbol[i]);
        if (b < 0x80) {
            key += static_cast<char>(b >= 'a' && b <= 'z' ? b - ('a' - 'A') : b);
            ++i;
            continue;
        }
        // Anything else as 0xFF and three bytes of its key, apart from every ASCII byte; a
        // character that folds to ASCII (the Kelvin sign) is that byte, as the order holds it.
        const char32_t k = CaseKey(NextCodePoint(Symbol, i));
        if (k < 0x80) {
            key += static_cast<char>(k);
            continue;
        }
        key += '\xFF';
        key += static_cast<char>(k >> 16);
        key += static_cast<char>((k >> 8) & 0xFF);
        key += static_cast<char>(k & 0xFF);
    }
    return key;
}
