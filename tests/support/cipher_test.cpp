/*
 * Checks the Base64 codec and TkvCipher from the cipher unit, using nettle's Twofish and SHA-1 as
 * the yardstick. Hex, Unhex and Bytes make readable output and reproducible input. Reference
 * rebuilds the key derivation, the IV and single-block encryption from nettle, so the tests can
 * compute TkvCipher's expected output independently. The Base64 tests pin exact encoder output and
 * a lenient decoder that demands only a length that is a multiple of four. The TkvCipher tests
 * cover length preservation, the exact chaining construction, chain state carried between calls
 * until SetKey, and failure when no key is set.
 */
#include <gtest/gtest.h>

#include <nettle/sha1.h>
#include <nettle/twofish.h>

#include "support/CipherUnit.h"

namespace {

// Uppercase, two digits per byte, high nibble first, so byte mismatches print readably in failure
// messages.
std::string Hex(const std::string& bytes)
{
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

std::string Unhex(const std::string& hex)
{
    std::string out;
    // The loop needs a full pair, so an odd trailing character is ignored.
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        out += char(std::stoi(hex.substr(i, 2), nullptr, 16));
    return out;
}

std::string Bytes(std::size_t n)
{
    std::string s;
    // Byte i is (i * 37 + 11) mod 256, giving 11, 48, 85 and so on; the input differs from one
    // byte to the next and is the same on every run.
    for (std::size_t i = 0; i < n; ++i) s += char((i * 37 + 11) & 0xFF);
    return s;
}

// The building blocks of the construction, straight from nettle, to check TkvCipher against.
struct Reference {
    // A Twofish key schedule built from the SHA-1 digest of the text key.
    twofish_ctx ctx;
    // The starting chain value: the encryption of a block of sixteen 0xFF bytes.
    std::string iv;

    explicit Reference(const std::string& key)
    {
        // The 20-byte digest fills a zeroed 24-byte buffer, so the last four key bytes are zero;
        // ShortKeyIsZeroPadded shows this equals keying with the 20 bytes alone.
        uint8_t k[24] = {};
        sha1_ctx h;
        sha1_init(&h);
        sha1_update(&h, key.size(), reinterpret_cast<const uint8_t*>(key.data()));
        sha1_digest(&h, 20, k);
        twofish_set_key(&ctx, 24, k);
        // The IV depends only on the key, so two instances with the same key start from the same
        // chain value.
        iv = Encrypt(std::string(16, '\xFF'));
    }
    // Encrypts one 16-byte block with no chaining; block must hold at least 16 bytes.
    std::string Encrypt(const std::string& block) const
    {
        std::string out(16, '\0');
        twofish_encrypt(&ctx, 16, reinterpret_cast<uint8_t*>(out.data()),
                        reinterpret_cast<const uint8_t*>(block.data()));
        return out;
    }
    static std::string Xor(const std::string& a, const std::string& b)
    {
        // The result has the shorter operand's length, which lets the same call XOR a partial tail
        // against a full block.
        std::string out(std::min(a.size(), b.size()), '\0');
        for (std::size_t i = 0; i < out.size(); ++i) out[i] = char(a[i] ^ b[i]);
        return out;
    }
};

} // namespace

TEST(Base64, EncodeTable)
{
    // "\xFB\xFF" encodes to "+/8=", which covers both non-alphanumeric symbols and a single pad.
    const struct { std::string in, out; } cases[] = {
        {"", ""},
        {"a", "YQ=="},
        {"ab", "YWI="},
        {"abc", "YWJj"},
        {"abcd", "YWJjZA=="},
        {std::string("\0\xFF\xFE", 3), "AP/+"},
        {"\xFB\xFF", "+/8="},
    };
    for (const auto& c : cases) EXPECT_EQ(EncodeBase64(c.in), c.out) << Hex(c.in);
}

TEST(Base64, DecodeTableWithLenientRules)
{
    const struct { std::string in, out; } cases[] = {
        {"", ""},
        {"YQ==", "a"},
        {"YR==", "a"},        // unused low bits ignored
        {"YQ=x", "a"},        // fourth character not looked at once the third is "="
        {"YWI=", "ab"},
        {"YWJ=", "ab"},
        {"YWJj", "abc"},
        {"AP/+", std::string("\0\xFF\xFE", 3)},
        {"AP +", std::string("\0\xFF\xFE", 3)},   // a blank counts as 63, like "/"
        {"AP#+", std::string("\0\xFF\xFE", 3)},
        {"YQ==YWJj", "a\x0F\xFF" "abc"}, // "=" before the last group counts as 63
    };
    // Both sides are compared in hex, so embedded zero bytes and high bytes are shown legibly.
    for (const auto& c : cases) EXPECT_EQ(Hex(DecodeBase64(c.in)), Hex(c.out)) << c.in;
}

TEST(Base64, LengthNotMultipleOfFourRaises)
{
    // The length test comes before any character is read: "YWJj\r\n" has six characters and is
    // rejected even though its first four decode.
    for (const std::string bad : {"Y", "YQ", "YQ=", "YWJjZ", "YWJj\r\n"}) {
        try {
            DecodeBase64(bad);
            ADD_FAILURE() << "no exception for " << bad;
        } catch (const std::exception& e) {
            // The exact message text is pinned as well as the fact of an exception.
            EXPECT_STREQ(e.what(), "Base64: Incorrect string format");
        }
    }
}

TEST(Base64, RoundTripsEveryByte)
{
    std::string all;
    for (int i = 0; i < 256; ++i) all += char(i);
    // n runs 0, 7, ..., 252, so the prefix lengths fall into every remainder mod 3 and the decoder
    // meets every padding form.
    for (std::size_t n = 0; n <= all.size(); n += 7)
        EXPECT_EQ(DecodeBase64(EncodeBase64(all.substr(0, n))), all.substr(0, n));
}

// Known-answer vectors of the Twofish specification for 192-bit keys.
TEST(Twofish, KnownAnswers192)
{
    const struct { const char *key, *plain, *cipher; } cases[] = {
        {"0123456789ABCDEFFEDCBA98765432100011223344556677", "00000000000000000000000000000000",
         "CFD1D2E5A9BE9CDF501F13B892BD2248"},
        {"000000000000000000000000000000000000000000000000", "00000000000000000000000000000000",
         "EFA71F788965BD4453F860178FC19101"},
        {"000000000000000000000000000000000000000000000000", "EFA71F788965BD4453F860178FC19101",
         "88B2B2706B105E36B446BB6D731A1E88"},
        {"EFA71F788965BD4453F860178FC191010000000000000000", "88B2B2706B105E36B446BB6D731A1E88",
         "39DA69D6BA4997D585B6DC073CA341B2"},
    };
    for (const auto& c : cases) {
        twofish_ctx ctx;
        const std::string key = Unhex(c.key), plain = Unhex(c.plain);
        // The 192-bit entry point is used, so each 48-digit key string must unhex to exactly 24
        // bytes.
        twofish192_set_key(&ctx, reinterpret_cast<const uint8_t*>(key.data()));
        std::string out(16, '\0'), back(16, '\0');
        twofish_encrypt(&ctx, 16, reinterpret_cast<uint8_t*>(out.data()),
                        reinterpret_cast<const uint8_t*>(plain.data()));
        EXPECT_EQ(Hex(out), c.cipher);
        // Decrypting the ciphertext must restore the plaintext, which checks the inverse as well
        // as the known answer.
        twofish_decrypt(&ctx, 16, reinterpret_cast<uint8_t*>(back.data()),
                        reinterpret_cast<const uint8_t*>(out.data()));
        EXPECT_EQ(back, plain);
    }
}

// A 160-bit key is the 192-bit key with four zero bytes appended.
TEST(Twofish, ShortKeyIsZeroPadded)
{
    const std::string key20 = Unhex("0123456789ABCDEFFEDCBA987654321000112233");
    const std::string key24 = key20 + std::string(4, '\0');
    twofish_ctx a, b;
    twofish_set_key(&a, 20, reinterpret_cast<const uint8_t*>(key20.data()));
    twofish192_set_key(&b, reinterpret_cast<const uint8_t*>(key24.data()));
    // Both contexts encrypt the all-zero block; equal outputs show the two key schedules match.
    uint8_t zero[16] = {}, ca[16], cb[16];
    twofish_encrypt(&a, 16, ca, zero);
    twofish_encrypt(&b, 16, cb, zero);
    EXPECT_EQ(0, memcmp(ca, cb, 16));
}

TEST(TkvCipher, RoundTripsKeepTheLength)
{
    // The lengths sit around the 16-byte block: empty, one byte, one short of a block, exactly one
    // block, one past it, and two blocks plus one.
    for (std::size_t n : {0u, 1u, 15u, 16u, 17u, 33u}) {
        const std::string plain = Bytes(n);
        TkvCipher enc;
        enc.SetKey("QWRTNVBP2915YUDOJ");
        const std::string c = enc.EncryptString(plain);
        EXPECT_EQ(c.size(), n);
        // An empty input has no bytes that could differ, so the inequality is checked only when n
        // > 0.
        if (n > 0) {
            EXPECT_NE(c, plain);
        }
        // A separate instance decrypts, because each instance carries its own chain; a used
        // encryptor would start from a different chain value.
        TkvCipher dec;
        dec.SetKey("QWRTNVBP2915YUDOJ");
        EXPECT_EQ(dec.DecryptString(c), plain) << n;
    }
}

// The exact construction: CBC from the derived IV over full blocks, then the tail XORed with the
// encryption of the last ciphertext block; a stored password must read back byte for byte.
TEST(TkvCipher, MatchesTheConstruction)
{
    const std::string key = "QWRTNVBP2915YUDOJ";
    const Reference ref(key);
    const std::string plain = Bytes(40); // two full blocks and an 8-byte tail
    std::string expected;
    std::string cv = ref.iv;
    // Plain CBC over every full block: each block is XORed with the previous ciphertext block,
    // starting from the IV, then encrypted.
    for (std::size_t i = 0; i + 16 <= plain.size(); i += 16) {
        cv = ref.Encrypt(Reference::Xor(plain.substr(i, 16), cv));
        expected += cv;
    }
    // For 40 bytes the loop stops with i = 32, so the 8-byte tail is XORed with the encryption of
    // the last ciphertext block, and Xor keeps 8 bytes.
    expected += Reference::Xor(plain.substr(32), ref.Encrypt(cv));

    TkvCipher c;
    c.SetKey(key);
    EXPECT_EQ(Hex(c.EncryptString(plain)), Hex(expected));

    // Short text: the XOR with the encryption of the IV.
    TkvCipher s;
    s.SetKey(key);
    // Six bytes form no full block, so the chain value is still the IV and the tail mask is the
    // encryption of the IV.
    EXPECT_EQ(Hex(s.EncryptString("secret")), Hex(Reference::Xor("secret", ref.Encrypt(ref.iv))));
}

TEST(TkvCipher, ChainCarriesOverUntilRekeyed)
{
    const std::string block = Bytes(16);
    TkvCipher a;
    a.SetKey("k");
    const std::string first = a.EncryptString(block);
    const std::string second = a.EncryptString(block);
    EXPECT_NE(first, second); // continues from the last ciphertext block, not from the IV
    const Reference ref("k");
    // The second call chains from the first call's ciphertext exactly as if the two calls were one
    // message.
    EXPECT_EQ(second, ref.Encrypt(Reference::Xor(block, first)));

    // SetKey resets the chain to the IV, so the first result is reproduced.
    a.SetKey("k");
    EXPECT_EQ(a.EncryptString(block), first);

    TkvCipher b; // same key, same text, same result: unchanged passwords store the same text
    b.SetKey("k");
    EXPECT_EQ(b.EncryptString(block), first);

    TkvCipher d;
    d.SetKey("k");
    // Decryption advances the chain in the same way, so these ciphertexts must be decrypted in the
    // order they were produced.
    EXPECT_EQ(d.DecryptString(first), block);
    EXPECT_EQ(d.DecryptString(second), block);
}

TEST(TkvCipher, WrongKeyGivesWrongBytesOfTheRightLength)
{
    TkvCipher e, d;
    e.SetKey("one");
    d.SetKey("two");
    // 17 bytes give one full block and a one-byte tail.
    const std::string c = e.EncryptString("password123456789");
    const std::string p = d.DecryptString(c);
    // There is no integrity check: a wrong key yields the same length and different bytes, and
    // nothing is raised.
    EXPECT_EQ(p.size(), c.size());
    EXPECT_NE(p, "password123456789");
}

TEST(TkvCipher, UnkeyedCipherRaises)
{
    TkvCipher c;
    // Both directions raise some std::exception when SetKey has not been called.
    EXPECT_THROW(c.EncryptString("x"), std::exception);
    EXPECT_THROW(c.DecryptString("x"), std::exception);
}
