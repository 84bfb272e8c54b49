// The board set-up on the board model: clocks, tick, timers, interrupt lines,
// every pin of the pin map, and start-up surviving a set-up call that fails.
#include <gtest/gtest.h>

#include <memory>
#include <utility>

#include "app/main.hpp"
#include "app/menu.hpp"
#include "board/peripherals.hpp"
#include "hal/bus.hpp"
#include "hal/hal.hpp"
#include "hal/mmio.hpp"
#include "hal/regmap.hpp"
#include "sim/board.hpp"
#include "sim/host/host_engine.hpp"
#include "sim/host/power_up.hpp"

// Runs the firmware's set-up code on a simulated board and checks the clocks, registers, pins and
// interrupt state it leaves behind. A fixture test first calls start(), which powers up a board
// and runs board_set_up on it. Further firmware calls then go through run(), under a limit of
// virtual time, and the result is inspected from outside with peek() and the board's own queries.
// The last test does without the fixture and runs the whole of wavegen_main, with a clock call
// made to fail.
extern "C" int wavegen_main(void);

namespace {

using namespace reg;

std::uint32_t mmio_read_cnt() { return mmio::read32(tim::tim3_base + tim::CNT); }

// Set-up is an explicit start() rather than a gtest SetUp(), so that a test can choose the board
// options first. Until start() has run, board is null and neither run() nor peek() may be called.
class BoardSetUp : public ::testing::Test {
protected:
    void start(sim::BoardOptions options = {}) {
        board = host::power_up(options);
        run(board_set_up);
    }
    template <typename F>
    void run(F&& f) {
        // The deadline is absolute, hence now() plus ten seconds. A failed ASSERT here leaves only
        // run(), not the calling test, which goes on to its own checks.
        ASSERT_TRUE(host::run_for(*board, board->now() + 10 * sim::ticks_per_second, std::forward<F>(f)))
            << "ran out of virtual time";
    }
    std::uint32_t peek(std::uint32_t addr) const { return board->peek(addr); }

    std::unique_ptr<sim::Board> board;
};

TEST_F(BoardSetUp, RunsAt48MHzWithA1msTickAtTopPriorityAndNothingElseRunning) {
    start();
    EXPECT_EQ(board->core_hz(), 48'000'000u);
    EXPECT_EQ(SystemCoreClock, 48'000'000u);
    // SysTick counts from the reload value down through 0, so a period is RVR + 1 clocks: 48 000
    // 000 / 1000 - 1 = 47 999.
    EXPECT_EQ(peek(systick::base + systick::RVR), 47999u);
    EXPECT_TRUE(peek(systick::base + systick::CSR) & systick::CSR_ENABLE);
    EXPECT_EQ(board->systick_priority(), 0u);
    // At 48 MHz the STM32F0 flash needs one wait state; with none, instruction fetches would be
    // unreliable.
    EXPECT_EQ(peek(flash::base + flash::ACR) & (flash::ACR_LATENCY | flash::ACR_PRFTBE), 1u | flash::ACR_PRFTBE);
    // With this bit clear I2C1 runs from the 8 MHz HSI, so its timing value does not depend on the
    // system clock.
    EXPECT_FALSE(peek(rcc::base + rcc::CFGR3) & rcc::CFGR3_I2C1SW);

    // Configured but idle: no timer counts, the DAC and its DMA are off.
    for (std::uint32_t t : {tim::tim2_base, tim::tim3_base, tim::tim6_base})
        EXPECT_FALSE(peek(t + tim::CR1) & tim::CR1_CEN) << std::hex << t;
    EXPECT_FALSE(peek(dac::base + dac::CR) & (dac::CR_EN1 | dac::CR_DMAEN1));
    EXPECT_FALSE(peek(dma::ch3_base + dma::CCR) & dma::CCR_EN);
    // BOFF1 is in the mask but not in the expected value: the bit must be clear, which keeps the
    // DAC output buffer on.
    EXPECT_EQ(peek(dac::base + dac::CR) & (dac::CR_TSEL1 | dac::CR_TEN1 | dac::CR_BOFF1),
              (dac::TSEL_TIM3 << dac::CR_TSEL1_pos) | dac::CR_TEN1);
    EXPECT_EQ(peek(i2c::i2c1_base + i2c::TIMINGR), 0x2000090Eu);
    EXPECT_EQ(board->misuse_count(), 0u) << (board->misuse_log().empty() ? "" : board->misuse_log().front());
}

TEST_F(BoardSetUp, EnablesOnlyTim3AtPriority1AndTim6DacAtPriority2) {
    start();
    // The whole mask is compared, so any additional enabled line fails the test too.
    EXPECT_EQ(board->enabled_irqs(), (1u << irq::TIM3) | (1u << irq::TIM6_DAC));
    EXPECT_EQ(board->irq_priority(irq::TIM3), 1u);
    EXPECT_EQ(board->irq_priority(irq::TIM6_DAC), 2u);
}

// Counts the key timer's update services (each clears UIF) on the way to the board.
class UpdateCounter final : public hal::Bus {
public:
    explicit UpdateCounter(sim::Board& b) : board_(b) {}
    std::uint32_t read(std::uint32_t a, unsigned n) override { return board_.read(a, n); }
    void write(std::uint32_t a, std::uint32_t v, unsigned n) override {
        // The status flags are cleared by writing 0 and unaffected by writing 1, so a write with
        // the UIF bit at 0 is the one that acknowledges an update.
        if (a == tim::tim6_base + tim::SR && !(v & tim::SR_UIF)) ++updates;
        board_.write(a, v, n);
    }
    void relax() override { board_.relax(); }
    std::uint32_t map_buffer(const void* p, std::uint32_t n) override { return board_.map_buffer(p, n); }
    unsigned updates = 0;

private:
    sim::Board& board_;
};

TEST_F(BoardSetUp, KeyTimerInterruptsEveryMillisecondOnceStarted) {
    start();
    UpdateCounter counter(*board);
    run([&] {
        HAL_TIM_Base_Start_IT(&htim6);
        HAL_Delay(10);  // let the first update come
        // The counter goes in only after the timer is started and settled, so writes made while
        // starting it are not counted. The board must be attached again before the test ends,
        // because counter is a local object.
        hal::attach_bus(&counter);
        HAL_Delay(99);  // 100 ms
        hal::attach_bus(board.get());
    });
    // One update either way is allowed, as the window's edges need not line up with the timer's.
    EXPECT_GE(counter.updates, 99u);
    EXPECT_LE(counter.updates, 101u);
}

TEST_F(BoardSetUp, SampleClockCountsAt48MHzWithItsUpdateAsTrigger) {
    start();
    EXPECT_EQ(peek(tim::tim3_base + tim::ARR), 65535u);
    EXPECT_TRUE(peek(tim::tim3_base + tim::CR1) & tim::CR1_ARPE);
    EXPECT_EQ(peek(tim::tim3_base + tim::CR2) & tim::CR2_MMS, tim::MMS_UPDATE << tim::CR2_MMS_pos);
    std::uint32_t c0 = 0, c1 = 0;
    sim::Ticks t0 = 0, t1 = 0;
    run([&] {
        HAL_TIM_Base_Start(&htim3);
        c0 = mmio_read_cnt();
        t0 = board->now();
        HAL_Delay(0);  // under a millisecond: no wrap at 65 536 counts
        // At most 1 ms passes, or 48 000 counts, so c1 - c0 needs no correction for a reload.
        c1 = mmio_read_cnt();
        t1 = board->now();
        HAL_TIM_Base_Stop(&htim3);
    });
    // Guards the division below against a zero interval.
    ASSERT_GT(t1, t0);
    const double rate = static_cast<double>(c1 - c0) / static_cast<double>(t1 - t0) * sim::ticks_per_second;
    EXPECT_NEAR(rate, 48e6, 48e6 * 0.01);
}

// Expected settings of one pin, in the encoding of the GPIO registers; otype 1 is open drain, 0
// push-pull.
struct PinCase {
    char port;
    unsigned n;
    unsigned mode, otype, speed, pull, af;
};
class PinMap : public BoardSetUp, public ::testing::WithParamInterface<PinCase> {};

TEST_P(PinMap, PinIsSetAsTheBoardNeedsIt) {
    const PinCase c = GetParam();
    start();
    const auto p = board->pin(c.port, c.n);
    EXPECT_EQ(p.mode, c.mode);
    EXPECT_EQ(p.otype, c.otype);
    EXPECT_EQ(p.speed, c.speed);
    EXPECT_EQ(p.pull, c.pull);
    EXPECT_EQ(p.af, c.af);
}
constexpr unsigned IN = gpio::MODE_INPUT, OUT = gpio::MODE_OUTPUT, AF = gpio::MODE_ALTERNATE, AN = gpio::MODE_ANALOG;
constexpr unsigned LOW = gpio::SPEED_LOW, HIGH = gpio::SPEED_HIGH;
constexpr unsigned NOPULL = gpio::PULL_NONE, UP = gpio::PULL_UP, DOWN = gpio::PULL_DOWN;
// PB6 and PB7 are the open-drain rows with pull-ups, as an I2C bus needs: devices only pull the
// lines low.
INSTANTIATE_TEST_SUITE_P(
    Board, PinMap,
    ::testing::Values(PinCase{'A', 4, AN, 0, LOW, NOPULL, 0}, PinCase{'A', 15, OUT, 0, LOW, NOPULL, 0},
                      PinCase{'B', 4, OUT, 0, LOW, NOPULL, 0}, PinCase{'B', 3, AF, 0, HIGH, NOPULL, 0},
                      PinCase{'B', 5, AF, 0, HIGH, NOPULL, 0}, PinCase{'B', 6, AF, 1, HIGH, UP, 1},
                      PinCase{'B', 7, AF, 1, HIGH, UP, 1}, PinCase{'B', 10, AF, 0, LOW, NOPULL, 2},
                      PinCase{'C', 13, IN, 0, LOW, DOWN, 0}, PinCase{'C', 14, IN, 0, LOW, DOWN, 0},
                      PinCase{'C', 15, IN, 0, LOW, DOWN, 0}, PinCase{'F', 0, IN, 0, LOW, DOWN, 0},
                      PinCase{'F', 1, IN, 0, LOW, DOWN, 0},
                      // Debug pins and a spare pin keep their reset state.
                      PinCase{'A', 13, AF, 0, HIGH, UP, 0}, PinCase{'A', 14, AF, 0, LOW, DOWN, 0},
                      PinCase{'B', 0, IN, 0, LOW, NOPULL, 0}));

TEST_F(BoardSetUp, HoldsThePanelInResetAndReadsNoKeyPressed) {
    start();
    EXPECT_FALSE(board->pin_level('B', 4)) << "panel out of reset";
    EXPECT_FALSE(board->pin_level('A', 15));
    GpioPinState keys[5]{};
    run([&] {
        keys[0] = HAL_GPIO_ReadPin(&gpioC, gpioPin(13));
        keys[1] = HAL_GPIO_ReadPin(&gpioC, gpioPin(14));
        keys[2] = HAL_GPIO_ReadPin(&gpioC, gpioPin(15));
        keys[3] = HAL_GPIO_ReadPin(&gpioF, gpioPin(0));
        keys[4] = HAL_GPIO_ReadPin(&gpioF, gpioPin(1));
    });
    for (int i = 0; i < 5; ++i) EXPECT_EQ(keys[i], GpioPinReset) << "key " << i;
    // Pressing a key after the idle reading shows that the pin follows the key: PF1 goes from low,
    // held by its pull-down, to high.
    board->set_key(sim::Key::up, true);
    run([&] { keys[4] = HAL_GPIO_ReadPin(&gpioF, gpioPin(1)); });
    EXPECT_EQ(keys[4], GpioPinSet);
}

TEST_F(BoardSetUp, RefusedHsi48LeavesTheRestOfTheSetUpAndAWorkingTick) {
    sim::BoardOptions o;
    o.refuse_hsi48 = true;
    start(o);
    EXPECT_EQ(board->core_hz(), 8'000'000u);
    EXPECT_EQ(SystemCoreClock, 8'000'000u);
    // 8 000 000 / 1000 - 1 = 7999. A reload left at 47 999 would stretch each tick to 48 000 / 8
    // MHz = 6 ms.
    EXPECT_EQ(peek(systick::base + systick::RVR), 7999u) << "the tick must stay 1 ms on the clock that runs";
    // Every later set-up call still ran.
    EXPECT_EQ(peek(tim::tim6_base + tim::ARR), 479u);
    // Same value as at full speed, since I2C1 is not clocked from the system clock.
    EXPECT_EQ(peek(i2c::i2c1_base + i2c::TIMINGR), 0x2000090Eu);
    EXPECT_EQ(board->pin('B', 10).af, 2u);
    EXPECT_EQ(board->enabled_irqs(), (1u << irq::TIM3) | (1u << irq::TIM6_DAC));
}

TEST(Startup, MainReachesItsLoopEvenWhenAClockCallFails) {
    sim::BoardOptions o;
    o.refuse_hsi48 = true;
    const auto powered = host::power_up(o);
    sim::Board& board = *powered;
    // Here false is the good outcome: time ran out with main still running. A hang during set-up
    // would look the same, so the checks below look for effects of the loop itself.
    const bool returned = host::run_for(board, 8 * sim::ticks_per_second, [] { wavegen_main(); });
    EXPECT_FALSE(returned) << "main returned";
    EXPECT_EQ(menuSwitch[0], 0) << "no pass of the main loop handled the refresh";
    EXPECT_EQ(changeflag2, 0) << "the first pass did not draw the labels";
    EXPECT_TRUE(board.dac_out().streaming);
    EXPECT_TRUE(board.pwm_out().running);
}

}  // namespace
