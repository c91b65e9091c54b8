/*
 * Implements the case-insensitive text-to-integer table. A key's hash picks one of a fixed number
 * of buckets; each bucket is created on first use and kept as a vector sorted by CompareKeys, so
 * lookups bisect inside one bucket and inserts keep that order. HashValue and CompareKeys fold
 * only ASCII letters, so keys that differ only in letter case land in the same bucket and compare
 * equal. Clear drops every bucket and resets the count.
 */
#include "support/FastLookupTableUnit.h"

#include <stdexcept>

namespace {

// Only A to Z fold; bytes above 127 are returned unchanged, so non-ASCII letters stay
// case-sensitive.
inline unsigned char FoldAscii(unsigned char c)
{
    return (c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c + 32) : c;
}

} // namespace

TkvFastLookupTable::TkvFastLookupTable(int bucketCount)
    : bucketCount_(bucketCount)
{
    // Hash reduces modulo the bucket count, so a count below one would leave no valid bucket
    // index.
    if (bucketCount < 1)
        throw std::invalid_argument("TkvFastLookupTable needs at least one bucket");
    buckets_.resize(static_cast<std::size_t>(bucketCount));
}

TkvFastLookupTable::~TkvFastLookupTable() = default;

std::uint32_t TkvFastLookupTable::HashValue(std::string_view key)
{
    std::uint32_t h = 0;
    // r counts the characters from the current one to the end, the current one included; its
    // parity picks the mixing step, so skipped characters still shift the parity before them.
    std::size_t r = key.size();
    for (unsigned char c : key) {
        const bool digit = c >= '0' && c <= '9';
        const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        // Only ASCII letters and digits feed the hash, so "AB-1" and "ab1" hash alike and share a
        // bucket, where CompareKeys still tells them apart.
        if (digit || letter) {
            const std::uint32_t b = FoldAscii(c);
            // For "ab", 'a' has r = 2 and takes the first step (h becomes 97); 'b' has r = 1 and
            // takes the second.
            if (r % 2 == 0)
                h = h ^ ((h << 7) ^ b ^ (h >> 3));
            else
                h = h ^ ~((h << 11) ^ b ^ (h >> 5));
        }
        --r;
    }
    return h;
}

int TkvFastLookupTable::Hash(std::string_view key, int bucketCount)
{
    // Masking bit 31 keeps the value non-negative as an int; with 10 buckets, a HashValue of
    // 0x8000000B gives 11 % 10 = 1.
    return static_cast<int>((HashValue(key) & 0x7FFFFFFFu) % static_cast<std::uint32_t>(bucketCount));
}

int TkvFastLookupTable::CompareKeys(std::string_view a, std::string_view b)
{
    const std::size_t n = a.size() < b.size() ? a.size() : b.size();
    for (std::size_t i = 0; i < n; ++i) {
        const unsigned char x = FoldAscii(static_cast<unsigned char>(a[i]));
        const unsigned char y = FoldAscii(static_cast<unsigned char>(b[i]));
        if (x != y)
            return x < y ? -1 : 1;
    }
    if (a.size() == b.size())
        return 0;
    // When one key is a prefix of the other, the shorter sorts first: "ab" comes before "ABC".
    return a.size() < b.size() ? -1 : 1;
}

std::ptrdiff_t TkvFastLookupTable::Search(const Bucket& bucket, std::string_view key)
{
    std::ptrdiff_t low = 0;
    std::ptrdiff_t high = static_cast<std::ptrdiff_t>(bucket.size()) - 1;
    // Ids that rise (order ids, mostly) sort after every key already in their bucket.
    if (high >= 0 && CompareKeys(bucket.back().Key, key) < 0)
        return -(high + 1) - 1;
    while (low <= high) {
        const std::ptrdiff_t middle = low + (high - low) / 2;
        const int c = CompareKeys(bucket[static_cast<std::size_t>(middle)].Key, key);
        if (c == 0)
            return middle;
        if (c < 0)
            low = middle + 1;
        else
            high = middle - 1;
    }
    // The -1 keeps insertion place 0 apart from a found index 0: place 0 is returned as -1.
    return -low - 1;
}

void TkvFastLookupTable::AddOrGet(std::string_view key, std::int32_t& value)
{
    auto& slot = buckets_[static_cast<std::size_t>(Hash(key, bucketCount_))];
    if (!slot)
        slot = std::make_unique<Bucket>();
    const std::ptrdiff_t at = Search(*slot, key);
    if (at >= 0) {
        value = (*slot)[static_cast<std::size_t>(at)].Value;
        return;
    }
    // -at - 1 decodes Search's result back to the insertion place, and the stored key keeps the
    // spelling of this first add.
    slot->insert(slot->begin() + (-at - 1), Entry{std::string(key), value});
    ++count_;
}

void TkvFastLookupTable::Add(std::string_view key, std::int32_t value)
{
    AddOrGet(key, value);
}

bool TkvFastLookupTable::Lookup(std::string_view key, std::int32_t& value) const
{
    const auto& slot = buckets_[static_cast<std::size_t>(Hash(key, bucketCount_))];
    if (!slot)
        return false;
    const std::ptrdiff_t at = Search(*slot, key);
    if (at < 0)
        return false;
    value = (*slot)[static_cast<std::size_t>(at)].Value;
    return true;
}

void TkvFastLookupTable::Clear()
{
    for (auto& slot : buckets_)
        slot.reset();
    count_ = 0;
}
