// Timer time base, PWM channel 3 and the update interrupt service.
#include <gtest/gtest.h>

#include "app/key.hpp"
#include "board/peripherals.hpp"
#include "hal/hal.hpp"
#include "hal/regmap.hpp"
#include "hal_fake_bus.hpp"

namespace {

using namespace reg;

// UG sets UIF, as on the chip; SR bits clear where a 0 is written.
void timer_flags(fake::Bus& bus, std::uint32_t tim) {
    // The fake bus has a single write hook, so only the timer passed in gets this behaviour; other
    // timers on the same bus just store what is written. The lambda holds the bus by reference and
    // is stored in that same bus, so it cannot outlive it. Naming the parameter tim does not hide
    // the namespace, since a name before :: is looked up only among namespaces, types and
    // templates.
    bus.on_write = [&bus, tim](std::uint32_t a, std::uint32_t v, unsigned) {
        if (a == tim + tim::EGR && (v & tim::EGR_UG)) bus.regs[tim + tim::SR] |= tim::SR_UIF;
        if (a == tim + tim::SR) bus.regs[a] = bus.regs[a] & v;
    };
}

// Leaves the state at its zero value, which Base_Init treats as a first initialisation. Tests that
// don't want the low-level set-up mark the handle ready themselves.
TimHandle handle(std::uint32_t tim, std::uint32_t psc, std::uint32_t period, bool preload) {
    TimHandle h{};
    h.instance = tim;
    h.init.prescaler = psc;
    h.init.period = period;
    h.init.autoReloadPreload = preload ? TimAutoReloadPreloadEnable : TimAutoReloadPreloadDisable;
    return h;
}

TEST(TimBaseInit, AppliesPeriodAndPrescalerAtOnceWithoutAPendingUpdate) {
    fake::Bus bus;
    const std::uint32_t t = tim::tim3_base;
    timer_flags(bus, t);
    // The counter runs from 0 to the period value, so 374 gives 375 counts.
    TimHandle h = handle(t, 0, 374, true);
    h.state = HalStateReady;
    ASSERT_EQ(HAL_TIM_Base_Init(&h), HalOk);

    EXPECT_EQ(bus.regs[t + tim::ARR], 374u);
    EXPECT_EQ(bus.regs[t + tim::PSC], 0u);
    EXPECT_TRUE(bus.regs[t + tim::CR1] & tim::CR1_ARPE);
    EXPECT_FALSE(bus.regs[t + tim::CR1] & tim::CR1_CEN);
    const long arr = bus.index_of_write(t + tim::ARR), psc = bus.index_of_write(t + tim::PSC);
    const long ug = bus.index_of_write(t + tim::EGR);
    // index_of_write() gives -1 when there was no write, and the comparisons after this line need
    // a real position.
    ASSERT_GE(ug, 0) << "no update generated";
    EXPECT_LT(arr, ug);
    EXPECT_LT(psc, ug);
    // UG sets UIF, so the flag can only be cleared after it; a clear before the update would leave
    // the flag pending.
    EXPECT_GT(bus.index_of_write(t + tim::SR), ug);
    EXPECT_FALSE(bus.regs[t + tim::SR] & tim::SR_UIF) << "the forced update would look like an elapsed period";
}

TEST(TimBaseInit, RunsTheLowLevelSetUpOnlyOnTheFirstInitOfAHandle) {
    fake::Bus bus;
    TimHandle h = handle(tim::tim3_base, 0, 65535, true);
    // A first Init has to switch on the timer's clock and its interrupt, which is number 16 in the
    // NVIC.
    ASSERT_EQ(HAL_TIM_Base_Init(&h), HalOk);
    EXPECT_TRUE(bus.regs[rcc::base + rcc::APB1ENR] & rcc::APB1ENR_TIM3EN);
    EXPECT_EQ(bus.regs[nvic::base + nvic::ISER], 1u << 16);
    // With the log emptied, the checks below see only what the second Init writes.
    bus.log.clear();
    h.init.period = 1599;
    ASSERT_EQ(HAL_TIM_Base_Init(&h), HalOk);
    EXPECT_TRUE(bus.writes_to(rcc::base + rcc::APB1ENR).empty());
    EXPECT_TRUE(bus.writes_to(nvic::base + nvic::ISER).empty());
    EXPECT_EQ(bus.regs[tim::tim3_base + tim::ARR], 1599u);
}

TEST(TimBase, StartAndStopSwitchOnlyTheCounterAndStartItAlsoTheUpdateInterrupt) {
    fake::Bus bus;
    const std::uint32_t t = tim::tim6_base;
    TimHandle h = handle(t, 99, 479, false);
    h.state = HalStateReady;
    ASSERT_EQ(HAL_TIM_Base_Start(&h), HalOk);
    // Exact values show that starting sets CEN and no other control bit, and that the plain start
    // leaves the update interrupt off.
    EXPECT_EQ(bus.regs[t + tim::CR1], tim::CR1_CEN);
    EXPECT_EQ(bus.regs[t + tim::DIER], 0u);
    ASSERT_EQ(HAL_TIM_Base_Stop(&h), HalOk);
    EXPECT_EQ(bus.regs[t + tim::CR1], 0u);
    ASSERT_EQ(HAL_TIM_Base_Start_IT(&h), HalOk);
    EXPECT_EQ(bus.regs[t + tim::CR1], tim::CR1_CEN);
    EXPECT_EQ(bus.regs[t + tim::DIER], tim::DIER_UIE);
}

TEST(TimIrq, UpdateOfTheKeyTimerClearsTheFlagAndScansTheKeys) {
    fake::Bus bus;
    const std::uint32_t t = tim::tim6_base;
    timer_flags(bus, t);
    htim6.instance = t;
    htim3.instance = tim::tim3_base;
    // Counts reads of the input registers of ports C and F in the log. The key scan is visible
    // only through these reads, so they stand for a call to it.
    const auto key_reads = [&bus] {
        unsigned n = 0;
        for (const auto& a : bus.log)
            if (!a.write && (a.addr == gpio::c_base + gpio::IDR || a.addr == gpio::f_base + gpio::IDR)) ++n;
        return n;
    };

    // Written straight into regs, which runs no hook and adds nothing to the log.
    bus.regs[t + tim::SR] = tim::SR_UIF;
    bus.regs[t + tim::DIER] = tim::DIER_UIE;
    HAL_TIM_IRQHandler(&htim6);
    EXPECT_FALSE(bus.regs[t + tim::SR] & tim::SR_UIF);
    EXPECT_GT(key_reads(), 0u) << "Key_Scan not called for htim6";

    // Without UIE the flag is not this handler's business.
    bus.log.clear();
    bus.regs[t + tim::SR] = tim::SR_UIF;
    // The flag is set but its interrupt is off, so the handler must leave the flag alone and not
    // scan.
    bus.regs[t + tim::DIER] = 0;
    HAL_TIM_IRQHandler(&htim6);
    EXPECT_TRUE(bus.regs[t + tim::SR] & tim::SR_UIF);
    EXPECT_EQ(key_reads(), 0u);

    // Another timer's update does not scan the keys.
    bus.log.clear();
    // TIM3 has both flag and enable set, so only the choice of timer can keep the scan from
    // running.
    bus.regs[tim::tim3_base + tim::SR] = tim::SR_UIF;
    bus.regs[tim::tim3_base + tim::DIER] = tim::DIER_UIE;
    HAL_TIM_IRQHandler(&htim3);
    EXPECT_EQ(key_reads(), 0u);
}

TEST(TimPwm, ChannelThreeRunsPwmMode1ActiveHighWithTheNewDutyFromTheFirstPeriod) {
    fake::Bus bus;
    const std::uint32_t t = tim::tim2_base;
    timer_flags(bus, t);
    // One PWM period lasts (959 + 1) * (99 + 1) = 96000 timer clocks, and a pulse of 50 out of 100
    // counts gives half duty.
    TimHandle h = handle(t, 959, 99, false);
    h.state = HalStateReady;
    // Starts as active low, so choosing high polarity must clear a bit and not merely leave it
    // unset.
    bus.regs[t + tim::CCER] = tim::CCER_CC3P;
    TimOcInit oc{};
    oc.ocMode = TimOcPwm1;
    oc.pulse = 50;
    oc.ocPolarity = TimOcPolarityHigh;
    ASSERT_EQ(HAL_TIM_PWM_ConfigChannel(&h, &oc, TimChannel3), HalOk);
    EXPECT_EQ(bus.regs[t + tim::CCMR2], (tim::OCM_PWM1 << tim::CCMR2_OC3M_pos) | tim::CCMR2_OC3PE);
    // Configuring must not switch the output on; that is left to PWM_Start.
    EXPECT_EQ(bus.regs[t + tim::CCER], 0u);
    EXPECT_EQ(bus.regs[t + tim::CCR3], 50u);

    bus.log.clear();
    ASSERT_EQ(HAL_TIM_PWM_Start(&h, TimChannel3), HalOk);
    EXPECT_EQ(bus.regs[t + tim::CCER], tim::CCER_CC3E);
    EXPECT_TRUE(bus.regs[t + tim::CR1] & tim::CR1_CEN);
    // The preloaded compare value is loaded before the counter runs.
    const long ug = bus.index_of_write(t + tim::EGR);
    ASSERT_GE(ug, 0);
    // The compare register is preloaded, so without a forced update the first period would still
    // use the old duty. That update also sets UIF, which must be gone again afterwards.
    EXPECT_LT(ug, bus.index_of_write(t + tim::CR1));
    EXPECT_FALSE(bus.regs[t + tim::SR] & tim::SR_UIF);

    ASSERT_EQ(HAL_TIM_PWM_Stop(&h, TimChannel3), HalOk);
    // Stopping clears the channel's output enable as well as the counter enable.
    EXPECT_EQ(bus.regs[t + tim::CCER], 0u);
    EXPECT_FALSE(bus.regs[t + tim::CR1] & tim::CR1_CEN);

    EXPECT_EQ(HAL_TIM_PWM_ConfigChannel(&h, &oc, 1), HalError);
    TimHandle basic = handle(tim::tim6_base, 0, 1, false);
    // TIM6 is a basic timer without compare outputs, so a PWM start on it has nothing to drive.
    EXPECT_EQ(HAL_TIM_PWM_Start(&basic, TimChannel3), HalError);
}

TEST(TimMaster, TriggerOutputAndMasterSlaveBitFollowTheConfig) {
    fake::Bus bus;
    TimHandle h = handle(tim::tim3_base, 0, 65535, true);
    TimMasterConfig m{TimTrgoUpdate, TimMasterSlaveDisable};
    // The bit is set beforehand to show that disabling master/slave mode really clears it.
    bus.regs[tim::tim3_base + tim::SMCR] = tim::SMCR_MSM;
    ASSERT_EQ(HAL_TIMEx_MasterConfigSynchronization(&h, &m), HalOk);
    EXPECT_EQ(bus.regs[tim::tim3_base + tim::CR2], tim::MMS_UPDATE << tim::CR2_MMS_pos);
    EXPECT_EQ(bus.regs[tim::tim3_base + tim::SMCR], 0u);

    // A basic timer has only reset, enable and update as trigger output.
    TimHandle basic = handle(tim::tim6_base, 99, 479, false);
    // The cast makes a value that the basic timer cannot output, so whether a trigger is accepted
    // must depend on the timer instance.
    TimMasterConfig pulse{static_cast<TimTrgo>(3), TimMasterSlaveDisable};
    EXPECT_EQ(HAL_TIMEx_MasterConfigSynchronization(&basic, &pulse), HalError);
}

}  // namespace
