// Table synthesis, sample-clock period, requested frequency and PWM prescaler,
// computed by the firmware with its HAL talking to a plain register file.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <map>
#include <utility>
#include <vector>

#include "app/wave.hpp"
#include "board/peripherals.hpp"
#include "hal/bus.hpp"
#include "hal/regmap.hpp"

namespace {

// Registers read back what was written last (0 before); enough for the timer
// calls, which never wait on hardware. A wait that never ends fails the test.
class RegisterFile final : public hal::Bus {
public:
    // Thrown out of relax() to break a wait loop that would otherwise hang the test process.
    struct Stuck {};
    // Looking up an address not yet written inserts it with value 0, which gives the reset reading
    // without a list of registers.
    std::uint32_t read(std::uint32_t addr, unsigned) override { return regs[addr]; }
    void write(std::uint32_t addr, std::uint32_t value, unsigned) override {
        regs[addr] = value;
        // The map keeps only the latest value, so the log is what lets a test check the order of
        // writes, or that there were none.
        writes.emplace_back(addr, value);
    }
    void relax() override {
        // The count runs over the life of the fixture and not per wait, so the limit is on the sum
        // of all waits in one test.
        if (++relaxes > 100000) throw Stuck{};
    }
    std::uint32_t map_buffer(const void* p, std::uint32_t) override {
        // On a 64-bit host the pointer loses its upper half. The result serves only as a register
        // value and must not be turned back into a pointer.
        return static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(p));
    }

    std::map<std::uint32_t, std::uint32_t> regs;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> writes;
    unsigned relaxes = 0;
};

class WaveFixture : public ::testing::Test {
protected:
    void SetUp() override {
        hal::attach_bus(&bus);
        // The synthesis stops and restarts TIM3 through this handle. Without the base address
        // those writes would not land on the TIM3 registers that the pause test looks for.
        htim3.instance = reg::tim::tim3_base;  // as the board set-up leaves it
    }
    // The bus is a member and dies with the fixture, so it has to be detached first or the HAL
    // would keep a dangling pointer.
    void TearDown() override { hal::attach_bus(nullptr); }

public:
    // Public so that the free function expectWorked can call it. The whole array comes back,
    // including entries from n on, which still hold the fill. The default 0xBEEF is above 4095, so
    // an unwritten entry cannot pass for a 12-bit code. n may be at most 256.
    std::array<std::uint16_t, 256> synth(std::uint8_t upper, std::uint8_t lower, std::uint16_t n,
                                         std::uint8_t kind, std::uint16_t fill = 0xBEEF) {
        std::array<std::uint16_t, 256> t;
        t.fill(fill);
        Set_Waveform12bit(upper, lower, t.data(), n, kind);
        return t;
    }

protected:
    RegisterFile bus;
};

using Waveform = WaveFixture;

// One table index with the code expected there for each of the four kinds, numbered 0 to 3 in this
// order.
struct Sample {
    int index;
    std::uint16_t sine, sawtooth, triangle, rectangle;
};

void expectWorked(Waveform& f, std::uint8_t upper, std::uint8_t lower, std::uint16_t n,
                  const std::vector<Sample>& rows) {
    const auto sine = f.synth(upper, lower, n, 0);
    const auto saw = f.synth(upper, lower, n, 1);
    const auto tri = f.synth(upper, lower, n, 2);
    const auto rect = f.synth(upper, lower, n, 3);
    for (const auto& r : rows) {
        SCOPED_TRACE(::testing::Message() << "i = " << r.index);
        EXPECT_EQ(sine[r.index], r.sine);
        EXPECT_EQ(saw[r.index], r.sawtooth);
        EXPECT_EQ(tri[r.index], r.triangle);
        EXPECT_EQ(rect[r.index], r.rectangle);
    }
}

}  // namespace

// Level 80 stands for 3.3 V and the code is (3.3 - v) x 4095 / 3.3, cut to an integer. Sawtooth
// entry 1 is one step of 3.3 / 256 V up, so 4095 x 255 / 256 = 4079.004 gives 4079. The triangle
// climbs twice as fast: 4095 x 127 / 128 = 4063.008 gives 4063. The chosen rows sit at the ends,
// the half-way split and the sine's extremes, where an index off by one would show.
TEST_F(Waveform, AllKindsMatchWorkedTableFullRange256) {
    expectWorked(*this, 80, 0, 256,
                 {
                     {0, 2047, 4094, 4094, 0},      {1, 1996, 4079, 4063, 0},
                     {2, 1946, 4063, 4031, 0},      {3, 1895, 4047, 3999, 0},
                     {63, 0, 3087, 2079, 0},        {64, 0, 3071, 2047, 0},
                     {127, 2047, 2063, 31, 0},      {128, 2098, 2047, 31, 4094},
                     {190, 4094, 1055, 2015, 4094}, {191, 4094, 1039, 2047, 4094},
                     {254, 2047, 31, 4063, 4094},   {255, 2047, 15, 4094, 4094},
                 });
}

// Level 60 is 2.475 V, a quarter of the range from the top, so its code is 1023.75, cut to 1023;
// level 20 is 0.825 V and gives 3071. The sine gets no lower than 1025, because its quarter turn
// falls at 14.5, between entries 14 and 15.
TEST_F(Waveform, AllKindsMatchWorkedTableLevels60To20With60Samples) {
    expectWorked(*this, 60, 20, 60,
                 {
                     {0, 2047, 3071, 3071, 1023},  {1, 1936, 3037, 3003, 1023},
                     {14, 1025, 2593, 2115, 1023}, {15, 1025, 2559, 2047, 1023},
                     {29, 2047, 2081, 1092, 1023}, {30, 2158, 2047, 1092, 3071},
                     {44, 3069, 1569, 2047, 3071}, {58, 2047, 1092, 3003, 3071},
                     {59, 2047, 1057, 3071, 3071},
                 });
}

TEST_F(Waveform, FullRangeSineSpansZeroTo4094AndSixtySampleSineRestsOnMid) {
    const auto full = synth(80, 0, 256, 0);
    // Each starts at the opposite extreme, so the first entry replaces both.
    std::uint16_t lo = 0xFFFF, hi = 0;
    for (int i = 0; i < 256; ++i) {
        lo = std::min(lo, full[i]);
        hi = std::max(hi, full[i]);
    }
    EXPECT_EQ(lo, 0);
    EXPECT_EQ(hi, 4094);

    // Step pi/29: the half and full turn land on 29 and 58.
    const auto s60 = synth(60, 20, 60, 0);
    // Rounding puts the sine at 29 and 58 a few millionths off zero, but the middle is 2047.5, so
    // cutting to an integer still gives 2047. Entry 59 repeats the middle after the turn has
    // closed at 58.
    for (int i : {0, 29, 58, 59}) EXPECT_EQ(s60[i], 2047) << "i = " << i;
    // The neighbours must differ, which shows that the middle is crossed at 29 and not held over a
    // stretch of entries.
    EXPECT_NE(s60[28], 2047);
    EXPECT_NE(s60[30], 2047);
}

TEST_F(Waveform, LevelsNotAscendingFallBackToFullRange) {
    for (std::uint8_t kind = 0; kind < 4; ++kind) {
        const auto reference = synth(80, 0, 256, kind);
        // Equal pairs matter as much as descending ones: the upper level has to be strictly
        // greater, or the table is built as for 80 over 0.
        const std::pair<std::uint8_t, std::uint8_t> cases[] = {{40, 40}, {0, 0}, {80, 80}, {20, 60}, {0, 80}};
        for (auto [upper, lower] : cases) {
            SCOPED_TRACE(::testing::Message() << "kind " << int(kind) << " upper " << int(upper) << " lower "
                                              << int(lower));
            EXPECT_EQ(synth(upper, lower, 256, kind), reference);
        }
    }
}

// Level 81 would be 3.34125 V, beyond the 3.3 V range. A lower level of 79 is still below the
// clamped 80, so the pair stays ascending and the full-range fallback does not hide the clamp. One
// level is worth about 51 codes, which is why 79 and 80 can be told apart at the end.
TEST_F(Waveform, UpperAbove80ClampsTo80) {
    for (std::uint8_t kind = 0; kind < 4; ++kind) {
        for (std::uint8_t lower : {0, 10, 79}) {
            const auto reference = synth(80, lower, 128, kind);
            for (std::uint8_t upper : {81, 100, 255}) {
                SCOPED_TRACE(::testing::Message() << "kind " << int(kind) << " upper " << int(upper) << " lower "
                                                  << int(lower));
                EXPECT_EQ(synth(upper, lower, 128, kind), reference);
            }
        }
    }
    // 79 is below the clamp and must differ from 80.
    EXPECT_NE(synth(79, 0, 256, 3), synth(80, 0, 256, 3));
}

TEST_F(Waveform, UnknownKindLeavesTableButStillPausesSampleClock) {
    for (std::uint8_t kind : {4, 7, 255}) {
        // The log still holds the previous kind's stop and start, which would satisfy the search
        // below.
        bus.writes.clear();
        const auto t = synth(80, 0, 256, kind, 0x1234);
        for (int i = 0; i < 256; ++i) ASSERT_EQ(t[i], 0x1234) << "kind " << int(kind) << " i " << i;

        // TIM3's CR1 is written with CEN clear, then later with CEN set.
        const std::uint32_t cr1 = reg::tim::tim3_base + reg::tim::CR1;
        // stopAt keeps the first write with CEN clear and startAt the last one with CEN set; -1
        // means none was seen. If both are missing, both expectations fail.
        int stopAt = -1, startAt = -1;
        for (int i = 0; i < static_cast<int>(bus.writes.size()); ++i) {
            if (bus.writes[i].first != cr1) continue;
            if ((bus.writes[i].second & reg::tim::CR1_CEN) == 0 && stopAt < 0) stopAt = i;
            if ((bus.writes[i].second & reg::tim::CR1_CEN) != 0) startAt = i;
        }
        EXPECT_GE(stopAt, 0) << "TIM3 not stopped, kind " << int(kind);
        EXPECT_GT(startAt, stopAt) << "TIM3 not restarted, kind " << int(kind);
    }
}

TEST_F(Waveform, EntriesFromNOnAreNeverTouched) {
    for (std::uint16_t n : {60, 128}) {
        for (std::uint8_t kind = 0; kind < 4; ++kind) {
            const auto t = synth(60, 20, n, kind, 0xBEEF);
            for (int i = n; i < 256; ++i) ASSERT_EQ(t[i], 0xBEEF) << "n " << n << " kind " << int(kind) << " i " << i;
            // The fill value is above 4095, so this bound also proves that each entry below n was
            // written.
            for (int i = 0; i < n; ++i) ASSERT_LE(t[i], 4095) << "n " << n << " kind " << int(kind) << " i " << i;
        }
    }
}

TEST_F(Waveform, TriangleOf128HasTwinPeakAndLowEnds) {
    const auto t = synth(80, 0, 128, 2);
    // The falling half mirrors the rising one, so the top step appears twice. It is 63/64 of the
    // range and not the full 3.3 V, which leaves code 63 at the peak.
    EXPECT_EQ(t[63], t[64]);
    EXPECT_EQ(t[0], 4094);
    EXPECT_EQ(t[127], 4094);
    for (int i = 0; i < 64; ++i) EXPECT_EQ(t[i], t[127 - i]) << "i = " << i;
    EXPECT_LT(t[62], t[61]);  // still falling codes towards the peak
}

TEST_F(Waveform, RectangleOf60SplitsAtThirty) {
    const auto t = synth(60, 20, 60, 3);
    for (int i = 0; i < 30; ++i) EXPECT_EQ(t[i], 1023) << "i = " << i;
    for (int i = 30; i < 60; ++i) EXPECT_EQ(t[i], 3071) << "i = " << i;
}

TEST_F(Waveform, RectangleOfOddCountGivesLowerPartTheExtraSample) {
    // 5 / 2 is cut to 2: two entries at the upper level (1023), then three at the lower (3071).
    const auto t = synth(60, 20, 5, 3);
    EXPECT_EQ((std::vector<std::uint16_t>{t[0], t[1], t[2], t[3], t[4]}),
              (std::vector<std::uint16_t>{1023, 1023, 3071, 3071, 3071}));
}

// ---------------------------------------------------------------- sample clock period

TEST(SampleClock, HzCalcGivesPeriodsOfTheTable) {
    struct Row {
        std::uint32_t n, hz, period;
    };
    // The period is the quotient clock / N / hz less one, held between 4 and 65535. For example
    // 48000000 / 256 / 3000 = 62.5 is cut to 62 and gives 61, while 2 Hz needs 93750 and is held
    // at 65535. Quotients 1 to 5 all end at 4, but a quotient of 0 goes to the slow end.
    const Row rows[] = {
        {256, 500, 374},    {256, 1000, 186},  {256, 3000, 61},   {256, 12000, 14},
        {256, 2, 65535},    {256, 1, 65535},   {256, 3, 62499},   {128, 6000, 61},
        {60, 12000, 65},    {60, 10, 65535},   {256, 0, 65535},   {128, 0, 65535},
        {60, 0, 65535},     // frequency 0: quotient 0, slowest
        {256, 187501, 65535},  // above C/N: quotient 0, slowest
        {256, 4294967295u, 65535},
        {256, 187500, 4},   // quotient 1
        {256, 93750, 4},    // quotient 2
        {256, 46875, 4},    // quotient 4
        {256, 37500, 4},    // quotient 5
        {256, 31250, 5},    // quotient 6: first unclamped
        {60, 160000, 4},
    };
    for (const auto& r : rows) {
        EXPECT_EQ(HzCalc(48000000, r.n, r.hz), r.period) << "N " << r.n << " at " << r.hz << " Hz";
    }
}

TEST(SampleClock, RequestedFrequencySaturatesAt32Bits) {
    struct Row {
        std::uint16_t mantissa;
        std::uint8_t exponent;
        std::uint32_t hz;
    };
    // The rows 42949 and 42950 x 10^5 lie on either side of 2^32. Ten to the 255th is a multiple
    // of 2^64, so arithmetic that merely wrapped would return 0 for mantissa 1, where the limit is
    // expected. A zero mantissa stays 0 whatever the exponent.
    const Row rows[] = {
        {5, 2, 500},
        {0, 0, 0},
        {65535, 0, 65535},
        {65535, 4, 655350000},
        {1, 9, 1000000000},
        {42949, 5, 4294900000u},
        {42950, 5, 0xFFFFFFFFu},  // 4295000000 >= 2^32
        {65535, 5, 0xFFFFFFFFu},
        {5, 9, 0xFFFFFFFFu},
        {1, 255, 0xFFFFFFFFu},
        {0, 255, 0},
    };
    for (const auto& r : rows) {
        EXPECT_EQ(wave_requested_hz(r.mantissa, r.exponent), r.hz)
            << r.mantissa << " x 10^" << int(r.exponent);
    }
}

// ---------------------------------------------------------------- settings model

TEST(Settings, DefaultsLeaveKindAndTableAlone) {
    // Everything is first set away from its default, so a field that Wave_Init_Num skips is told
    // apart from one it resets. The first and last table entries stand in for the whole buffer.
    switchWaveFlag = 3;
    waveData.buf[0] = 0x0ABC;
    waveData.buf[255] = 0x0DEF;
    waveData.codeNum = 60;
    waveData.precision = 2;
    Wave_Init_Num();
    EXPECT_EQ(switchWaveFlag, 3);
    EXPECT_EQ(waveData.buf[0], 0x0ABC);
    EXPECT_EQ(waveData.buf[255], 0x0DEF);
    EXPECT_EQ(waveData.codeNum, 256);
    EXPECT_EQ(waveData.precision, 0);
    EXPECT_EQ(waveData.maxVal, 80);
    EXPECT_EQ(waveData.minVal, 0);
    EXPECT_EQ(wave_requested_hz(waveData.freq, waveData.freqScale), 500u);
    EXPECT_EQ(wave_requested_hz(pwmData.freq, pwmData.freqScale), 500u);
    EXPECT_EQ(pwmData.duty, 50);
}

TEST(Settings, SampleCountFollowsPrecisionAndIgnoresUnknown) {
    struct Step {
        std::uint8_t precision;
        std::uint16_t codeNum;
    };
    // 77 is a count that no precision selects, so the first step, with unknown precision 3, passes
    // only if the field is left alone. Later unknown values, 255 and 9, must keep the count of the
    // step before them.
    waveData.codeNum = 77;
    const Step steps[] = {{3, 77}, {2, 60}, {1, 128}, {2, 60}, {0, 256}, {255, 256}, {1, 128}, {9, 128}};
    for (const auto& s : steps) {
        waveData.precision = s.precision;
        Wave_codeNum_Updata();
        EXPECT_EQ(waveData.codeNum, s.codeNum) << "precision " << int(s.precision);
    }
}

// ---------------------------------------------------------------- PWM prescaler

using PwmSetup = WaveFixture;

TEST_F(PwmSetup, PrescalerForRequestedFrequencies) {
    struct Row {
        std::uint16_t hz;
        std::uint32_t prescaler;
    };
    // The prescaler is q - 1 with q = 48000000 / 100 / hz. At 65535 Hz, q = 7.32 is cut to 7 and
    // gives 6. At 1 Hz, q - 1 = 479999, and taking off 7 x 65536 leaves 21247. 8 Hz is the lowest
    // whole frequency whose q fits the field.
    const Row rows[] = {
        {8, 59999}, {100, 4799}, {500, 959}, {1000, 479}, {10000, 47}, {20000, 23}, {60000, 7}, {65535, 6},
        {0, 65535},  // no division by zero: q = 0, low 16 bits of -1
        // q above 65536: the field keeps the low 16 bits of q - 1
        {1, 21247}, {2, 43391}, {3, 28927}, {4, 54463}, {5, 30463}, {6, 14463}, {7, 3034},
    };
    for (const auto& r : rows) {
        // Overwritten before each call with a value found in no row, so a result left by the
        // previous row cannot pass.
        htim2.init.prescaler = 0xDEAD;
        MX_TIM2_Pwm_Change(r.hz, 50);
        EXPECT_EQ(htim2.init.prescaler, r.prescaler) << r.hz << " Hz";
        EXPECT_EQ(htim2.init.period, 99u);
        // The fixture sets up only htim3, so the call itself has to fill in TIM2's base address.
        EXPECT_EQ(htim2.instance, reg::tim::tim2_base);
    }
}

TEST_F(PwmSetup, DutyAbove100ChangesNothing) {
    MX_TIM2_Pwm_Change(500, 50);
    // A copy, since the calls below work on the same global handle.
    const TimHandle before = htim2;
    for (std::uint8_t duty : {101, 200, 255}) {
        bus.writes.clear();
        MX_TIM2_Pwm_Change(1000, duty);
        // An empty log means the duty is checked before the first register write, so the running
        // timer is not even briefly disturbed.
        EXPECT_TRUE(bus.writes.empty()) << "duty " << int(duty);
        EXPECT_EQ(htim2.init.prescaler, before.init.prescaler);
        EXPECT_EQ(htim2.init.period, before.init.period);
    }
    bus.writes.clear();
    MX_TIM2_Pwm_Change(1000, 100);  // 100 itself is valid
    EXPECT_FALSE(bus.writes.empty());
    EXPECT_EQ(htim2.init.prescaler, 479u);
}

TEST_F(PwmSetup, UpdateTakesLow16BitsOfTheRequestedFrequency) {
    struct Row {
        std::uint16_t freq;
        std::uint8_t scale;
        std::uint32_t prescaler;
    };
    // The 32-bit request is cut to 16 bits before the prescaler is worked out: 100000 - 65536 =
    // 34464 Hz, and 480000 / 34464 = 13.9 is cut to 13, giving 12. The saturated request has all
    // low bits set and so becomes 65535 Hz.
    const Row rows[] = {
        {5, 2, 959},
        {6, 4, 7},       // 60000 Hz
        {1, 5, 12},      // 100000 Hz arrives as 34464 Hz
        {0, 6, 65535},   // 0 Hz
        {65535, 6, 6},   // saturated to 0xFFFFFFFF, arrives as 65535 Hz
    };
    for (const auto& r : rows) {
        pwmData.freq = r.freq;
        pwmData.freqScale = r.scale;
        // Any duty up to 100 would do; above that the update would be refused and the prescaler
        // would keep the previous row's value.
        pwmData.duty = 30;
        pwm_Updata();
        EXPECT_EQ(htim2.init.prescaler, r.prescaler) << r.freq << " x 10^" << int(r.scale);
    }
}
