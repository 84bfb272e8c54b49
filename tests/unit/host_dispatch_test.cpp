// The host run takes interrupts by priority and nests them where the NVIC
// allows, through a handler table of the test's own.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "hal/regmap.hpp"
#include "sim/board.hpp"
#include "sim/host/host_engine.hpp"

namespace {

namespace nv = reg::nvic;
namespace st = reg::systick;

constexpr int tim3_exc = reg::exc::irq0 + reg::irq::TIM3;
constexpr int tim6_exc = reg::exc::irq0 + reg::irq::TIM6_DAC;

sim::Board* g_board = nullptr;
std::vector<std::string> g_log;
bool g_in_tim6 = false;

void spin_ms(double ms) {
    const sim::Ticks until = g_board->now() + static_cast<sim::Ticks>(ms * sim::ticks_per_ms);
    while (g_board->now() < until) g_board->read(st::base + st::CVR, 4);
}

void on_systick() { g_log.push_back(g_in_tim6 ? "systick in tim6" : "systick"); }
void on_tim3() { g_log.push_back("tim3"); }
void on_tim6() {
    // A long handler: 1 ms of register accesses.
    g_log.push_back("tim6 start");
    g_in_tim6 = true;
    spin_ms(1.0);
    g_in_tim6 = false;
    g_log.push_back("tim6 end");
}
void unexpected() { g_log.push_back("unexpected exception"); }

struct Table {
    VectorEntry v[vector_count];
    Table() {
        for (auto& e : v) e = unexpected;
        v[reg::exc::SysTick] = on_systick;
        v[tim3_exc] = on_tim3;
        v[tim6_exc] = on_tim6;
    }
};

struct HostDispatch : ::testing::Test {
    sim::Board board{sim::BoardOptions{}};
    Table table;
    void SetUp() override {
        g_board = &board;
        g_log.clear();
        g_in_tim6 = false;
    }
    void TearDown() override { g_board = nullptr; }
    void w(std::uint32_t a, std::uint32_t v) { board.write(a, v, 4); }
    // Priorities 0..3 of TIM3 (IRQ 16), TIM6_DAC (IRQ 17) and SysTick.
    void priorities(unsigned tim3, unsigned tim6, unsigned systick) {
        w(nv::base + nv::IPR(4), (tim3 << 6) | (tim6 << 14));
        w(reg::scb::base + reg::scb::SHPR3, systick << 30);
    }
    // SysTick every 100 us at the 8 MHz reset clock.
    void start_systick() {
        w(st::base + st::RVR, 799);
        w(st::base + st::CVR, 0);
        w(st::base + st::CSR, st::CSR_ENABLE | st::CSR_TICKINT | st::CSR_CLKSOURCE);
    }
    std::size_t count(const std::string& what) const {
        std::size_t n = 0;
        for (const auto& s : g_log) n += s == what;
        return n;
    }
};

struct NestCase {
    unsigned systick_prio, tim6_prio;
    bool nests;
};

class SysTickAgainstLongHandler : public HostDispatch, public ::testing::WithParamInterface<NestCase> {};

TEST_P(SysTickAgainstLongHandler, PreemptsOnlyWhenMoreUrgent) {
    const NestCase c = GetParam();
    const bool returned = host::run_for(
        board, 100 * sim::ticks_per_ms,
        [&] {
            priorities(0, c.tim6_prio, c.systick_prio);
            w(nv::base + nv::ISER, 1u << reg::irq::TIM6_DAC);
            start_systick();
            spin_ms(0.25);
            w(nv::base + nv::ISPR, 1u << reg::irq::TIM6_DAC);
            spin_ms(2.0);
        },
        table.v);
    ASSERT_TRUE(returned);
    ASSERT_EQ(count("tim6 start"), 1u);
    ASSERT_EQ(count("tim6 end"), 1u);
    EXPECT_EQ(count("unexpected exception"), 0u);
    if (c.nests) {
        // About ten ticks fall inside the 1 ms handler; each runs at once.
        EXPECT_GE(count("systick in tim6"), 9u);
    } else {
        EXPECT_EQ(count("systick in tim6"), 0u);
        // The tick that came during the handler waited for its end and ran once.
        const auto end = std::find(g_log.begin(), g_log.end(), "tim6 end");
        ASSERT_NE(end, g_log.end());
        ASSERT_NE(end + 1, g_log.end());
        EXPECT_EQ(*(end + 1), "systick");
    }
    EXPECT_EQ(board.active_exception(), 0);
}

INSTANTIATE_TEST_SUITE_P(Priorities, SysTickAgainstLongHandler,
                         ::testing::Values(NestCase{1, 2, true}, NestCase{0, 3, true}, NestCase{2, 2, false},
                                           NestCase{3, 2, false}));

TEST_F(HostDispatch, PendingInterruptsRunMostUrgentFirst) {
    const bool returned = host::run_for(
        board, 100 * sim::ticks_per_ms,
        [&] {
            w(nv::base + nv::ISER, (1u << reg::irq::TIM3) | (1u << reg::irq::TIM6_DAC));
            priorities(2, 1, 0);
            // Both pend in one write: TIM6_DAC (1) goes before TIM3 (2).
            w(nv::base + nv::ISPR, (1u << reg::irq::TIM3) | (1u << reg::irq::TIM6_DAC));
            priorities(1, 1, 0);
            // Equal priorities: the lower IRQ number first.
            w(nv::base + nv::ISPR, (1u << reg::irq::TIM3) | (1u << reg::irq::TIM6_DAC));
        },
        table.v);
    ASSERT_TRUE(returned);
    EXPECT_EQ(g_log, (std::vector<std::string>{"tim6 start", "tim6 end", "tim3", "tim3", "tim6 start", "tim6 end"}));
}

// A run whose time is up inside a handler leaves the NVIC in thread mode:
// the next run on the same board takes that interrupt again.
TEST_F(HostDispatch, TimeUpInsideAHandlerLeavesNoExceptionActive) {
    const sim::Ticks end = 2 * sim::ticks_per_ms;
    const bool returned = host::run_for(
        board, end,
        [&] {
            w(nv::base + nv::ISER, 1u << reg::irq::TIM6_DAC);
            w(nv::base + nv::ISPR, 1u << reg::irq::TIM6_DAC);
            spin_ms(0.3);
            w(nv::base + nv::ISPR, 1u << reg::irq::TIM6_DAC);  // the second call runs past the end
            spin_ms(10.0);
        },
        table.v);
    ASSERT_FALSE(returned);
    EXPECT_EQ(count("tim6 start"), 2u);
    EXPECT_EQ(count("tim6 end"), 1u);
    EXPECT_EQ(board.active_exception(), 0);
    EXPECT_EQ(board.execution_priority(), 256);

    g_log.clear();
    ASSERT_TRUE(host::run_for(
        board, board.now() + 10 * sim::ticks_per_ms,
        [&] {
            w(nv::base + nv::ISPR, 1u << reg::irq::TIM6_DAC);
            spin_ms(2.0);
        },
        table.v));
    EXPECT_EQ(g_log, (std::vector<std::string>{"tim6 start", "tim6 end"}));
}

}  // namespace
