// The board's status poll (Board::poll_clear, what the host's
// mmio::poll_clear32 calls) against the plain loop of reads and relaxes that
// hal::Bus runs for any other bus: same answer, same accesses, same virtual
// time, same bytes on the wire, also when an interrupt or the end of the run
// comes in the middle of the wait.
#include <gtest/gtest.h>

#include <vector>

#include "hal/bus.hpp"
#include "sim/core.hpp"
#include "tests/model/board_bench.hpp"

namespace {

namespace r = reg::spi;
constexpr std::uint32_t spi_cr1 = r::spi1_base + r::CR1, spi_dr = r::spi1_base + r::DR, spi_sr = r::spi1_base + r::SR;
constexpr std::uint32_t idle_bits = r::SR_FTLVL | r::SR_BSY;

struct Case {
    const char* name;
    unsigned words;           // half-words written to DR before the poll (two frames each)
    bool enabled;             // SPE: without it the FIFO never drains
    std::uint32_t turns;
    std::uint32_t tick_reload;  // SysTick period (0: off); its handler writes one more half-word
    sim::Ticks end_after;       // the run ends this long after the poll starts (0: never)
    bool clears;                // the answer expected
    bool time_up;               // the end comes first
};

struct Outcome {
    bool cleared = false, time_up = false;
    unsigned hooks = 0;  // accesses and relaxes, one hook call each
    sim::Ticks t = 0;
    std::uint32_t sr = 0;
    std::vector<sim::Board::SpiByte> wire;
    unsigned handled = 0;
};

Outcome run(const Case& c, bool plain) {
    sim::BoardOptions o;  // the host run's access and relax costs
    modeltest::Bench k(o);
    k.to_48mhz();
    k.clock_on(reg::rcc::APB2ENR, reg::rcc::APB2ENR_SPI1EN);
    k.clock_on(reg::rcc::AHBENR, reg::rcc::AHBENR_IOPBEN);
    // PB3 and PB5 on SPI1 (AF0), so the panel takes the bytes.
    k.set(reg::gpio::b_base + reg::gpio::MODER, (2u << 6) | (2u << 10));
    const std::uint32_t cr1 = r::CR1_MSTR | r::CR1_SSM | r::CR1_SSI | r::CR1_BIDIMODE | r::CR1_BIDIOE |
                              (1u << r::CR1_BR_pos) | (c.enabled ? r::CR1_SPE : 0u);
    k.w(spi_cr1, cr1);
    if (c.tick_reload != 0) {
        namespace st = reg::systick;
        k.w(st::base + st::RVR, c.tick_reload);
        k.w(st::base + st::CVR, 0);
        k.w(st::base + st::CSR, st::CSR_ENABLE | st::CSR_TICKINT | st::CSR_CLKSOURCE);
    }
    for (unsigned i = 0; i < c.words; ++i) k.b.write(spi_dr, 0x1234u + i, 2);

    Outcome out;
    const sim::Ticks end = c.end_after != 0 ? k.b.now() + c.end_after : sim::never;
    bool in_handler = false;
    // As the host engine's hook: the end of the run, then the exceptions that may pre-empt.
    k.b.set_after_access([&] {
        ++out.hooks;
        if (k.b.now() >= end) throw sim::TimeUp{};
        const int n = k.b.pending_exception(false);
        if (n == 0 || in_handler) return;
        in_handler = true;
        k.b.exception_entered(n);
        k.b.write(spi_dr, 0xA5C3, 2);
        ++out.handled;
        k.b.exception_returned(n);
        in_handler = false;
    });
    modeltest::PlainBus bus(k.b);
    hal::Bus& via = plain ? static_cast<hal::Bus&>(bus) : static_cast<hal::Bus&>(k.b);
    try {
        out.cleared = via.poll_clear(spi_sr, idle_bits, c.turns);
    } catch (const sim::TimeUp&) {
        out.time_up = true;
    }
    k.b.set_after_access(nullptr);
    out.t = k.b.now();
    out.sr = k.b.peek(spi_sr);
    out.wire = k.b.panel_traffic();
    return out;
}

class BoardPoll : public ::testing::TestWithParam<Case> {};

TEST_P(BoardPoll, RunsThePlainLoopsReadsAndRelaxes) {
    const Case& c = GetParam();
    const Outcome board = run(c, false);
    const Outcome plain = run(c, true);
    EXPECT_EQ(plain.cleared, c.clears);
    EXPECT_EQ(plain.time_up, c.time_up);
    if (!c.clears && !c.time_up) {
        EXPECT_EQ(plain.hooks, 4 * c.turns) << "gives up after 2 x turns reads";
    }
    if (c.tick_reload != 0) {
        EXPECT_GT(plain.handled, 0u) << "the interrupt came during the wait";
    }
    EXPECT_EQ(board.cleared, plain.cleared);
    EXPECT_EQ(board.time_up, plain.time_up);
    EXPECT_EQ(board.hooks, plain.hooks);
    EXPECT_EQ(board.handled, plain.handled);
    EXPECT_EQ(board.t, plain.t);
    EXPECT_EQ(board.sr, plain.sr);
    ASSERT_EQ(board.wire.size(), plain.wire.size());
    for (std::size_t i = 0; i < board.wire.size(); ++i) {
        EXPECT_EQ(board.wire[i].byte, plain.wire[i].byte) << i;
        EXPECT_EQ(board.wire[i].t, plain.wire[i].t) << i;
    }
}

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

INSTANTIATE_TEST_SUITE_P(
    Cases, BoardPoll,
    ::testing::Values(Case{"AlreadyIdle", 0, true, 32, 0, 0, true, false},
                      Case{"IdleAfterTwoFrames", 1, true, 32, 0, 0, true, false},
                      Case{"IdleAfterAFullFifo", 2, true, 32, 0, 0, true, false},
                      Case{"NeverIdleGivesUp", 1, false, 32, 0, 0, false, false},
                      Case{"OneTurnGivesUpBeforeTheFrames", 2, true, 1, 0, 0, false, false},
                      Case{"InterruptAddsFramesMidWait", 2, true, 32, 150, 0, true, false},
                      Case{"TimeUpMidWait", 2, true, 32, 0, 70, false, true},
                      Case{"TimeUpAfterAnInterrupt", 2, true, 32, 60, 100, false, true}),
    [](const ::testing::TestParamInfo<Case>& i) { return std::string(i.param.name); });

}  // namespace
