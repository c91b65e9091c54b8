/*
 * Pins TkvFastLookupTable's case-insensitive hash to reference values and checks the table built
 * on it: the first add wins regardless of case, a miss leaves the output untouched, keys in one
 * bucket stay distinct, and Clear resets the table for reuse. HashValue gives the full mixed
 * value, and Hash reduces it to a bucket index.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "support/FastLookupTableUnit.h"

namespace {

// A key with its expected full hash and its bucket among 1000 buckets.
struct HashCase {
    const char* key;
    std::uint32_t h;
    int bucketOf1000;
};

class FastLookupHash : public ::testing::TestWithParam<HashCase> {};

TEST_P(FastLookupHash, MatchesTheReferenceValues)
{
    const HashCase& c = GetParam();
    // Case does not change the value, and punctuation and blanks add nothing, so "-+/ ." hashes to
    // 0 like the empty key.
    EXPECT_EQ(TkvFastLookupTable::HashValue(c.key), c.h);
    EXPECT_EQ(TkvFastLookupTable::Hash(c.key, 1000), c.bucketOf1000);
}

INSTANTIATE_TEST_SUITE_P(Keys, FastLookupHash,
                         ::testing::Values(HashCase{"abc", 512210667u, 667}, HashCase{"ABC", 512210667u, 667},
                                           HashCase{"aBc", 512210667u, 667}, HashCase{"a-b-c", 407048220u, 220},
                                           HashCase{"ab", 4294768639u, 991}, HashCase{"", 0u, 0},
                                           HashCase{"-+/ .", 0u, 0}));

TEST(FastLookupHashBuckets, ClearsBit31AndReducesByTheBucketCount)
{
    // 512210667 has bit 31 clear and leaves 705 when divided by 1023.
    EXPECT_EQ(TkvFastLookupTable::Hash("abc", 1023), 705);
    // "ab" mixes to a value with bit 31 set; the bucket comes from 2147284991.
    EXPECT_EQ(TkvFastLookupTable::Hash("ab", 1000), 2147284991 % 1000);
    EXPECT_EQ(TkvFastLookupTable::Hash("ab", 7), 2147284991 % 7);
}

TEST(FastLookupHashBuckets, SkippedCharactersStillShiftTheParity)
{
    // "a-b" and "ab" feed the same letters but at positions of different parity.
    EXPECT_NE(TkvFastLookupTable::HashValue("a-b"), TkvFastLookupTable::HashValue("ab"));
    // Non-ASCII bytes do not feed the hash either.
    EXPECT_EQ(TkvFastLookupTable::HashValue("a\xc3\xa9"), TkvFastLookupTable::HashValue("a--"));
}

TEST(FastLookupTable, FirstAddWinsWhateverTheCase)
{
    TkvFastLookupTable t(1000);
    t.Add("K", 1);
    // "k" matches the existing "K" ignoring case, so this Add is ignored, the stored value stays 1
    // and the count stays 1.
    t.Add("k", 2);
    std::int32_t v = 0;
    ASSERT_TRUE(t.Lookup("K", v));
    EXPECT_EQ(v, 1);
    v = 0;
    ASSERT_TRUE(t.Lookup("k", v));
    EXPECT_EQ(v, 1);
    EXPECT_EQ(t.Count(), 1);

    std::int32_t io = 5;
    // On a hit, AddOrGet overwrites io with the stored value; on a miss, it inserts io and leaves
    // it unchanged.
    t.AddOrGet("k", io);
    EXPECT_EQ(io, 1);
    EXPECT_EQ(t.Count(), 1);

    io = 7;
    t.AddOrGet("other", io);
    EXPECT_EQ(io, 7);
    EXPECT_EQ(t.Count(), 2);
}

TEST(FastLookupTable, AbsentKeyLeavesTheValueAlone)
{
    TkvFastLookupTable t(10);
    std::int32_t v = 42;
    EXPECT_FALSE(t.Lookup("nothing", v)); // empty bucket
    t.Add("abc", 1);
    // This miss happens inside a populated bucket if "abd" shares one with "abc", in an empty
    // bucket otherwise; either way v keeps 42.
    EXPECT_FALSE(t.Lookup("abd", v));
    EXPECT_EQ(v, 42);
}

TEST(FastLookupTable, KeysSharingABucketStayApart)
{
    // One bucket: every key collides, so only the sorted search keeps them apart.
    TkvFastLookupTable t(1);
    // "a-b" and "a_b" are separate keys, and "" and "9" are accepted as keys.
    const char* keys[] = {"zeta", "Alpha", "mid", "alpha2", "a-b", "a_b", "", "9"};
    for (int i = 0; i < 8; ++i)
        t.Add(keys[i], i);
    EXPECT_EQ(t.Count(), 8);
    for (int i = 0; i < 8; ++i) {
        std::int32_t v = -1;
        ASSERT_TRUE(t.Lookup(keys[i], v)) << keys[i];
        EXPECT_EQ(v, i) << keys[i];
    }
    std::int32_t v = -1;
    EXPECT_TRUE(t.Lookup("ALPHA", v));
    EXPECT_EQ(v, 1);
    // Keys compare as whole text ignoring case, so the prefix "alph" does not match "Alpha".
    EXPECT_FALSE(t.Lookup("alph", v));
}

TEST(FastLookupTable, ClearEmptiesAndAddingWorksAgain)
{
    TkvFastLookupTable t(1000);
    for (int i = 0; i < 100; ++i)
        t.Add("key" + std::to_string(i), i);
    t.Clear();
    EXPECT_EQ(t.Count(), 0);
    std::int32_t v = -1;
    for (int i = 0; i < 100; ++i)
        EXPECT_FALSE(t.Lookup("key" + std::to_string(i), v));
    // The table is usable after Clear, and lookups still ignore case.
    t.Add("key5", 50);
    ASSERT_TRUE(t.Lookup("KEY5", v));
    EXPECT_EQ(v, 50);
    EXPECT_EQ(t.Count(), 1);
}

} // namespace
