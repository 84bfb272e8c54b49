// TIM2/TIM3/TIM6: time base, buffering, update interrupts and PWM on PB10.
#include <gtest/gtest.h>

#include <vector>

#include "tests/model/board_bench.hpp"

using modeltest::Bench;
namespace t = reg::tim;
namespace rc = reg::rcc;
namespace g = reg::gpio;

namespace {

// Fixture of the timer tests: a fresh board at 48 MHz with TIM2, TIM3, TIM6 and port B clocked, so
// a test can go straight to their registers. With PSC 0 a count lasts one tick, and the expected
// times are exact ticks because register accesses take no time on this bench.
struct Timers : ::testing::Test {
    Bench k;
    void SetUp() override {
        k.to_48mhz();
        k.clock_on(rc::APB1ENR, rc::APB1ENR_TIM2EN | rc::APB1ENR_TIM3EN | rc::APB1ENR_TIM6EN);
        k.clock_on(rc::AHBENR, rc::AHBENR_IOPBEN);
    }
    // Takes the timer's interrupt as a handler would (clear UIF) until `until`;
    // returns the entry times.
    std::vector<sim::Ticks> take_updates(std::uint32_t base, int irq, sim::Ticks until) {
        std::vector<sim::Ticks> times;
        k.w(reg::nvic::base + reg::nvic::ISER, 1u << irq);
        // Steps from one board event to the next. The pending check follows the wait, so a UIF
        // already set on entry is taken at the next event, together with that event's own update.
        // An event exactly at `until` still counts.
        while (true) {
            const sim::Ticks next = k.b.next_event();
            if (next > until) break;
            k.b.idle_until(next);
            // Exception numbers 0 to 15 belong to the core on a Cortex-M, so interrupt n is
            // exception 16 + n.
            if (k.b.pending_exception(false) == 16 + irq) {
                k.b.exception_entered(16 + irq);
                // UIF has to be cleared before the return: the timer holds its interrupt line up
                // while the flag is set, and the same update would be taken again.
                k.w(base + t::SR, 0);
                k.b.exception_returned(16 + irq);
                times.push_back(k.b.now());
            }
        }
        // The last event may lie before `until`; this makes the clock end there exactly, so
        // callers can take their next reference time from it.
        k.b.idle_until(until);
        return times;
    }
    void pb10_on_tim2() {
        // MODER has two bits a pin (2 = alternate function) and AFRH four bits a pin from pin 8
        // on, so PB10 sits at bits 20 and 8. Both are whole-register writes: the other pins of
        // port B become inputs.
        k.w(g::b_base + g::MODER, 2u << 20);
        k.w(g::b_base + g::AFRH, 2u << 8);
    }
    // TIM2 channel 3, PWM mode 1, active high, output on.
    void pwm(std::uint32_t psc, std::uint32_t arr, std::uint32_t ccr, std::uint32_t ccer = t::CCER_CC3E) {
        const std::uint32_t b = t::tim2_base;
        k.w(b + t::PSC, psc);
        k.w(b + t::ARR, arr);
        k.w(b + t::CCR3, ccr);
        k.w(b + t::CCMR2, t::OCM_PWM1 << t::CCMR2_OC3M_pos);
        // UG loads PSC into the running prescaler and restarts the count at 0. Without it the
        // first period would still use the old prescaler, which matters when a test calls this
        // again on a running timer.
        k.w(b + t::EGR, t::EGR_UG);
        k.w(b + t::CCER, ccer);
        k.w(b + t::CR1, t::CR1_CEN);
    }
};

}  // namespace

TEST_F(Timers, Tim6UpdatesAtOneKilohertzWithPsc99Arr479) {
    const std::uint32_t b = t::tim6_base;
    // A period is (99 + 1) * (479 + 1) = 48 000 ticks, 1 ms at 48 MHz.
    k.w(b + t::PSC, 99);
    k.w(b + t::ARR, 479);
    k.w(b + t::EGR, t::EGR_UG);
    // UG has just set UIF; left set, it would raise an interrupt as soon as UIE is enabled.
    k.w(b + t::SR, 0);
    k.w(b + t::DIER, t::DIER_UIE);
    k.w(b + t::CR1, t::CR1_CEN);
    const sim::Ticks t0 = k.b.now();
    const auto times = take_updates(b, reg::irq::TIM6_DAC, t0 + 10 * sim::ticks_per_ms);
    ASSERT_EQ(times.size(), 10u);
    for (std::size_t i = 0; i < times.size(); ++i) EXPECT_EQ(times[i], t0 + (i + 1) * sim::ticks_per_ms);
}

TEST_F(Timers, CounterIsComputedFromTimeAndStopsWithCen) {
    const std::uint32_t b = t::tim3_base;
    k.w(b + t::PSC, 3);
    k.w(b + t::ARR, 999);
    k.w(b + t::EGR, t::EGR_UG);
    k.w(b + t::SR, 0);
    k.w(b + t::CR1, t::CR1_CEN);
    // PSC 3 makes a count last 4 ticks: 1003 ticks are 250 whole counts, and the 3 ticks over must
    // not show in CNT.
    k.run_for(4 * 250 + 3);
    EXPECT_EQ(k.r(b + t::CNT), 250u);
    k.w(b + t::CR1, 0);
    k.run_for(4000);
    EXPECT_EQ(k.r(b + t::CNT), 250u);
    // Ten counts from 990 reach 1000, one past ARR, so the counter is back at 0 with UIF set by
    // that wrap.
    k.w(b + t::CNT, 990);
    k.w(b + t::CR1, t::CR1_CEN);
    k.run_for(4 * 10);
    EXPECT_EQ(k.r(b + t::CNT), 0u) << "wrapped at ARR";
    EXPECT_TRUE(k.r(b + t::SR) & t::SR_UIF);
}

TEST_F(Timers, PrescalerWriteWaitsForTheNextUpdateEvent) {
    const std::uint32_t b = t::tim6_base;
    k.w(b + t::PSC, 0);
    k.w(b + t::ARR, 999);
    k.w(b + t::EGR, t::EGR_UG);
    k.w(b + t::CR1, t::CR1_CEN);
    const sim::Ticks t0 = k.b.now();
    k.b.idle_until(t0 + 500);
    k.w(b + t::PSC, 1);
    EXPECT_EQ(k.r(b + t::PSC), 1u);
    k.b.idle_until(t0 + 900);
    EXPECT_EQ(k.r(b + t::CNT), 900u) << "still one count per tick";
    // The update at tick 1000 brings PSC 1 into force; the 200 ticks after it give 100 counts.
    k.b.idle_until(t0 + 1000 + 2 * 100);
    EXPECT_EQ(k.r(b + t::CNT), 100u) << "after the update: one count per two ticks";
}

// UDIS blocks the update event of UG too: the counter restarts, but PSC and
// ARR stay in their preloads and UIF stays clear.
TEST_F(Timers, UgWithUdisRestartsTheCounterWithoutAnUpdateEvent) {
    const std::uint32_t b = t::tim3_base;
    k.w(b + t::PSC, 0);
    k.w(b + t::ARR, 999);
    // ARR was written while ARPE was off and so holds at once; from here on ARR writes wait in the
    // preload.
    k.w(b + t::CR1, t::CR1_ARPE);
    k.w(b + t::EGR, t::EGR_UG);
    k.w(b + t::SR, 0);
    k.w(b + t::CR1, t::CR1_ARPE | t::CR1_CEN);
    const sim::Ticks t0 = k.b.now();
    k.b.idle_until(t0 + 400);
    k.w(b + t::PSC, 1);
    k.w(b + t::ARR, 99);
    k.w(b + t::CR1, t::CR1_ARPE | t::CR1_UDIS | t::CR1_CEN);
    const sim::Ticks t1 = k.b.now();
    k.w(b + t::EGR, t::EGR_UG);
    EXPECT_EQ(k.r(b + t::CNT), 0u) << "UG still restarts the counter";
    EXPECT_EQ(k.r(b + t::SR) & t::SR_UIF, 0u) << "no update event, no UIF";
    k.b.idle_until(t1 + 500);
    // Had the UG loaded the new values, 500 ticks would be 250 counts of a 100-count period, and
    // CNT would read 50.
    EXPECT_EQ(k.r(b + t::CNT), 500u) << "old prescaler and old ARR still in force";
    // Without UDIS the next UG loads the shadows.
    k.w(b + t::CR1, t::CR1_ARPE | t::CR1_CEN);
    k.w(b + t::EGR, t::EGR_UG);
    EXPECT_TRUE(k.r(b + t::SR) & t::SR_UIF);
    const sim::Ticks t2 = k.b.now();
    k.b.idle_until(t2 + 2 * 150);
    EXPECT_EQ(k.r(b + t::CNT), 50u) << "PSC 1 and ARR 99 now: 300 ticks = 150 counts = one wrap + 50";
}

TEST_F(Timers, ArrIsBufferedOnlyWithArpe) {
    const std::uint32_t b = t::tim3_base;
    k.w(b + t::ARR, 999);
    k.w(b + t::CR1, t::CR1_ARPE);
    k.w(b + t::EGR, t::EGR_UG);
    k.w(b + t::DIER, t::DIER_UIE);
    k.w(b + t::CR1, t::CR1_ARPE | t::CR1_CEN);
    const sim::Ticks t0 = k.b.now();
    k.w(b + t::ARR, 99);  // buffered: this period still runs to 999
    auto times = take_updates(b, reg::irq::TIM3, t0 + 1000 + 300);
    // Updates at 1000, 1100, 1200 and 1300 ticks after t0; the last falls on the end of the wait
    // and is included.
    ASSERT_EQ(times.size(), 4u);
    EXPECT_EQ(times[0], t0 + 1000);
    EXPECT_EQ(times[1], t0 + 1100);
    // Without ARPE the new value acts at once.
    k.w(b + t::CR1, t::CR1_CEN);
    const sim::Ticks t1 = k.b.now();
    const std::uint32_t cnt = k.r(b + t::CNT);
    k.w(b + t::ARR, 49);
    times = take_updates(b, reg::irq::TIM3, t1 + 200);
    ASSERT_FALSE(times.empty());
    // The next check holds only if the count has not passed the new ARR; beyond 49 the counter
    // would run on to its 16-bit end before wrapping.
    ASSERT_LE(cnt, 49u);
    EXPECT_EQ(times[0], t1 + (50 - cnt));
}

TEST_F(Timers, Tim3TrgoPulsesOnEveryUpdate) {
    // Checked through the DAC: each TRGO copies DHR to DOR.
    k.clock_on(rc::APB1ENR, rc::APB1ENR_DACEN);
    const std::uint32_t dac = reg::dac::base;
    k.w(dac + reg::dac::CR, reg::dac::CR_EN1 | reg::dac::CR_TEN1 | (reg::dac::TSEL_TIM3 << reg::dac::CR_TSEL1_pos));
    k.w(dac + reg::dac::DHR12R1, 0x123);
    EXPECT_EQ(k.r(dac + reg::dac::DOR1), 0u) << "waits for the trigger";
    const std::uint32_t b = t::tim3_base;
    k.w(b + t::ARR, 99);
    k.w(b + t::CR2, t::MMS_UPDATE << t::CR2_MMS_pos);
    k.w(b + t::CR1, t::CR1_CEN);
    // After 99 ticks CNT stands at ARR, and the update comes with tick 100, so the trigger is
    // pinned to that one tick.
    k.run_for(99);
    EXPECT_EQ(k.r(dac + reg::dac::DOR1), 0u);
    k.run_for(1);
    EXPECT_EQ(k.r(dac + reg::dac::DOR1), 0x123u);
}

TEST_F(Timers, PwmModeOneOnPb10HasProgrammedFrequencyAndDuty) {
    pb10_on_tim2();
    // Frequency is 48 MHz / ((psc + 1) * (arr + 1)) and duty is ccr / (arr + 1): for the first row
    // 48 MHz / 200 = 240 kHz and 25 / 100 = 25 %.
    struct Case {
        std::uint32_t psc, arr, ccr;
        double hz, duty;
    } cases[] = {
        {1, 99, 25, 240'000.0, 25.0},
        {959, 99, 50, 500.0, 50.0},
        {0, 9, 9, 4'800'000.0, 90.0},
    };
    for (const Case& c : cases) {
        pwm(c.psc, c.arr, c.ccr);
        // Three whole periods give the measurement complete cycles of this case; the 7 ticks more
        // end the run off a period boundary.
        k.run_for(3 * (c.psc + 1) * (c.arr + 1) + 7);
        const auto out = k.b.pwm_out();
        EXPECT_TRUE(out.running);
        EXPECT_EQ(out.psc, c.psc);
        EXPECT_EQ(out.arr, c.arr);
        EXPECT_EQ(out.ccr, c.ccr);
        EXPECT_DOUBLE_EQ(out.out_hz, c.hz) << c.psc;
        EXPECT_DOUBLE_EQ(out.duty_pct, c.duty) << c.psc;
    }
}

TEST_F(Timers, PwmDutyZeroStaysLowAndCcrAboveArrStaysHigh) {
    pb10_on_tim2();
    pwm(0, 99, 0);
    k.run_for(1000);
    EXPECT_FALSE(k.b.pin_level('B', 10));
    // The one entry is the starting level; a compare value of 0 never lets CNT < CCR3 hold, so the
    // pin does not move.
    EXPECT_EQ(k.b.probe_pb10().size(), 1u) << "no edge at all";
    auto out = k.b.pwm_out();
    EXPECT_EQ(out.out_hz, 0.0);
    EXPECT_EQ(out.duty_pct, 0.0);
    // CNT goes no higher than 99, so it stays below 100 and the output never falls. CCR3 has no
    // preload here and acts at once.
    k.w(t::tim2_base + t::CCR3, 100);  // above ARR = 99
    k.run_for(1000);
    EXPECT_TRUE(k.b.pin_level('B', 10));
    EXPECT_EQ(k.b.probe_pb10().size(), 2u) << "one rising edge, then constant";
    out = k.b.pwm_out();
    EXPECT_EQ(out.out_hz, 0.0);
    EXPECT_EQ(out.duty_pct, 100.0);
}

TEST_F(Timers, PwmPolarityEnableAndAlternateFunctionGateThePin) {
    pwm(0, 99, 30, t::CCER_CC3E | t::CCER_CC3P);
    k.run_for(10);
    EXPECT_FALSE(k.b.pin_level('B', 10)) << "PB10 is still an input";
    EXPECT_FALSE(k.b.pwm_out().running);
    pb10_on_tim2();
    EXPECT_FALSE(k.b.pin_level('B', 10)) << "inverted: low while CNT < CCR3";
    // The count goes from 10 to 40, past the compare value 30, where the inverted output is high.
    k.run_for(30);
    EXPECT_TRUE(k.b.pin_level('B', 10));
    k.w(t::tim2_base + t::CCER, 0);
    EXPECT_FALSE(k.b.pin_level('B', 10)) << "CC3E = 0: output off";
}

TEST_F(Timers, Ccr3PreloadWaitsForTheUpdate) {
    pb10_on_tim2();
    const std::uint32_t b = t::tim2_base;
    k.w(b + t::ARR, 99);
    k.w(b + t::CCR3, 50);
    k.w(b + t::CCMR2, (t::OCM_PWM1 << t::CCMR2_OC3M_pos) | t::CCMR2_OC3PE);
    // Moves the preloaded 50 into the active compare register, so the first period already runs
    // with it.
    k.w(b + t::EGR, t::EGR_UG);
    k.w(b + t::CCER, t::CCER_CC3E);
    k.w(b + t::CR1, t::CR1_CEN);
    const sim::Ticks t0 = k.b.now();
    k.b.idle_until(t0 + 10);
    k.w(b + t::CCR3, 20);
    // Count 30 lies between the two compare values: high under 50, low under 20, so the pin level
    // tells which one is in force.
    k.b.idle_until(t0 + 30);
    EXPECT_TRUE(k.b.pin_level('B', 10)) << "old compare value 50 in this period";
    k.b.idle_until(t0 + 100 + 30);
    EXPECT_FALSE(k.b.pin_level('B', 10)) << "new value 20 from the update on";
}

TEST_F(Timers, Pb10ProbeKeepsAboutTheLastSecond) {
    pb10_on_tim2();
    pwm(0, 479, 240);  // 100 kHz: 200 000 edges a second
    k.run_for(sim::ticks_per_second * 3 / 2);
    const auto h = k.b.probe_pb10();
    ASSERT_GT(h.size(), 200'000u);
    // The history may reach back a second and a tenth, plus one period of 480 ticks; the next
    // check wants at least the full second.
    EXPECT_LE(k.b.now() - h.front().t, sim::ticks_per_second + sim::ticks_per_second / 10 + 480);
    EXPECT_GE(k.b.now() - h.front().t, sim::ticks_per_second);
    for (std::size_t i = 1; i < 100; ++i) EXPECT_EQ(h[i].value, 1.0 - h[i - 1].value);
}

// The compare instant is scheduled only for a mode that acts on the match, as
// CCMR2 last said: PWM taken away by a forced level and given back mid-run.
TEST_F(Timers, Ccmr2RewrittenMidRunStartsAndStopsTheMatch) {
    pb10_on_tim2();
    pwm(0, 99, 30);
    k.run_for(3 * 100 + 5);
    EXPECT_DOUBLE_EQ(k.b.pwm_out().duty_pct, 30.0);
    k.w(t::tim2_base + t::CCMR2, 4u << t::CCMR2_OC3M_pos);  // forced low
    // Lets the edge that forcing the level may cause pass before the edges are counted.
    k.run_for(3 * 100);
    const std::size_t edges = k.b.probe_pb10().size();
    k.run_for(3 * 100);
    EXPECT_EQ(k.b.probe_pb10().size(), edges) << "no edges while forced";
    EXPECT_FALSE(k.b.pin_level('B', 10));
    k.w(t::tim2_base + t::CCMR2, t::OCM_PWM1 << t::CCMR2_OC3M_pos);
    // The counter ran on while the output was forced, so the 100-tick periods continue: 48 MHz /
    // 100 = 480 kHz, high for 30 of 100.
    k.run_for(3 * 100 + 5);
    const auto out = k.b.pwm_out();
    EXPECT_DOUBLE_EQ(out.out_hz, 480'000.0);
    EXPECT_DOUBLE_EQ(out.duty_pct, 30.0);
}
