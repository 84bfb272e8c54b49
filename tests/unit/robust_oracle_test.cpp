// The robustness suite's oracle against the worked examples it must agree with.
#include <gtest/gtest.h>

#include <initializer_list>

#include "tests/robust/oracle.hpp"

namespace robust {
namespace {

// Rows sit at the start, the quarter points and the end of a period, where the shapes turn. With
// 256 samples the sine starts at mid-scale 2047, dips to 0 at 63 and peaks at 191, while the
// rectangle changes from low to high between 127 and 128.
TEST(RobustOracle, DacTablesMatchTheWorkedExamples) {
    struct Row {
        unsigned i;
        std::uint16_t sine, saw, tri, rect;
    };
    const auto check = [](std::uint8_t upper, std::uint8_t lower, std::uint16_t n, std::initializer_list<Row> rows) {
        // Built in kind order 0 to 3, which has to match the column order of Row.
        const std::vector<std::uint16_t> t[] = {dac_table(upper, lower, n, 0), dac_table(upper, lower, n, 1),
                                                dac_table(upper, lower, n, 2), dac_table(upper, lower, n, 3)};
        for (const Row& r : rows) {
            // Names the levels, sample count and index in a failure, as the four checks below
            // print values alone.
            SCOPED_TRACE(testing::Message() << unsigned(upper) << "/" << unsigned(lower) << " N " << n << " i " << r.i);
            EXPECT_EQ(t[0][r.i], r.sine);
            EXPECT_EQ(t[1][r.i], r.saw);
            EXPECT_EQ(t[2][r.i], r.tri);
            EXPECT_EQ(t[3][r.i], r.rect);
        }
    };
    check(80, 0, 256,
          {{0, 2047, 4094, 4094, 0},
           {1, 1996, 4079, 4063, 0},
           {63, 0, 3087, 2079, 0},
           {127, 2047, 2063, 31, 0},
           {128, 2098, 2047, 31, 4094},
           {191, 4094, 1039, 2047, 4094},
           {255, 2047, 15, 4094, 4094}});
    // Levels scale over 80 steps: 60 gives 4095 x 60 / 80 = 3071 and 20 gives 1023, both cut to
    // whole numbers.
    check(60, 20, 60,
          {{0, 2047, 3071, 3071, 1023},
           {14, 1025, 2593, 2115, 1023},
           {30, 2158, 2047, 1092, 3071},
           {59, 2047, 1057, 3071, 3071}});
    EXPECT_EQ(dac_table(40, 40, 256, 0), dac_table(80, 0, 256, 0)) << "equal levels: full range";
    EXPECT_EQ(dac_table(90, 10, 128, 1), dac_table(80, 10, 128, 1)) << "upper above 80 is clamped";
}

TEST(RobustOracle, TimerValuesMatchTheWorkedExamples) {
    struct Wave {
        std::uint16_t n;
        std::uint32_t hz, period;
    };
    // The period is 48 MHz / (samples x Hz), cut to a whole number, less 1: 256 x 500 = 128000
    // gives 375 - 1 = 374. At 2 Hz that would be 93749, too large for 16 bits, so 65535 is
    // expected, as for 0 Hz.
    for (const Wave w : {Wave{256, 500, 374}, Wave{256, 1000, 186}, Wave{256, 3000, 61}, Wave{256, 12000, 14},
                         Wave{256, 2, 65535}, Wave{256, 3, 62499}, Wave{128, 6000, 61}, Wave{60, 12000, 65},
                         Wave{60, 10, 65535}, Wave{256, 0, 65535}})
        EXPECT_EQ(tim3_period(w.n, w.hz), w.period) << w.n << " samples, " << w.hz << " Hz";
    struct Pwm {
        std::uint32_t hz, prescaler;
    };
    // Here it is 48 MHz / (100 x Hz) - 1, so 500 Hz gives 959. A request of 65536, one past 16
    // bits, gives the same as 0.
    for (const Pwm p : {Pwm{8, 59999}, Pwm{100, 4799}, Pwm{500, 959}, Pwm{1000, 479}, Pwm{10000, 47},
                        Pwm{20000, 23}, Pwm{60000, 7}, Pwm{65535, 6}, Pwm{0, 65535}, Pwm{65536, 65535}})
        EXPECT_EQ(tim2_prescaler(p.hz), p.prescaler) << p.hz << " Hz";
    EXPECT_EQ(requested_hz(5, 2), 500u);
    // 10^10 does not fit 32 bits.
    EXPECT_EQ(requested_hz(1, 10), 0xFFFFFFFFu) << "saturates";
}

TEST(RobustOracle, StartLoadsTheByteMapOrWritesTheDefaults) {
    Image blank;
    blank.fill(0xFF);
    const runner::FirmwareState d = loaded(blank);
    EXPECT_EQ(d.wave.freq, 5);
    EXPECT_EQ(d.wave.codeNum, 256);
    EXPECT_EQ(d.pwm.duty, 50);
    const Image init = after_start(blank);
    EXPECT_EQ(init[0], 3);
    EXPECT_EQ(init[8], 5);
    EXPECT_EQ(init[11], 80);
    EXPECT_EQ(init[19], 50);
    EXPECT_EQ(init[20], 0xFF) << "bytes the store does not use stay";

    Image stored = init;
    // Bytes 7 and 8 hold the frequency, high byte first. Byte 10 is the precision, from which the
    // 128 samples follow; 81 and 7 are each out of range.
    stored[6] = 2, stored[7] = 0x12, stored[8] = 0x34, stored[10] = 1, stored[12] = 81, stored[18] = 7;
    const runner::FirmwareState s = loaded(stored);
    EXPECT_EQ(s.kind, 2);
    EXPECT_EQ(s.wave.freq, 0x1234);
    EXPECT_EQ(s.wave.codeNum, 128);
    EXPECT_EQ(s.wave.minVal, 0) << "out of range: the default";
    EXPECT_EQ(s.pwm.freqScale, 2) << "out of range: the default";
    // The replaced values live in the loaded state alone: the out-of-range bytes stay in the
    // image.
    EXPECT_EQ(after_start(stored), stored) << "a marked image is not written";
}

}  // namespace
}  // namespace robust
