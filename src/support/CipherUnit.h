#pragma once
// Base64 text for stored passwords, and TkvCipher, the string cipher that enciphers them:
// Twofish in CBC mode keyed by the SHA-1 digest of a key string, with an initial vector derived
// from the key and a short last block enciphered in CFB style so the ciphertext keeps the
// plaintext's length. Stored password files depend on every byte of this construction.
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>

// The exception DecodeBase64 raises on a text whose length is not a multiple of 4.
class EBase64Error : public std::runtime_error {
public:
    EBase64Error() : std::runtime_error("Base64: Incorrect string format") {}
};

// Standard Base64 (RFC 4648 section 4) with "=" padding and no line breaks.
std::string EncodeBase64(const std::string& bytes);
// Lenient decoding: every character outside A-Z, a-z, 0-9 and "+" counts as 63, the unused low
// bits of the last data character are ignored, and only a length that is not a multiple of 4 is
// rejected (EBase64Error).
std::string DecodeBase64(const std::string& text);

class TkvCipher {
public:
    static constexpr std::size_t BlockSize = 16;

    TkvCipher();
    ~TkvCipher();
    TkvCipher(const TkvCipher&) = delete;
    TkvCipher& operator=(const TkvCipher&) = delete;

    // Keys the cipher with the SHA-1 digest of the key string's bytes and resets the chain.
    void SetKey(const std::string& key);
    // Same length out as in. The chain value carries over between calls; only SetKey resets it.
    // Both raise std::logic_error on a cipher that was never keyed.
    std::string EncryptString(const std::string& plain);
    std::string DecryptString(const std::string& cipher);

    bool Keyed() const { return FKeyed; }

private:
    struct State;
    std::unique_ptr<State> FState;
    bool FKeyed = false;

    void Wipe();
    void RequireKey() const;
};
