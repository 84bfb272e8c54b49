// The probe's sample ring against the deque it replaced: order, growth,
// wrap-around, the trim bounds and the look-up of the sample in force.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <deque>
#include <random>
#include <vector>

#include "sim/devices/probes.hpp"

namespace {

// The probe as it was, on a std::deque.
struct DequeProbe {
    sim::Ticks keep;
    std::size_t min, max;
    std::deque<sim::ProbeSample> s;
    DequeProbe(sim::Ticks k, std::size_t lo, std::size_t hi, double initial) : keep(k), min(lo), max(hi) {
        s.push_back({0, initial});
    }
    void record(sim::Ticks t, double v) {
        if (!s.empty() && s.back().value == v) return;
        if (!s.empty() && s.back().t == t)
            s.back().value = v;
        else
            s.push_back({t, v});
        while (s.size() > max || (s.size() > min && t - s.front().t > keep)) s.pop_front();
    }
    std::vector<sim::ProbeSample> since(sim::Ticks from) const {
        auto it = std::upper_bound(s.begin(), s.end(), from, [](sim::Ticks t, const sim::ProbeSample& p) {
            return t < p.t;
        });
        if (it != s.begin()) --it;
        return {it, s.end()};
    }
};

bool same(const std::vector<sim::ProbeSample>& a, const std::vector<sim::ProbeSample>& b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                      [](const sim::ProbeSample& x, const sim::ProbeSample& y) { return x.t == y.t && x.value == y.value; });
}

struct Bounds {
    sim::Ticks keep;
    std::size_t min, max;
};

}  // namespace

// Random changes, repeats and same-instant updates; bounds that trim by count
// (ring full at max), by age (keep) and that let it grow through several sizes.
TEST(ProbeRing, MatchesTheDequeThroughGrowthAndWrapAround) {
    for (const Bounds b : {Bounds{50, 3, 7}, Bounds{1000, 40, 100}, Bounds{200, 1, 1000}, Bounds{1u << 30, 16, 17},
                           Bounds{0, 0, 5}}) {
        std::mt19937 rng(17);
        sim::Probe ring(b.keep, b.min, b.max, 0.5);
        sim::Probe rarely_read(b.keep, b.min, b.max, 0.5);  // trims only when full or read
        DequeProbe ref(b.keep, b.min, b.max, 0.5);
        sim::Ticks t = 0;
        for (int i = 0; i < 5000; ++i) {
            const unsigned r = rng() % 8;
            t += r == 0 ? 0 : rng() % 13;  // some changes at the same instant
            const double v = r == 1 ? ring.value() : static_cast<double>(rng() % 5);
            ring.record(t, v);
            rarely_read.record(t, v);
            ref.record(t, v);
            ASSERT_EQ(ring.samples().size(), ref.s.size()) << "keep " << b.keep << " step " << i;
            ASSERT_EQ(ring.value(), ref.s.back().value);
            if (i % 97 == 0 || i > 4990) {
                ASSERT_TRUE(same(ring.history(), {ref.s.begin(), ref.s.end()})) << i;
                ASSERT_TRUE(same(i % 2 ? rarely_read.history() : rarely_read.history_since(0),
                                 {ref.s.begin(), ref.s.end()}))
                    << "rarely read, keep " << b.keep << " step " << i;
                for (const sim::Ticks from : {sim::Ticks{0}, ref.s.front().t, ref.s.back().t, t + 5,
                                              ref.s[ref.s.size() / 2].t, ref.s[ref.s.size() / 2].t + 1})
                    ASSERT_TRUE(same(ring.history_since(from), ref.since(from))) << "from " << from << " step " << i;
            }
        }
    }
}
