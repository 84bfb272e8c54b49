// Clock tree, SysTick, NVIC/SCB and the bus decode of the board model.
#include <gtest/gtest.h>

#include "tests/model/board_bench.hpp"

using modeltest::Bench;
namespace rc = reg::rcc;
namespace st = reg::systick;
namespace nv = reg::nvic;

namespace {
constexpr std::uint32_t CSR = st::base + st::CSR, RVR = st::base + st::RVR, CVR = st::base + st::CVR;
constexpr std::uint32_t CFGR = rc::base + rc::CFGR, CR2 = rc::base + rc::CR2;

// The write to CVR zeroes the count before ENABLE starts it, so counting begins by loading the
// reload value, whatever was there before.
void start_systick(Bench& k, std::uint32_t reload, std::uint32_t csr) {
    k.w(RVR, reload);
    k.w(CVR, 0);
    k.w(CSR, csr | st::CSR_ENABLE);
}
}  // namespace

// ---------------------------------------------------------------- RCC

TEST(Rcc, SwitchesToHsi48OnlyOnceItIsReady) {
    Bench k;
    EXPECT_EQ(k.b.core_hz(), 8'000'000u);
    EXPECT_EQ(k.r(rc::base + rc::CR) & 3u, 3u);  // HSION, HSIRDY at reset
    // The wait state goes in before the switch; without it the misuse count at the end would not
    // be zero.
    k.w(reg::flash::base + reg::flash::ACR, 0x11);
    k.set(CR2, rc::CR2_HSI48ON);
    // Accesses take no time on this bench, so the oscillator has had none to start up.
    EXPECT_FALSE(k.r(CR2) & rc::CR2_HSI48RDY);
    // Selected before it is ready: SWS stays on HSI and the core stays at 8 MHz.
    k.w(CFGR, rc::SW_HSI48);
    EXPECT_EQ((k.r(CFGR) & rc::CFGR_SWS) >> rc::CFGR_SWS_pos, rc::SW_HSI);
    EXPECT_EQ(k.b.core_hz(), 8'000'000u);
    // The earlier selection is remembered: once the oscillator is ready the switch happens without
    // a second write to CFGR.
    k.run_for(sim::ticks_per_ms);
    EXPECT_TRUE(k.r(CR2) & rc::CR2_HSI48RDY);
    EXPECT_EQ((k.r(CFGR) & rc::CFGR_SWS) >> rc::CFGR_SWS_pos, rc::SW_HSI48);
    EXPECT_EQ(k.b.core_hz(), 48'000'000u);
    EXPECT_EQ(k.b.misuse_count(), 0u);
}

TEST(Rcc, RefusedHsi48KeepsTheCoreOnHsi) {
    auto o = modeltest::exact_options();
    o.refuse_hsi48 = true;
    Bench k(o);
    // The helper's poll is bounded, so it returns and still selects HSI48 although the ready flag
    // stays clear.
    k.to_48mhz();
    k.run_for(10 * sim::ticks_per_ms);
    EXPECT_FALSE(k.r(CR2) & rc::CR2_HSI48RDY);
    EXPECT_EQ(k.r(CFGR) & rc::CFGR_SWS, 0u);
    EXPECT_EQ(k.b.core_hz(), 8'000'000u);
}

TEST(Rcc, FortyEightMegahertzWithoutWaitStateIsMisuse) {
    Bench k;
    k.set(CR2, rc::CR2_HSI48ON);
    k.run_for(sim::ticks_per_ms);
    k.w(CFGR, rc::SW_HSI48);
    // The switch is carried out all the same; the missing wait state is only logged.
    EXPECT_EQ(k.b.core_hz(), 48'000'000u);
    ASSERT_EQ(k.b.misuse_count(), 1u);
    EXPECT_NE(k.b.misuse_log()[0].find("LATENCY"), std::string::npos);
}

TEST(Rcc, AhbDividerSlowsTheCore) {
    Bench k;
    k.to_48mhz();
    // The write replaces the whole register, so the clock selection has to be repeated beside the
    // divider.
    k.w(CFGR, rc::SW_HSI48 | (8u << rc::CFGR_HPRE_pos));  // /2
    EXPECT_EQ(k.b.core_hz(), 24'000'000u);
}

// ---------------------------------------------------------------- SysTick

TEST(SysTick, CountsDownFromReloadAtHclkAndWrapsWithCountflag) {
    Bench k;
    k.to_48mhz();
    start_systick(k, 47'999, st::CSR_CLKSOURCE | st::CSR_TICKINT);
    // A tick is one cycle at 48 MHz, so from here ticks and counts are the same.
    const sim::Ticks t0 = k.b.now();
    // Cleared by the write; RELOAD appears at the next count.
    EXPECT_EQ(k.r(CVR), 0u);
    k.b.idle_until(t0 + 1);
    EXPECT_EQ(k.r(CVR), 47'999u);
    // The first tick loads 47,999 and 30,000 more bring it down to 17,999.
    k.b.idle_until(t0 + 1 + 30'000);
    EXPECT_EQ(k.r(CVR), 17'999u);
    EXPECT_FALSE(k.r(CSR) & st::CSR_COUNTFLAG);
    // The argument is PRIMASK; 0 means nothing can be taken now.
    EXPECT_EQ(k.b.pending_exception(false), 0);
    // 1 -> 0 at 48 000 ticks after the write.
    k.b.idle_until(t0 + 47'999);
    EXPECT_EQ(k.r(CVR), 1u);
    k.b.idle_until(t0 + 48'000);
    EXPECT_EQ(k.r(CVR), 0u);
    EXPECT_EQ(k.b.pending_exception(false), reg::exc::SysTick);
    EXPECT_TRUE(k.r(CSR) & st::CSR_COUNTFLAG);
    // The read just above cleared the flag, so this second read must find it gone.
    EXPECT_FALSE(k.r(CSR) & st::CSR_COUNTFLAG) << "COUNTFLAG clears on reading CSR";
    k.b.idle_until(t0 + 48'001);
    EXPECT_EQ(k.r(CVR), 47'999u);
    // Exactly one wrap per 48 000 ticks.
    k.b.exception_entered(reg::exc::SysTick);
    // Entry and return use up the first pending tick; otherwise it would hide whether the second
    // wrap pends at the right time.
    k.b.exception_returned(reg::exc::SysTick);
    k.b.idle_until(t0 + 2 * 48'000 - 1);
    EXPECT_EQ(k.b.pending_exception(false), 0);
    k.b.idle_until(t0 + 2 * 48'000);
    EXPECT_EQ(k.b.pending_exception(false), reg::exc::SysTick);
}

TEST(SysTick, WithoutClksourceCountsAtHclkOverEight) {
    Bench k;
    k.to_48mhz();
    start_systick(k, 999, 0);
    const sim::Ticks t0 = k.b.now();
    // Each count takes 8 ticks: the first loads 999 and the next 100 leave 899.
    k.b.idle_until(t0 + 8 + 8 * 100);
    EXPECT_EQ(k.r(CVR), 899u);
}

TEST(SysTick, CvrWriteClearsCountflagWithoutException) {
    Bench k;
    start_systick(k, 99, st::CSR_CLKSOURCE);  // no TICKINT
    // At 8 MHz a count lasts 6 ticks, so this is 250 counts, enough for two wraps of 100.
    // COUNTFLAG is therefore set before the write that must clear it.
    k.run_for(6 * 250);
    EXPECT_EQ(k.b.pending_exception(false), 0);
    // The value written does not matter: the count becomes 0, not 1234.
    k.w(CVR, 1234);
    EXPECT_FALSE(k.r(CSR) & st::CSR_COUNTFLAG);
    EXPECT_EQ(k.r(CVR), 0u);
    EXPECT_EQ(k.r(st::base + st::CALIB), 6000u);
}

TEST(SysTick, KeepsCountingAcrossTheClockSwitch) {
    Bench k;
    start_systick(k, 7'999, st::CSR_CLKSOURCE | st::CSR_TICKINT);  // 1 ms at 8 MHz
    k.run_for(6 * 4'001);  // CVR = 4000
    // Of the 4001 counts, the first loads 7999 and the other 4000 lead to 3999.
    EXPECT_EQ(k.r(CVR), 3'999u);
    k.to_48mhz();
    // Sampled after the switch, because waiting for the oscillator lets the counter run on.
    const std::uint32_t at_switch = k.r(CVR);
    const sim::Ticks t = k.b.now();
    // Now one count per tick.
    k.b.idle_until(t + 1000);
    // Taken as doubles so that the difference cannot wrap; one count of slack covers a count
    // already under way.
    EXPECT_NEAR(static_cast<double>(at_switch) - k.r(CVR), 1000.0, 1.0);
}

TEST(SysTick, RelaxNeverJumpsPastAReloadSoCountPollingIsExact) {
    auto o = modeltest::exact_options();
    o.relax_cycles = 4;
    Bench k(o);
    k.to_48mhz();
    start_systick(k, 47'999, st::CSR_CLKSOURCE | st::CSR_TICKINT);
    // Moves past the load, to 47,990, so that subtracting 960 below cannot wrap around zero.
    k.run_for(10);
    // delay_us(20) as the firmware does it: poll the count down by 960.
    const std::uint32_t start = k.r(CVR);
    const std::uint32_t target = start - 960;
    const sim::Ticks t0 = k.b.now();
    while (k.r(CVR) > target) k.b.relax();
    const sim::Ticks waited = k.b.now() - t0;
    EXPECT_GE(waited, 960u);
    // The poll may overshoot by one jump of relax at most.
    EXPECT_LE(waited, 960u + o.relax_jump_ticks);
    // A long wait lands on the reload itself, not past it.
    const sim::Ticks wrap = k.b.next_event();
    while (k.b.now() < wrap) k.b.relax();
    // Holds only if relax cuts its last jump short at the event.
    EXPECT_EQ(k.b.now(), wrap);
}

// ---------------------------------------------------------------- NVIC / SCB

TEST(Nvic, PriorityOrderPicksMostUrgentAndTiesGoToLowerNumber) {
    Bench k;
    k.w(nv::base + nv::ISER, (1u << 16) | (1u << 17) | (1u << 10));
    k.w(nv::base + nv::IPR(4), 0x40u << 0 | 0xFFu << 8);  // IRQ16 = 1, IRQ17 written 0xFF -> 3
    // Each IPR word holds four lines, a byte each: IRQ 10 is byte 2 of word 2, hence the shift by
    // 16. The priority is the top two bits, so 0x40 reads as 1.
    k.w(nv::base + nv::IPR(2), 0x40u << 16);             // IRQ10 = 1
    EXPECT_EQ(k.b.irq_priority(16), 1);
    EXPECT_EQ(k.b.irq_priority(17), 3);
    EXPECT_EQ(k.r(nv::base + nv::IPR(4)) >> 8 & 0xFFu, 0xC0u) << "only bits 7:6 exist";
    k.w(nv::base + nv::ISPR, (1u << 17) | (1u << 16) | (1u << 10));
    // Exceptions are numbered 16 above their IRQ.
    EXPECT_EQ(k.b.pending_exception(false), 16 + 10) << "IRQ 10 and 16 tie at 1: lower number first";
    k.w(nv::base + nv::ICPR, 1u << 10);
    EXPECT_EQ(k.b.pending_exception(false), 16 + 16);
    EXPECT_EQ(k.b.pending_exception(true), 0) << "PRIMASK masks configurable priorities";
    // Disabled lines stay pending but are not taken.
    k.w(nv::base + nv::ICER, 1u << 16);
    // IRQ 16 is more urgent and still pending, but being disabled it gives way to IRQ 17.
    EXPECT_EQ(k.b.pending_exception(false), 16 + 17);
    EXPECT_EQ(k.b.enabled_irqs(), (1u << 17) | (1u << 10));
}

TEST(Nvic, PreemptsOnlyWithStrictlyHigherPriority) {
    Bench k;
    k.w(nv::base + nv::ISER, (1u << 16) | (1u << 17));
    k.w(nv::base + nv::IPR(4), 0x80u << 0 | 0x80u << 8);  // both 2
    // SysTick's priority is the top byte of SHPR3; at 1 it beats the two lines at 2.
    k.w(reg::scb::base + reg::scb::SHPR3, 0x40u << 24);   // SysTick 1
    EXPECT_EQ(k.b.systick_priority(), 1);
    k.w(nv::base + nv::ISPR, 1u << 17);
    ASSERT_EQ(k.b.pending_exception(false), 33);
    // The model does not run handlers, so the test reports entry and return itself, and nested
    // ones must return in reverse order.
    k.b.exception_entered(33);
    EXPECT_EQ(k.b.active_exception(), 33);
    EXPECT_EQ(k.b.execution_priority(), 2);
    EXPECT_EQ((k.r(reg::scb::base + reg::scb::ICSR) & reg::scb::ICSR_VECTACTIVE), 33u);
    k.w(nv::base + nv::ISPR, 1u << 16);
    EXPECT_EQ(k.b.pending_exception(false), 0) << "equal priority never pre-empts";
    // Pends SysTick by software, without the counter running.
    k.w(reg::scb::base + reg::scb::ICSR, reg::scb::ICSR_PENDSTSET);
    ASSERT_EQ(k.b.pending_exception(false), reg::exc::SysTick);
    k.b.exception_entered(reg::exc::SysTick);
    EXPECT_EQ(k.b.active_exception(), reg::exc::SysTick);
    k.b.exception_returned(reg::exc::SysTick);
    k.b.exception_returned(33);
    EXPECT_EQ(k.b.active_exception(), 0);
    // With nothing active the level is 256, below any priority a line can have, so any enabled
    // pending line can be taken.
    EXPECT_EQ(k.b.execution_priority(), 256);
    // IRQ 16 stayed pending throughout and gets its turn now that its equal has returned.
    EXPECT_EQ(k.b.pending_exception(false), 32);
}

TEST(Nvic, LevelLineStillAssertedAtReturnPendsAgain) {
    Bench k;
    k.clock_on(rc::APB1ENR, rc::APB1ENR_TIM6EN);
    const std::uint32_t t6 = reg::tim::tim6_base;
    k.w(nv::base + nv::ISER, 1u << 17);
    k.w(t6 + reg::tim::DIER, reg::tim::DIER_UIE);
    k.w(t6 + reg::tim::EGR, reg::tim::EGR_UG);  // UIF set: line 17 asserted
    ASSERT_EQ(k.b.pending_exception(false), 33);
    k.b.exception_entered(33);
    // While its handler is active, the asserted line does not pend a second time.
    EXPECT_EQ(k.b.pending_exception(false), 0);
    k.b.exception_returned(33);  // handler left UIF set
    ASSERT_EQ(k.b.pending_exception(false), 33);
    k.b.exception_entered(33);
    // The flag must be cleared before the return, since the line's level is looked at then.
    k.w(t6 + reg::tim::SR, 0);  // handler clears the flag
    k.b.exception_returned(33);
    EXPECT_EQ(k.b.pending_exception(false), 0);
    // Clearing the pending bit of a line that is still asserted does not stick.
    k.w(t6 + reg::tim::EGR, reg::tim::EGR_UG);
    k.w(nv::base + nv::ICPR, 1u << 17);
    // The update flag still drives the line, so the pending state comes straight back.
    EXPECT_EQ(k.b.pending_exception(false), 33);
}

TEST(Scb, IdentifiesACortexM0) {
    Bench k;
    EXPECT_EQ(k.r(reg::scb::base + reg::scb::CPUID), 0x410CC200u);
    EXPECT_EQ(k.r(reg::scb::base + reg::scb::CCR), 0x208u);
    EXPECT_EQ(k.r(reg::scb::base + reg::scb::AIRCR), 0xFA050000u);
}

// ---------------------------------------------------------------- bus

TEST(Bus, AccessWithClockOffIsIgnoredReadsZeroAndIsCounted) {
    Bench k;
    const std::uint32_t arr = reg::tim::tim2_base + reg::tim::ARR;
    k.w(arr, 1234);
    EXPECT_EQ(k.r(arr), 0u);
    // The write and the read count separately.
    EXPECT_EQ(k.b.misuse_count(), 2u);
    EXPECT_NE(k.b.misuse_log()[0].find("TIM2"), std::string::npos);
    k.clock_on(rc::APB1ENR, rc::APB1ENR_TIM2EN);
    EXPECT_EQ(k.r(arr), 0u) << "the write before the clock never landed";
    k.w(arr, 1234);
    EXPECT_EQ(k.r(arr), 1234u);
    EXPECT_EQ(k.b.misuse_count(), 2u);
}

TEST(Bus, UnknownAddressesAndNarrowAccessToWordOnlyBlocksAreMisuse) {
    Bench k;
    // The DMA clock is on so that its case below fails for the access width alone.
    k.clock_on(rc::AHBENR, rc::AHBENR_DMA1EN);
    struct Case {
        std::uint32_t addr;
        unsigned bytes;
        bool write;
    } cases[] = {
        {0x4000'2000, 4, false},                          // no block there
        {0x4000'1000 + 0x40, 4, true},                    // TIM6 with its clock off
        {reg::dma::ch3_base + reg::dma::CNDTR, 2, true},  // DMA: words only
        {nv::base + nv::IPR(4), 1, true},                 // NVIC IPR: words only
    };
    // Each case must add exactly one misuse, so one that passed unnoticed cannot be made up for by
    // another.
    std::uint32_t expected = 0;
    for (const Case& c : cases) {
        if (c.write)
            k.b.write(c.addr, 0x55, c.bytes);
        else
            EXPECT_EQ(k.b.read(c.addr, c.bytes), 0u);
        EXPECT_EQ(k.b.misuse_count(), ++expected) << std::hex << c.addr;
    }
    // The refused narrow writes must have left both registers untouched.
    EXPECT_EQ(k.r(reg::dma::ch3_base + reg::dma::CNDTR), 0u);
    EXPECT_EQ(k.r(nv::base + nv::IPR(4)), 0u);
    // The DAC's clock is off here: an address counts as mapped whether or not its block is
    // clocked.
    EXPECT_TRUE(k.b.maps(reg::dac::base + reg::dac::DOR1));
    EXPECT_FALSE(k.b.maps(0x4000'2000));
}

TEST(Bus, AccessesCostCoreCyclesAtTheCurrentClock) {
    // Not the bench's exact options, whose accesses are free; here the cost itself is measured.
    sim::BoardOptions o;
    o.access_cycles = 2;
    Bench k(o);
    const sim::Ticks t0 = k.b.now();
    k.r(rc::base + rc::CR);
    // A cycle at 8 MHz is 6 ticks, so two make 12.
    EXPECT_EQ(k.b.now() - t0, 12u) << "2 cycles of 8 MHz";
    int hooks = 0;
    // Installed after the first read, so only the read and the relax that follow are counted.
    k.b.set_after_access([&] { ++hooks; });
    k.r(rc::base + rc::CR);
    k.b.relax();
    EXPECT_EQ(hooks, 2);
}

TEST(Bus, ScheduledCallbacksRunAtTheirTime) {
    Bench k;
    std::vector<sim::Ticks> seen;
    // Scheduled later time first, so the result shows order by time and not by registration.
    k.b.schedule_at(500, [&] { seen.push_back(k.b.now()); });
    k.b.schedule_at(200, [&] { seen.push_back(k.b.now()); });
    // One long wait covers both callbacks, yet each must see its own time, not 1000.
    k.b.idle_until(1000);
    EXPECT_EQ(seen, (std::vector<sim::Ticks>{200, 500}));
}
