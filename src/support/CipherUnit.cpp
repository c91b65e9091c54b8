/*
 * Implements Base64 by hand over a 64-character table, and the string cipher on top of nettle's
 * SHA-1 and Twofish. The cipher's context, initial vector and running chain value live in a
 * private State that Wipe fills with 0xFF on construction, on rekeying and on destruction. SetKey
 * must run before EncryptString or DecryptString. The chain value it sets keeps advancing across
 * calls until the next SetKey.
 */
#include "support/CipherUnit.h"

#include <nettle/sha1.h>
#include <nettle/twofish.h>

#include <cstring>

namespace {

const char Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

unsigned CharValue(char c)
{
    if (c >= 'A' && c <= 'Z') return unsigned(c - 'A');
    if (c >= 'a' && c <= 'z') return unsigned(c - 'a') + 26;
    if (c >= '0' && c <= '9') return unsigned(c - '0') + 52;
    if (c == '+') return 62;
    return 63; // "/" and everything outside the alphabet
}

// Fills a buffer with 0xFF so that key material does not linger; volatile keeps the compiler
// from dropping the stores to memory that is about to be freed.
void Scrub(void* p, std::size_t n)
{
    volatile unsigned char* b = static_cast<volatile unsigned char*>(p);
    for (std::size_t i = 0; i < n; ++i) b[i] = 0xFF;
}

} // namespace

std::string EncodeBase64(const std::string& bytes)
{
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    const auto* b = reinterpret_cast<const unsigned char*>(bytes.data());
    std::size_t n = bytes.size(), i = 0;
    // Each three bytes become four six-bit characters. For "Man" (77, 97, 110) the first index is
    // 77 >> 2 = 19, which is "T".
    for (; i + 3 <= n; i += 3) {
        out += Alphabet[b[i] >> 2];
        out += Alphabet[((b[i] & 3) << 4) | (b[i + 1] >> 4)];
        out += Alphabet[((b[i + 1] & 15) << 2) | (b[i + 2] >> 6)];
        out += Alphabet[b[i + 2] & 63];
    }
    // A single trailing byte yields two characters and two pad signs: 77 gives indices 19 and (77
    // & 3) << 4 = 16, so "TQ==".
    if (n - i == 1) {
        out += Alphabet[b[i] >> 2];
        out += Alphabet[(b[i] & 3) << 4];
        out += "==";
    } else if (n - i == 2) {
        out += Alphabet[b[i] >> 2];
        out += Alphabet[((b[i] & 3) << 4) | (b[i + 1] >> 4)];
        out += Alphabet[(b[i + 1] & 15) << 2];
        out += '=';
    }
    return out;
}

std::string DecodeBase64(const std::string& text)
{
    // An empty text passes this check and yields an empty string.
    if (text.size() % 4 != 0) throw EBase64Error();
    std::string out;
    out.reserve(text.size() / 4 * 3);
    for (std::size_t i = 0; i < text.size(); i += 4) {
        const unsigned c0 = CharValue(text[i]), c1 = CharValue(text[i + 1]);
        const unsigned c2 = CharValue(text[i + 2]), c3 = CharValue(text[i + 3]);
        const bool last = i + 4 == text.size();
        out += char(((c0 << 2) | (c1 >> 4)) & 0xFF);
        // Only the last group may end early: a pad sign in its third place leaves one byte, and
        // one in its fourth place leaves two. In an earlier group a pad sign decodes as the value
        // 63.
        if (last && text[i + 2] == '=') break;
        out += char(((c1 << 4) | (c2 >> 2)) & 0xFF);
        if (last && text[i + 3] == '=') break;
        out += char(((c2 << 6) | c3) & 0xFF);
    }
    return out;
}

struct TkvCipher::State {
    twofish_ctx Ctx;
    uint8_t IV[TkvCipher::BlockSize];
    uint8_t CV[TkvCipher::BlockSize];
};

TkvCipher::TkvCipher() : FState(std::make_unique<State>())
{
    // The object starts unkeyed with its state filled, so RequireKey rejects any use before
    // SetKey.
    Wipe();
}

TkvCipher::~TkvCipher()
{
    Wipe();
}

void TkvCipher::Wipe()
{
    Scrub(&FState->Ctx, sizeof FState->Ctx);
    Scrub(FState->IV, sizeof FState->IV);
    Scrub(FState->CV, sizeof FState->CV);
    FKeyed = false;
}

void TkvCipher::RequireKey() const
{
    if (!FKeyed) throw std::logic_error("TkvCipher: the cipher has not been keyed");
}

void TkvCipher::SetKey(const std::string& key)
{
    // Wiping first also clears FKeyed, which is set again only after the new key and chain value
    // are both in place.
    Wipe();
    sha1_ctx hash;
    sha1_init(&hash);
    sha1_update(&hash, key.size(), reinterpret_cast<const uint8_t*>(key.data()));
    // The 160-bit digest is the Twofish key; Twofish pads a short key with zero bytes up to its
    // next defined length, 192 bits.
    uint8_t key192[24] = {};
    // The 20-byte digest fills the start of the buffer, and the last 4 bytes stay zero from the
    // initializer.
    sha1_digest(&hash, SHA1_DIGEST_SIZE, key192);
    twofish192_set_key(&FState->Ctx, key192);
    Scrub(key192, sizeof key192);
    Scrub(&hash, sizeof hash);

    // The initial vector is an all-0xFF block enciphered under the new key, so each key string has
    // its own fixed starting chain value.
    std::memset(FState->IV, 0xFF, BlockSize);
    twofish_encrypt(&FState->Ctx, BlockSize, FState->IV, FState->IV);
    std::memcpy(FState->CV, FState->IV, BlockSize);
    FKeyed = true;
}

std::string TkvCipher::EncryptString(const std::string& plain)
{
    RequireKey();
    std::string out = plain;
    auto* p = reinterpret_cast<uint8_t*>(out.data());
    const std::size_t full = out.size() / BlockSize * BlockSize;
    uint8_t temp[BlockSize];
    for (std::size_t i = 0; i < full; i += BlockSize) {
        // CBC step: each block is XORed with the chain value and enciphered in place, and that
        // ciphertext becomes the next chain value.
        for (std::size_t k = 0; k < BlockSize; ++k) temp[k] = p[i + k] ^ FState->CV[k];
        twofish_encrypt(&FState->Ctx, BlockSize, p + i, temp);
        std::memcpy(FState->CV, p + i, BlockSize);
    }
    // A tail of fewer than 16 bytes is XORed with the encipherment of the current chain value, and
    // the chain is not advanced past it. A 20-byte input gives one CBC block and four tail bytes.
    if (full < out.size()) {
        twofish_encrypt(&FState->Ctx, BlockSize, temp, FState->CV);
        for (std::size_t k = 0; full + k < out.size(); ++k) p[full + k] ^= temp[k];
    }
    Scrub(temp, sizeof temp);
    return out;
}

std::string TkvCipher::DecryptString(const std::string& cipher)
{
    RequireKey();
    std::string out = cipher;
    auto* p = reinterpret_cast<uint8_t*>(out.data());
    const std::size_t full = out.size() / BlockSize * BlockSize;
    uint8_t temp[BlockSize];
    uint8_t next[BlockSize];
    for (std::size_t i = 0; i < full; i += BlockSize) {
        // The ciphertext block is saved before in-place decryption overwrites it, because it is
        // the next chain value.
        std::memcpy(next, p + i, BlockSize);
        twofish_decrypt(&FState->Ctx, BlockSize, temp, p + i);
        for (std::size_t k = 0; k < BlockSize; ++k) p[i + k] = temp[k] ^ FState->CV[k];
        std::memcpy(FState->CV, next, BlockSize);
    }
    if (full < out.size()) {
        // The tail is undone with encryption, not decryption: XOR with the same keystream block
        // restores the plain bytes.
        twofish_encrypt(&FState->Ctx, BlockSize, temp, FState->CV);
        for (std::size_t k = 0; full + k < out.size(); ++k) p[full + k] ^= temp[k];
    }
    Scrub(temp, sizeof temp);
    Scrub(next, sizeof next);
    return out;
}
