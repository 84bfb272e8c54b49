// Both outputs as the board model sees them at the DAC, its DMA and TIM2's pin.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

#include "app/wave.hpp"
#include "board/peripherals.hpp"
#include "hal/bus.hpp"
#include "hal/regmap.hpp"
#include "sim/board.hpp"
#include "sim/host/host_engine.hpp"
#include "sim/host/power_up.hpp"

namespace {

// Sits between the HAL and the board: at every register access it notes
// whether the table changed since the last one while the stream was running.
class StreamWatch final : public hal::Bus {
public:
    // The starting snapshot keeps whatever the table already held from being counted as a change.
    explicit StreamWatch(sim::Board& b) : board_(b) { snapshot(); }

    std::uint32_t read(std::uint32_t addr, unsigned bytes) override {
        check();
        const std::uint32_t v = board_.read(addr, bytes);
        settle();
        return v;
    }
    // The order matters: a table edit made before this access is judged by the stream state the
    // previous access left, and only then does the write reach the board and a new state get
    // recorded. Settling first would blame edits made just before a start on the stream that start
    // turns on.
    void write(std::uint32_t addr, std::uint32_t value, unsigned bytes) override {
        check();
        board_.write(addr, value, bytes);
        settle();
    }
    void relax() override {
        check();
        board_.relax();
        settle();
    }
    std::uint32_t map_buffer(const void* p, std::uint32_t bytes) override { return board_.map_buffer(p, bytes); }

    // Both count register accesses at which a difference was found, not entries, so a whole
    // rebuild with no register access in between adds one.
    unsigned writesWhileStreaming = 0;
    unsigned tableChanges = 0;

private:
    // Either half is enough: an enabled DMA channel, or a DAC channel with both its enable and its
    // DMA request on. A stop that clears only one of them still counts as streaming.
    bool streaming() const {
        const bool dma = (board_.peek(reg::dma::ch3_base + reg::dma::CCR) & reg::dma::CCR_EN) != 0;
        const std::uint32_t cr = board_.peek(reg::dac::base + reg::dac::CR);
        const bool dac = (cr & reg::dac::CR_EN1) != 0 && (cr & reg::dac::CR_DMAEN1) != 0;
        return dma || dac;
    }
    void snapshot() { std::memcpy(last_.data(), waveData.buf, sizeof waveData.buf); }
    // Compares by content, so rewriting an entry with the same code goes unseen. The new snapshot
    // keeps one change from being counted again at the next access.
    void check() {
        if (std::memcmp(last_.data(), waveData.buf, sizeof waveData.buf) != 0) {
            ++tableChanges;
            if (wasStreaming_) ++writesWhileStreaming;
            snapshot();
        }
    }
    void settle() { wasStreaming_ = streaming(); }

    sim::Board& board_;
    // snapshot() copies sizeof waveData.buf bytes into this, so it must stay at least as large as
    // that buffer.
    std::array<std::uint16_t, 256> last_{};
    bool wasStreaming_ = false;
};

class Outputs : public ::testing::Test {
protected:
    // Stops short of Wave_Init, so a test can build reference tables or change settings before it
    // starts an output.
    void SetUp() override {
        board = host::power_up();
        run([] {
            HAL_Init();
            SystemClock_Config();
            MX_GPIO_Init();
            MX_DMA_Init();
            MX_DAC_Init();
            MX_TIM2_Init();
            MX_TIM3_Init();
            Wave_Init_Num();
        });
    }

    template <typename F>
    void run(F&& f) {
        // The limit is in board time. A failed ASSERT leaves only this helper, so the test body
        // carries on after a time-out.
        ASSERT_TRUE(host::run_for(*board, board->now() + 20 * sim::ticks_per_second, std::forward<F>(f)))
            << "ran out of time";
    }
    // Let the outputs run so the model can measure them.
    void settle(std::uint32_t ms = 40) {
        run([ms] { HAL_Delay(ms); });
    }

    // Reference table; computed before the stream starts, as it pauses TIM3.
    std::vector<std::uint16_t> table(std::uint8_t upper, std::uint8_t lower, std::uint16_t n, std::uint8_t kind) {
        std::array<std::uint16_t, 256> t{};
        run([&] { Set_Waveform12bit(upper, lower, t.data(), n, kind); });
        // n must not exceed the 256 entries of t.
        return {t.begin(), t.begin() + n};
    }

    std::unique_ptr<sim::Board> board;
};

}  // namespace

TEST_F(Outputs, DefaultsStreamFullRangeSineAt500HzAndPwmAt500Hz50Percent) {
    run([] { Wave_Init(); });
    settle();

    const auto dac = board->dac_out();
    EXPECT_TRUE(dac.streaming);
    // 375 counts x 256 samples = 96000 counts per wave, which is 500 Hz at 48 MHz. The PWM below
    // gets there with 960 x 100.
    EXPECT_EQ(dac.tim3_arr, 374u);
    EXPECT_EQ(dac.samples, 256u);
    ASSERT_EQ(dac.table.size(), 256u);
    // Codes run opposite to the voltage: the middle level truncates from 2047.5 to 2047, the crest
    // near entry 64 gives 0 and the trough near entry 191 gives 4094.
    EXPECT_EQ(dac.table[0], 2047);
    EXPECT_EQ(dac.table[1], 1996);
    EXPECT_EQ(dac.table[64], 0);
    EXPECT_EQ(dac.table[191], 4094);
    EXPECT_NEAR(dac.out_hz, 500.0, 0.5);
    EXPECT_EQ(dac.underruns, 0u);

    const auto pwm = board->pwm_out();
    EXPECT_TRUE(pwm.running);
    EXPECT_EQ(pwm.psc, 959u);
    EXPECT_EQ(pwm.arr, 99u);
    EXPECT_EQ(pwm.ccr, 50u);
    EXPECT_NEAR(pwm.out_hz, 500.0, 0.5);
    EXPECT_NEAR(pwm.duty_pct, 50.0, 0.5);
}

TEST_F(Outputs, PrecisionChangeReplaysExactlyTheNewCount) {
    const auto sine60 = table(80, 0, 60, 0);
    const auto sine128 = table(80, 0, 128, 0);
    run([] { Wave_Init(); });
    settle();
    // Entry 100 lies inside the 256-sample table but past the coming count of 60, so it shows
    // whether the rebuild stops at the count.
    const std::uint16_t before = waveData.buf[100];

    waveData.precision = 2;
    run([] {
        Wave_codeNum_Updata();
        Wave_Updata();
    });
    settle();
    auto dac = board->dac_out();
    EXPECT_TRUE(dac.streaming);
    EXPECT_EQ(dac.samples, 60u);
    EXPECT_EQ(dac.table, sine60);
    // 1600 x 60 is again 96000 counts, so the output frequency holds while the sample count drops.
    EXPECT_EQ(dac.tim3_arr, 1599u);
    EXPECT_NEAR(dac.out_hz, 500.0, 0.5);
    EXPECT_EQ(waveData.buf[100], before) << "entries past the count keep their old codes";

    waveData.precision = 1;
    run([] {
        Wave_codeNum_Updata();
        Wave_Updata();
    });
    settle();
    dac = board->dac_out();
    EXPECT_EQ(dac.samples, 128u);
    EXPECT_EQ(dac.table, sine128);
}

TEST_F(Outputs, RebuildFollowsKindLevelsAndFrequency) {
    const auto rectangle = table(60, 20, 256, 3);
    run([] { Wave_Init(); });
    switchWaveFlag = 3;
    waveData.maxVal = 60;
    waveData.minVal = 20;
    waveData.freq = 3;
    waveData.freqScale = 3;
    run([] { Wave_Updata(); });
    settle();
    const auto dac = board->dac_out();
    EXPECT_TRUE(dac.streaming);
    EXPECT_EQ(dac.table, rectangle);
    // 3 x 10^3 Hz with 256 samples asks for 62.5 counts; 62 are used, hence 61 here and 3024.19 Hz
    // instead of 3000.
    EXPECT_EQ(dac.tim3_arr, 61u);
    EXPECT_NEAR(dac.out_hz, 3024.19, 0.5);
}

TEST_F(Outputs, TableIsNeverWrittenWhileTheStreamRuns) {
    StreamWatch watch(*board);
    hal::Bus* const inner = board.get();
    // The watch is attached only around f, so the settle calls between go straight to the board.
    // Its last noted state is then still "streaming", and an update that touched the table before
    // its first register access would be counted.
    auto watched = [&](auto f) {
        run([&] {
            hal::attach_bus(&watch);  // the board stays behind it, interrupts included
            f();
            hal::attach_bus(inner);
        });
    };
    watched([] { Wave_Init(); });
    settle(5);
    // Starts at 1 because the table already holds kind 0; each pass changes both the kind and the
    // upper level, so the contents must differ.
    for (std::uint8_t kind : {1, 2, 3, 0}) {
        switchWaveFlag = kind;
        waveData.maxVal = static_cast<std::uint8_t>(70 - kind);
        watched([] { Wave_Updata(); });
        settle(5);
    }
    waveData.precision = 2;
    watched([] {
        Wave_codeNum_Updata();
        Wave_Updata();
    });
    // Four kinds and the precision change make five rebuilds after the first table. Without this
    // bound, the zero below could come from a probe that saw nothing.
    EXPECT_GE(watch.tableChanges, 5u) << "the probe saw the rebuilds";
    EXPECT_EQ(watch.writesWhileStreaming, 0u);
    EXPECT_TRUE(board->dac_out().streaming);
}

TEST_F(Outputs, PwmDutyAndFrequencyAtThePin) {
    struct Case {
        std::uint16_t freq;
        std::uint8_t scale, duty;
        std::uint32_t psc;
        double hz, duty_pct;
    };
    // The prescaler follows from 48 MHz / (100 x frequency) - 1: 6 x 10^4 Hz gives 8 - 1 = 7. An
    // hz of 0 marks a constant level, which has no frequency to check.
    const Case cases[] = {
        {5, 2, 0, 959, 0, 0},          // constantly low
        {5, 2, 100, 959, 0, 100},      // constantly high
        {5, 2, 25, 959, 500, 25},
        {6, 4, 50, 7, 60000, 50},
        {1, 3, 10, 479, 1000, 10},
        {0, 2, 50, 65535, 7.324, 50},  // 0 Hz: slowest
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.freq << " x 10^" << int(c.scale) << " duty " << int(c.duty));
        pwmData.freq = c.freq;
        pwmData.freqScale = c.scale;
        pwmData.duty = c.duty;
        run([] { pwm_Updata(); });
        // At 7.324 Hz one period takes about 137 ms, so 40 ms would not hold even one; 600 ms
        // holds four.
        settle(c.hz > 0 && c.hz < 100 ? 600 : 40);
        const auto pwm = board->pwm_out();
        EXPECT_TRUE(pwm.running);
        EXPECT_EQ(pwm.psc, c.psc);
        // The period is 100 counts, so the compare value equals the duty in percent.
        EXPECT_EQ(pwm.ccr, c.duty);
        EXPECT_NEAR(pwm.duty_pct, c.duty_pct, 0.5);
        if (c.hz > 0) {
            EXPECT_NEAR(pwm.out_hz, c.hz, c.hz * 0.002);
        }
    }
}

TEST_F(Outputs, PwmDutyAbove100LeavesRunningChannelAlone) {
    run([] { pwm_Updata(); });
    settle();
    pwmData.duty = 101;
    // Changed along with the duty to show that the whole update is skipped: 1 x 10^2 Hz would need
    // a prescaler of 4799, yet 959 must remain.
    pwmData.freq = 1;
    run([] { pwm_Updata(); });
    settle();
    const auto pwm = board->pwm_out();
    EXPECT_TRUE(pwm.running);
    EXPECT_EQ(pwm.psc, 959u);
    EXPECT_EQ(pwm.ccr, 50u);
    EXPECT_NEAR(pwm.out_hz, 500.0, 0.5);
}
