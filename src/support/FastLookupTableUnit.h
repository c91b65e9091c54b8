#pragma once
// A hash table from text keys to 32-bit integers with case-insensitive keys. Adding never
// replaces: the first value stored under a key stays. No lock of its own; callers serialise.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

class TkvFastLookupTable {
public:
    explicit TkvFastLookupTable(int bucketCount);
    ~TkvFastLookupTable();
    TkvFastLookupTable(const TkvFastLookupTable&) = delete;
    TkvFastLookupTable& operator=(const TkvFastLookupTable&) = delete;

    // Stores Key with Value unless the key is present; then Value receives the stored value.
    void AddOrGet(std::string_view key, std::int32_t& value);
    // Stores Key with Value unless the key is present (the old value stays).
    void Add(std::string_view key, std::int32_t value);
    // True and the stored value when present; Value is left alone otherwise.
    bool Lookup(std::string_view key, std::int32_t& value) const;
    void Clear();

    int BucketCount() const { return bucketCount_; }
    int Count() const { return count_; }

    // The key's hash before the bucket reduction (bit 31 still set if the mixing set it).
    static std::uint32_t HashValue(std::string_view key);
    // The bucket of a key for a table of bucketCount buckets.
    static int Hash(std::string_view key, int bucketCount);

    // Case-insensitive three-way compare used inside a bucket (ASCII letters fold; other bytes
    // compare as unsigned).
    static int CompareKeys(std::string_view a, std::string_view b);

private:
    struct Entry {
        std::string Key; // as first added
        std::int32_t Value;
    };
    using Bucket = std::vector<Entry>; // sorted by CompareKeys, each key once

    // Bisection: the index of the key, or -(insertion place) - 1.
    static std::ptrdiff_t Search(const Bucket& bucket, std::string_view key);

    std::vector<std::unique_ptr<Bucket>> buckets_;
    int bucketCount_;
    int count_ = 0;
};
