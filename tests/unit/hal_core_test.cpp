// Tick and delay, HAL start-up, the clock switch and NVIC priorities.
#include <gtest/gtest.h>

#include "board/peripherals.hpp"
#include "hal/hal.hpp"
#include "hal/regmap.hpp"
#include "hal_fake_bus.hpp"

namespace {

using namespace reg;
// Runs the HAL against fake::Bus, which holds register values in regs and records accesses in log.
// A test seeds registers, makes HAL calls, then checks the resulting values, or the order of
// logged writes where order matters. clock_tree() plays the hardware's part through on_write,
// turning enable bits into ready flags that the clock code can wait for. uwTick and
// SystemCoreClock are globals changed by the HAL, so tests read them as results too.
constexpr std::uint32_t RVR = systick::base + systick::RVR;
constexpr std::uint32_t CSR = systick::base + systick::CSR;
constexpr std::uint32_t SHPR3 = scb::base + scb::SHPR3;
constexpr std::uint32_t ACR = flash::base + flash::ACR;
constexpr std::uint32_t RCC_CR = rcc::base + rcc::CR;
constexpr std::uint32_t RCC_CR2 = rcc::base + rcc::CR2;
constexpr std::uint32_t RCC_CFGR = rcc::base + rcc::CFGR;

// RCC as far as the clock switch needs it: ready flags follow their enables
// (HSI48 only if it works), SWS follows SW.
void clock_tree(fake::Bus& bus, bool hsi48_works) {
    bus.regs[RCC_CR] = rcc::CR_reset;
    bus.regs[RCC_CR2] = rcc::CR2_reset;
    bus.regs[ACR] = flash::ACR_reset;
    bus.on_write = [&bus, hsi48_works](std::uint32_t a, std::uint32_t v, unsigned) {
        if (a == RCC_CR) bus.regs[a] = (v & rcc::CR_HSION) ? (v | rcc::CR_HSIRDY) : (v & ~rcc::CR_HSIRDY);
        if (a == RCC_CR2 && hsi48_works)
            bus.regs[a] = (v & rcc::CR2_HSI48ON) ? (v | rcc::CR2_HSI48RDY) : (v & ~rcc::CR2_HSI48RDY);
        // A write of SW = HSI48 reads back with the same value in SWS, the sign that the switch is
        // done. SWS bits in the written value are dropped.
        if (a == RCC_CFGR) bus.regs[a] = (v & ~rcc::CFGR_SWS) | ((v & rcc::CFGR_SW) << rcc::CFGR_SWS_pos);
    };
}

class HalDelay : public ::testing::TestWithParam<std::uint32_t> {};

TEST_P(HalDelay, BlocksOneTickMoreThanAsked) {
    fake::Bus bus;
    bus.relaxes_per_tick = 1;
    uwTick = 1234;
    HAL_Delay(GetParam());
    // A wait may begin partway through a tick, so one extra keeps it from ending early: 0 gives 1
    // tick, 500 gives 501.
    EXPECT_EQ(uwTick - 1234u, GetParam() + 1u);
}
INSTANTIATE_TEST_SUITE_P(Waits, HalDelay, ::testing::Values(0u, 1u, 6u, 500u));

TEST(HalTick, CountsOnePerSysTickInterrupt) {
    fake::Bus bus;
    uwTick = 0xFFFF'FFFEu;
    SysTick_Handler();
    EXPECT_EQ(HAL_GetTick(), 0xFFFF'FFFFu);
    SysTick_Handler();
    EXPECT_EQ(HAL_GetTick(), 0u);
}

TEST(HalInit, TurnsPrefetchOnAndTicksEveryMillisecondFromTheResetClockAtTopPriority) {
    fake::Bus bus;
    // Both priority bytes start at 0xC0, so clearing the top one for SysTick shows, and so would
    // damage to PendSV beside it.
    bus.regs[SHPR3] = 0xC0C0'0000;
    bus.regs[ACR] = 0;
    ASSERT_EQ(HAL_Init(), HalOk);
    EXPECT_TRUE(bus.regs[ACR] & flash::ACR_PRFTBE);
    // The counter runs from the reload value down through 0, so one millisecond at 8 MHz needs
    // 8000 - 1.
    EXPECT_EQ(bus.regs[RVR], 7999u);
    EXPECT_EQ(bus.regs[CSR], systick::CSR_CLKSOURCE | systick::CSR_TICKINT | systick::CSR_ENABLE);
    EXPECT_EQ(bus.regs[SHPR3], 0x00C0'0000u) << "SysTick priority 0, PendSV untouched";
    // HAL_MspInit: SYSCFG and PWR clocks.
    EXPECT_TRUE(bus.regs[rcc::base + rcc::APB2ENR] & rcc::APB2ENR_SYSCFGEN);
    EXPECT_TRUE(bus.regs[rcc::base + rcc::APB1ENR] & rcc::APB1ENR_PWREN);
}

TEST(RccClock, SwitchesToHsi48WithTheWaitStateFirstAndRearmsTheTick) {
    fake::Bus bus;
    clock_tree(bus, true);
    // Arms the tick at the reset clock first, so a reload value of 48,000,000 / 1000 - 1 = 47999
    // afterwards proves that the switch rearmed it.
    ASSERT_EQ(HAL_InitTick(0), HalOk);
    SystemClock_Config();

    EXPECT_EQ(SystemCoreClock, 48'000'000u);
    EXPECT_EQ(bus.regs[RVR], 47999u);
    EXPECT_EQ(bus.regs[RCC_CFGR] & rcc::CFGR_SWS, rcc::SW_HSI48 << rcc::CFGR_SWS_pos);
    EXPECT_EQ(bus.regs[RCC_CFGR] & (rcc::CFGR_HPRE | rcc::CFGR_PPRE), 0u);
    EXPECT_EQ(bus.regs[ACR] & flash::ACR_LATENCY, 1u);
    EXPECT_EQ((bus.regs[RCC_CR] & rcc::CR_HSITRIM) >> rcc::CR_HSITRIM_pos, 16u);
    EXPECT_FALSE(bus.regs[rcc::base + rcc::CFGR3] & rcc::CFGR3_I2C1SW) << "I2C1 must stay on HSI";
    const long latency = bus.index_of_write(ACR);
    long sw = -1;
    // Walks the CFGR writes in order, passing those that carry another SW value. ASSERT_GE ends
    // the test before log could be indexed with -1.
    for (unsigned n = 0; sw < 0 || (bus.log[sw].value & rcc::CFGR_SW) != rcc::SW_HSI48; ++n) {
        sw = bus.index_of_write(RCC_CFGR, n);
        ASSERT_GE(sw, 0) << "SW never set to HSI48";
    }
    EXPECT_LT(latency, sw) << "the clock went up before the wait state";
}

TEST(RccClock, Hsi48ThatNeverStartsTimesOutAndTheSystemStaysOnTheResetClock) {
    fake::Bus bus;
    clock_tree(bus, false);
    bus.relaxes_per_tick = 2;
    ASSERT_EQ(HAL_InitTick(0), HalOk);

    RccOscInit osc{};
    osc.oscillatorType = RccOscHsi | RccOscHsi48;
    osc.hsiState = RccOn;
    osc.hsiCalibration = 16;
    osc.hsi48State = RccOn;
    EXPECT_EQ(HAL_RCC_OscConfig(&osc), HalTimeout);
    EXPECT_LE(uwTick, 4u) << "a few milliseconds, not the switch time-out";

    // Asks for the switch although HSI48 never became ready. The refusal must leave SW,
    // SystemCoreClock and the tick's reload value in their 8 MHz state.
    RccClkInit clk{};
    clk.clockType = RccClockHclk | RccClockSysclk | RccClockPclk1;
    clk.sysclkSource = RccSysclkHsi48;
    EXPECT_EQ(HAL_RCC_ClockConfig(&clk, FlashLatency1), HalError);
    EXPECT_EQ(bus.regs[RCC_CFGR] & rcc::CFGR_SW, rcc::SW_HSI);
    EXPECT_EQ(SystemCoreClock, 8'000'000u);
    EXPECT_EQ(bus.regs[RVR], 7999u);
}

struct PriorityCase {
    IrqNumber irq;
    std::uint32_t priority;
    std::uint32_t reg;
    std::uint32_t before, after;
};
class NvicPriority : public ::testing::TestWithParam<PriorityCase> {};

TEST_P(NvicPriority, WritesTheTopTwoBitsOfItsByteWithWordAccessOnly) {
    const PriorityCase c = GetParam();
    fake::Bus bus;
    bus.regs[c.reg] = c.before;
    HAL_NVIC_SetPriority(c.irq, c.priority, 0);
    EXPECT_EQ(bus.regs[c.reg], c.after);
    // ARMv6-M cores take word accesses alone on these registers, so a byte store must not appear
    // in the log.
    for (const auto& a : bus.log) EXPECT_EQ(a.bytes, 4u) << std::hex << a.addr;
}
// Priority p goes to the top two bits of its byte as p << 6: 1 gives 0x40, 2 gives 0x80. The last
// case expects 9 to be clamped to 3 (0xC0); masking it would give 0x40.
INSTANTIATE_TEST_SUITE_P(
    Lines, NvicPriority,
    ::testing::Values(PriorityCase{Tim3Irq, 1, nvic::base + nvic::IPR(4), 0, 0x0000'0040},
                      PriorityCase{Tim6DacIrq, 2, nvic::base + nvic::IPR(4), 0xC0C0'C0C0, 0xC0C0'80C0},
                      PriorityCase{Tim2Irq, 3, nvic::base + nvic::IPR(3), 0x0000'0000, 0xC000'0000},
                      PriorityCase{SysTickIrq, 0, scb::base + scb::SHPR3, 0xC0C0'0000, 0x00C0'0000},
                      PriorityCase{SysTickIrq, 9, scb::base + scb::SHPR3, 0, 0xC000'0000}));

TEST(Nvic, EnablingALineSetsOnlyItsBit) {
    fake::Bus bus;
    HAL_NVIC_EnableIRQ(Tim6DacIrq);
    HAL_NVIC_EnableIRQ(SysTickIrq);  // always enabled: no access
    // A single entry means no read came before the write. ISER sets the bits written as 1 and
    // ignores zeros, so other lines keep their state.
    ASSERT_EQ(bus.log.size(), 1u);
    EXPECT_TRUE(bus.log[0].write);
    EXPECT_EQ(bus.log[0].addr, nvic::base + nvic::ISER);
    EXPECT_EQ(bus.log[0].value, 1u << 17);
}

}  // namespace
