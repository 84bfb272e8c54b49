// The table synthesis takes its sines from a build-time table and its float
// operations from softfloat; both must give exactly the codes of the plain
// step-by-step arithmetic. The inputs are few enough to try them all: every
// kind, every table length and every pair of levels 0..81.
#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>

#include "app/softfloat.hpp"
#include "app/wave.hpp"
#include "hal/bus.hpp"

namespace {

// Answers the timer stop and start of the synthesis; nothing waits on it.
class QuietBus final : public hal::Bus {
public:
    QuietBus() { hal::attach_bus(this); }
    ~QuietBus() { hal::attach_bus(nullptr); }
    std::uint32_t read(std::uint32_t, unsigned) override { return 0; }
    void write(std::uint32_t, std::uint32_t, unsigned) override {}
    void relax() override {}
    std::uint32_t map_buffer(const void*, std::uint32_t) override { return 0; }
};

// The arithmetic as written down: one IEEE single operation per statement.
std::uint16_t plainCode(float v) {
    const float above = 3.3f - v;
    const float scaled = above * static_cast<float>(4095.0 / 3.3);
    return static_cast<std::uint16_t>(static_cast<std::int32_t>(scaled));
}

void plainTable(std::uint8_t upper, std::uint8_t lower, std::uint16_t* t, std::uint16_t n, std::uint8_t kind) {
    float hi = (static_cast<float>(upper) / 10.0f) * 0.4125f;
    float lo = (static_cast<float>(lower) / 10.0f) * 0.4125f;
    if (static_cast<double>(hi) > 3.3) hi = 3.3f;
    if (hi <= lo) {
        lo = 0.0f;
        hi = 3.3f;
    }
    if (kind == 0) {
        const float step = 3.14159f / static_cast<float>(n / 2 - 1);
        const float mid = (hi + lo) * 0.5f;
        for (int i = 1; i <= n - 2; ++i) {
            const float x = static_cast<float>(i) * step;
            const float s = static_cast<float>(std::sin(static_cast<double>(x)));
            const float v = (hi - mid) * s + mid;
            t[i] = plainCode(v);
        }
        t[0] = t[n - 1] = plainCode(mid);
    } else if (kind == 1) {
        const float step = static_cast<float>(static_cast<double>(hi - lo) / static_cast<double>(n));
        for (int i = 0; i < n; ++i) t[i] = plainCode(static_cast<float>(i) * step + lo);
    } else if (kind == 2) {
        const int h = n / 2;
        const float step = (hi - lo) / static_cast<float>(h);
        for (int i = 0; i < h; ++i) t[i] = plainCode(static_cast<float>(i) * step + lo);
        for (int j = 0; j < n - h; ++j) t[n - 1 - j] = plainCode(static_cast<float>(j) * step + lo);
    } else {
        const int h = n / 2;
        for (int i = 0; i < n; ++i) t[i] = i < h ? plainCode(hi) : plainCode(lo);
    }
}

TEST(WaveSynthesisExhaustive, EveryKindLengthAndLevelPairGivesThePlainArithmeticsCodes) {
    QuietBus bus;
    unsigned tables = 0, mismatches = 0;
    for (std::uint8_t kind = 0; kind < 4; ++kind) {
        for (std::uint16_t n : {256, 128, 60}) {
            for (unsigned upper = 0; upper <= 81; ++upper) {
                for (unsigned lower = 0; lower <= 81; ++lower) {
                    std::array<std::uint16_t, 256> fast{}, plain{};
                    fast.fill(0xBEEF);
                    plain.fill(0xBEEF);
                    Set_Waveform12bit(static_cast<std::uint8_t>(upper), static_cast<std::uint8_t>(lower), fast.data(),
                                      n, kind);
                    plainTable(static_cast<std::uint8_t>(upper), static_cast<std::uint8_t>(lower), plain.data(), n,
                               kind);
                    ++tables;
                    if (fast != plain && ++mismatches <= 5) {
                        unsigned i = 0;
                        while (fast[i] == plain[i]) ++i;
                        ADD_FAILURE() << "kind " << int(kind) << ", N " << n << ", levels " << upper << "/" << lower
                                      << ": entry " << i << " is " << fast[i] << ", the plain arithmetic gives "
                                      << plain[i];
                    }
                }
            }
        }
    }
    EXPECT_EQ(tables, 4u * 3u * 82u * 82u);
    EXPECT_EQ(mismatches, 0u);
}

// The operations themselves, beyond the values the synthesis meets: random
// bit patterns (every exponent, both signs, subnormals, infinities, NaNs) and
// the neighbourhoods where rounding and cancellation decide.
TEST(SoftFloat, AddMultiplyAndTruncateAsTheHardwareDoes) {
    std::mt19937 rng(20261219);
    auto same = [](float a, float b) {
        return std::bit_cast<std::uint32_t>(a) == std::bit_cast<std::uint32_t>(b) || (std::isnan(a) && std::isnan(b));
    };
    auto check = [&](float a, float b) {
        ASSERT_TRUE(same(softfloat::add(a, b), a + b)) << a << " + " << b;
        ASSERT_TRUE(same(softfloat::sub(a, b), a - b)) << a << " - " << b;
        ASSERT_TRUE(same(softfloat::mul(a, b), a * b)) << a << " * " << b;
        if (std::fabs(a) < 2147483520.0f) {
            ASSERT_EQ(softfloat::to_int(a), static_cast<std::int32_t>(a)) << a;
        }
    };
    for (int k = 0; k < 2'000'000; ++k) {
        const float a = std::bit_cast<float>(static_cast<std::uint32_t>(rng()));
        const float b = std::bit_cast<float>(static_cast<std::uint32_t>(rng()));
        check(a, b);
        // Close exponents and close values: carries, ties and cancellation.
        const std::uint32_t ba = std::bit_cast<std::uint32_t>(a);
        const float near = std::bit_cast<float>(ba ^ (static_cast<std::uint32_t>(rng()) & 0x01FF'FFFFu));
        check(a, near);
        check(a, -near);
    }
    // The synthesis' own range, densely: levels and products in 0 .. 4095.
    std::uniform_real_distribution<float> volts(0.0f, 3.3f);
    for (int k = 0; k < 1'000'000; ++k) {
        const float a = volts(rng), b = volts(rng);
        check(a, b);
        check(3.3f, a);
        check(a, static_cast<float>(4095.0 / 3.3));
    }
    for (float z : {0.0f, -0.0f, 1.0f, -1.0f, 3.3f, std::numeric_limits<float>::infinity(),
                    std::numeric_limits<float>::denorm_min(), std::numeric_limits<float>::max()}) {
        for (float w : {0.0f, -0.0f, 1.0f, -3.3f, 3.3f, std::numeric_limits<float>::min()}) check(z, w);
    }
}

}  // namespace
