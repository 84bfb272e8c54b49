// The bounded record of call lengths behind --profile.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

#include "emu/cycle_stats.hpp"

namespace {

// Feeds the same values to a CycleStats and to a plain vector, then checks the statistics against
// those computed from the whole vector. Up to 200000 values the median must match exactly; with
// 300000 it may be off by one bin width. Fixed generator seeds give each run the same values.
std::uint64_t sorted_median(std::vector<std::uint64_t> v) {
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    // Needs at least one value: with n = 0 the index n / 2 - 1 would wrap around.
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

TEST(CycleStats, CountExtremesAndMedianAreExactWithinTheBound) {
    std::mt19937_64 rng(7);
    for (std::size_t n : {1u, 2u, 3u, 10u, 1001u, 200000u}) {
        emu::CycleStats s;
        std::vector<std::uint64_t> all;
        for (std::size_t i = 0; i < n; ++i) {
            // Few distinct lengths, as a function's calls have: a base cost and interrupts.
            const std::uint64_t v = 172 + 37 * (rng() % 3) + 5000 * (rng() % 50 == 0) + rng() % 400;
            s.add(v);
            all.push_back(v);
        }
        ASSERT_TRUE(s.exact()) << n;
        EXPECT_EQ(s.count(), n);
        EXPECT_EQ(s.min(), *std::min_element(all.begin(), all.end()));
        EXPECT_EQ(s.max(), *std::max_element(all.begin(), all.end()));
        EXPECT_EQ(s.median(), sorted_median(all)) << n;
    }
}

TEST(CycleStats, EvenCountTakesTheMeanOfTheMiddleTwo) {
    emu::CycleStats s;
    for (std::uint64_t v : {501u, 401u, 100u, 1000u}) s.add(v);
    // Sorted, the values are 100, 401, 501, 1000, so the median is (401 + 501) / 2 = 451.
    EXPECT_EQ(s.median(), 451u);
    EXPECT_EQ(s.min(), 100u);
    EXPECT_EQ(s.max(), 1000u);
}

TEST(CycleStats, BeyondTheBoundKeepsExtremesAndCountAndBinsTheMedian) {
    emu::CycleStats s;
    std::vector<std::uint64_t> all;
    std::mt19937_64 rng(11);
    for (int i = 0; i < 300000; ++i) {
        const std::uint64_t v = 1'000'000 + rng() % 3'000'000;
        s.add(v);
        all.push_back(v);
    }
    EXPECT_FALSE(s.exact());
    EXPECT_EQ(s.count(), all.size());
    EXPECT_EQ(s.min(), *std::min_element(all.begin(), all.end()));
    EXPECT_EQ(s.max(), *std::max_element(all.begin(), all.end()));
    const std::uint64_t exact = sorted_median(all);
    const std::uint64_t got = s.median();
    // Both medians are unsigned, so the smaller is taken from the larger; a plain difference could
    // wrap to a huge number.
    EXPECT_LE(got > exact ? got - exact : exact - got, s.bin_width()) << got << " vs " << exact;
    // 3 M cycles of spread in at most 4096 bins: bins of 1024 cycles.
    EXPECT_EQ(s.bin_width(), 1024u);
}

}  // namespace
