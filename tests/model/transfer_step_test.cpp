// A transfer and its wait in one call (Board::write_poll_clear, what the
// host's HAL_SPI_Transmit calls) against the write and the plain loop of reads
// and relaxes that hal::Bus runs for any other bus: same answer, same hook
// calls, same virtual time, same SPI state, same bytes and pixels at the
// panel. The sweep puts a timer's events, an interrupt whose handler sends a
// byte, and the end of the run at every offset of the wait; a hook called at
// every access keeps the step away.
#include <gtest/gtest.h>

#include <array>

#include <string>
#include <vector>

#include "hal/bus.hpp"
#include "sim/core.hpp"
#include "tests/model/board_bench.hpp"

namespace {

namespace r = reg::spi;
namespace g = reg::gpio;
constexpr std::uint32_t spi_cr1 = r::spi1_base + r::CR1, spi_cr2 = r::spi1_base + r::CR2,
                        spi_dr = r::spi1_base + r::DR, spi_sr = r::spi1_base + r::SR;
constexpr std::uint32_t idle_bits = r::SR_FTLVL | r::SR_BSY;

struct Link {
    const char* name;
    unsigned br;              // SCK = PCLK / 2^(br+1)
    unsigned bytes;           // 1 or 2 per transfer
    bool pixels;              // the panel in memory write, not keeping its traffic: the pixel path
    std::uint32_t cr1_extra;  // e.g. LSBFIRST: frames the one step does not take
    bool frames16;            // 16-bit frames
    bool queued;              // a frame already waiting when the transfer starts
    unsigned access_cycles = 16, relax_cycles = 4;  // the host run's, or others
    unsigned relax_jump_ticks = 48;
};

struct Sweep {
    unsigned tick_reload;  // SysTick period in cycles (0: off); its handler sends one byte
    unsigned timer_arr;    // TIM3 period in cycles (0: off), update events without an interrupt
    sim::Ticks end_after;  // the run ends this long after the transfers start (0: never)
    std::uint32_t turns;
    bool every_access = false;  // the hook called after every access, not only when it may act
    // TIM3 triggers the DAC fed by DMA: events on the plain run, run ahead on the stepped one.
    bool dac_stream = false;
    // TIM2's PWM on PB10 with this period in cycles (0: off), run ahead on the stepped run.
    unsigned pwm_arr = 0;
    unsigned transfers = 6;
    // A call to the board between two transfers, after the one numbered `between_at`.
    enum Between { nothing, dc_low, sr_read, relaxes, idle, new_deadline } between = nothing;
    unsigned between_at = 0;
};

struct Outcome {
    std::vector<int> answers;  // per transfer: 1 cleared, 0 gave up
    bool time_up = false;
    unsigned hooks = 0, handled = 0;
    sim::Ticks t = 0;
    std::uint32_t sr = 0;
    std::vector<sim::Board::SpiByte> wire;
    std::vector<std::uint16_t> frame;
    std::vector<std::string> rule_breaks;
    sim::Board::TransferSteps steps;
    std::vector<sim::ProbeSample> pa4, pb10;
    std::uint64_t stream_starts = 0;
};

Outcome run(const Link& s, const Sweep& w, bool plain) {
    sim::BoardOptions o;
    o.access_cycles = s.access_cycles;
    o.relax_cycles = s.relax_cycles;
    o.relax_jump_ticks = s.relax_jump_ticks;
    o.panel_traffic = !s.pixels;
    o.stream_ahead = (w.dac_stream || w.pwm_arr != 0) && !plain;
    modeltest::Bench k(o);
    std::array<std::uint16_t, 5> table{{10, 1000, 2000, 3000, 4000}};
    k.to_48mhz();
    k.clock_on(reg::rcc::APB2ENR, reg::rcc::APB2ENR_SPI1EN);
    k.clock_on(reg::rcc::AHBENR, reg::rcc::AHBENR_IOPAEN | reg::rcc::AHBENR_IOPBEN);
    // PB3 and PB5 on SPI1 (AF0); D/C (PA15) and the panel's reset (PB4) driven high.
    k.w(g::b_base + g::MODER, (2u << 6) | (2u << 10) | (1u << 8));
    k.w(g::b_base + g::ODR, 1u << 4);
    k.w(g::a_base + g::MODER, k.r(g::a_base + g::MODER) | (1u << 30));
    const auto dc = [&](bool high) { k.w(g::a_base + g::BSRR, high ? 1u << 15 : 1u << 31); };
    const std::uint32_t cr1 = r::CR1_MSTR | r::CR1_SSM | r::CR1_SSI | r::CR1_BIDIMODE | r::CR1_BIDIOE |
                              (s.br << r::CR1_BR_pos) | r::CR1_SPE | s.cr1_extra;
    if (s.frames16) k.w(spi_cr2, (k.r(spi_cr2) & ~r::CR2_DS) | (15u << r::CR2_DS_pos));
    k.w(spi_cr1, cr1);
    const auto send = [&](std::uint32_t v, unsigned n) {
        k.b.write(spi_dr, v, n);
        while (k.b.read(spi_sr, 4) & idle_bits) k.b.relax();
    };
    if (s.pixels) {
        // Out of reset, awake, a 16-bit pixel format, memory write.
        k.run_for(150 * sim::ticks_per_ms);
        const auto command = [&](std::uint8_t c) {
            dc(false);
            send(c, 1);
            dc(true);
        };
        command(0x11);
        k.run_for(10 * sim::ticks_per_ms);
        command(0x3A);
        send(0x05, 1);
        command(0x29);
        command(0x2C);
    }
    if (w.tick_reload != 0) {
        namespace st = reg::systick;
        k.w(st::base + st::RVR, w.tick_reload);
        k.w(st::base + st::CVR, 0);
        k.w(st::base + st::CSR, st::CSR_ENABLE | st::CSR_TICKINT | st::CSR_CLKSOURCE);
    }
    if (w.dac_stream) {
        modeltest::start_dac_stream(k, table.data(), table.size(), w.timer_arr - 1);
    } else if (w.timer_arr != 0) {
        namespace t = reg::tim;
        k.clock_on(reg::rcc::APB1ENR, reg::rcc::APB1ENR_TIM3EN);
        k.w(t::tim3_base + t::ARR, w.timer_arr - 1);
        k.w(t::tim3_base + t::CR1, t::CR1_CEN);
    }
    if (w.pwm_arr != 0) modeltest::start_pwm(k, w.pwm_arr - 1, w.pwm_arr / 3);
    if (s.queued) k.b.write(spi_dr, 0x5A, 1);

    Outcome out;
    const sim::Ticks end = w.end_after != 0 ? k.b.now() + w.end_after : sim::never;
    bool in_handler = false;
    // As the host engine's hook: the end of the run, then the exceptions that may pre-empt.
    const auto hook = [&] {
        ++out.hooks;
        if (k.b.now() >= end) throw sim::TimeUp{};
        const int n = k.b.pending_exception(false);
        if (n == 0 || in_handler) return;
        in_handler = true;
        k.b.exception_entered(n);
        k.b.write(spi_dr, 0xC3, 1);
        ++out.handled;
        k.b.exception_returned(n);
        in_handler = false;
    };
    if (w.every_access)
        k.b.set_after_access(hook);
    else
        k.b.set_after_access(hook, end);
    modeltest::PlainBus bus(k.b);
    hal::Bus& via = plain ? static_cast<hal::Bus&>(bus) : static_cast<hal::Bus&>(k.b);
    // Calls that change what the next transfer meets: a kept step must not outlive them.
    const auto between = [&] {
        switch (w.between) {
            case Sweep::nothing: break;
            case Sweep::dc_low: dc(false); break;  // the next bytes are commands
            // Each of these three goes past a tick: its exception pends.
            case Sweep::sr_read:
                for (unsigned i = 0; i < w.tick_reload / 8; ++i) k.b.read(spi_sr, 4);
                break;
            case Sweep::relaxes:
                for (unsigned i = 0; i < w.tick_reload / 2; ++i) k.b.relax();
                break;
            case Sweep::idle: k.run_for(w.tick_reload * 3 / 2); break;
            case Sweep::new_deadline: k.b.set_after_access(hook, k.b.now() + 150); break;
        }
    };
    try {
        for (unsigned i = 0; i < w.transfers; ++i) {
            const std::uint32_t v = s.bytes == 2 ? (0xF800u + 0x0101u * i) & 0xFFFFu : 0x30u + i;
            out.answers.push_back(via.write_poll_clear(spi_dr, v, s.bytes, spi_sr, idle_bits, w.turns) ? 1 : 0);
            if (i == w.between_at) between();
        }
    } catch (const sim::TimeUp&) {
        out.time_up = true;
    }
    k.b.set_after_access(nullptr);
    out.t = k.b.now();
    out.sr = k.b.peek(spi_sr);
    out.wire = k.b.panel_traffic();
    const sim::PanelView v = k.b.panel();
    out.frame.assign(v.frame, v.frame + 240 * 240);
    out.rule_breaks = v.rule_breaks;
    out.steps = k.b.transfer_steps();
    out.pa4 = k.b.probe_pa4();
    out.pb10 = k.b.probe_pb10();
    out.stream_starts = k.b.stream_ahead_starts() + k.b.pwm_ahead_starts();
    return out;
}

void expect_same(const Outcome& a, const Outcome& plain, const std::string& where) {
    EXPECT_EQ(a.answers, plain.answers) << where;
    EXPECT_EQ(a.time_up, plain.time_up) << where;
    EXPECT_EQ(a.hooks, plain.hooks) << where;
    EXPECT_EQ(a.handled, plain.handled) << where;
    EXPECT_EQ(a.t, plain.t) << where;
    EXPECT_EQ(a.sr, plain.sr) << where;
    EXPECT_EQ(a.rule_breaks, plain.rule_breaks) << where;
    EXPECT_TRUE(a.frame == plain.frame) << where << ": the panel's pixels differ";
    ASSERT_EQ(a.pa4.size(), plain.pa4.size()) << where;
    for (std::size_t i = 0; i < a.pa4.size(); ++i) {
        EXPECT_EQ(a.pa4[i].t, plain.pa4[i].t) << where << " DAC sample " << i;
        EXPECT_EQ(a.pa4[i].value, plain.pa4[i].value) << where << " DAC sample " << i;
    }
    ASSERT_EQ(a.pb10.size(), plain.pb10.size()) << where;
    for (std::size_t i = 0; i < a.pb10.size(); ++i) {
        EXPECT_EQ(a.pb10[i].t, plain.pb10[i].t) << where << " PWM edge " << i;
        EXPECT_EQ(a.pb10[i].value, plain.pb10[i].value) << where << " PWM edge " << i;
    }
    ASSERT_EQ(a.wire.size(), plain.wire.size()) << where;
    for (std::size_t i = 0; i < a.wire.size(); ++i) {
        EXPECT_EQ(a.wire[i].byte, plain.wire[i].byte) << where << " byte " << i;
        EXPECT_EQ(a.wire[i].t, plain.wire[i].t) << where << " byte " << i;
    }
}

class TransferStep : public ::testing::TestWithParam<Link> {};

// Every offset at which an interrupt, a timer event or the end of the run can
// fall into the transfers, and a wait that gives up.
std::vector<Sweep> sweeps() {
    std::vector<Sweep> v;
    v.push_back({0, 0, 0, 32});
    v.push_back({0, 0, 0, 1});
    v.push_back({0, 0, 0, 2});
    for (unsigned p = 20; p <= 150; p += 1) v.push_back({p, 0, 0, 32});
    for (unsigned p = 5; p <= 120; p += 1) v.push_back({0, p, 0, 32});
    for (unsigned p = 5; p <= 120; p += 1) v.push_back({0, p, 0, 32, false, true});
    for (unsigned p = 5; p <= 120; p += 1) v.push_back({0, 0, 0, 32, false, false, p});
    v.push_back({0, 23, 0, 32, false, true, 37});
    // An interrupt whose handler sends a byte, with the sources run ahead: hand-overs among their steps.
    for (unsigned p = 20; p <= 150; p += 3) v.push_back({p, 23, 0, 32, false, true, 0});
    for (unsigned p = 20; p <= 150; p += 3) v.push_back({p, 0, 0, 32, false, false, 29});
    for (sim::Ticks e = 1; e <= 160; e += 3) v.push_back({0, 0, e, 32});
    v.push_back({45, 31, 0, 32});
    v.push_back({45, 31, 0, 32, false, true});
    v.push_back({70, 23, 300, 32, false, true});
    v.push_back({70, 0, 300, 32});
    v.push_back({45, 0, 0, 32, true});
    v.push_back({0, 0, 0, 32, true});
    // Long runs of transfers, which repeat the last step while they can, with
    // the sources' steps at every offset of them.
    for (unsigned p = 40; p <= 200; p += 7) {
        Sweep a{0, p, 0, 32, false, true};
        a.transfers = 40;
        v.push_back(a);
        Sweep b{0, 0, 0, 32, false, false, p / 2};
        b.transfers = 40;
        v.push_back(b);
        Sweep c{0, p, 0, 32, false, true, p / 3 + 11};
        c.transfers = 40;
        v.push_back(c);
    }
    // A call between two transfers, at several points of a run.
    for (const auto between : {Sweep::dc_low, Sweep::sr_read, Sweep::relaxes, Sweep::idle, Sweep::new_deadline})
        for (unsigned at = 1; at <= 9; at += 4) {
            const bool ticks = between == Sweep::idle || between == Sweep::sr_read || between == Sweep::relaxes;
            Sweep a{ticks ? 600u : 0u, 0, 0, 32};
            a.transfers = 12;
            a.between = between;
            a.between_at = at;
            v.push_back(a);
        }
    return v;
}

TEST_P(TransferStep, RunsTheWriteAndThePlainLoop) {
    const Link& s = GetParam();
    sim::Board::TransferSteps total;
    std::uint64_t streams = 0;
    for (const Sweep& w : sweeps()) {
        const std::string where = "tick " + std::to_string(w.tick_reload) +
                                  (w.dac_stream ? ", DAC stream " : ", timer ") + std::to_string(w.timer_arr) +
                                  ", PWM " + std::to_string(w.pwm_arr) + ", end " + std::to_string(w.end_after) +
                                  ", turns " + std::to_string(w.turns) + (w.every_access ? ", hook at every access" : "") +
                                  ", " + std::to_string(w.transfers) + " transfers, call " + std::to_string(w.between) +
                                  " after " + std::to_string(w.between_at);
        const Outcome one = run(s, w, false);
        const Outcome plain = run(s, w, true);
        expect_same(one, plain, where);
        if (s.pixels && w.tick_reload == 0 && w.end_after == 0 && w.turns == 32 && w.between == Sweep::nothing) {
            // The panel took every transfer as a pixel, high byte first.
            EXPECT_TRUE(plain.rule_breaks.empty()) << plain.rule_breaks.front();
            for (unsigned i = 0; i < w.transfers; ++i) {
                const std::uint32_t v = (0xF800u + 0x0101u * i) & 0xFFFFu;
                EXPECT_EQ(plain.frame[i], std::uint16_t((v & 0xFFu) << 8 | v >> 8)) << i;
            }
        }
        EXPECT_EQ(plain.steps.whole + plain.steps.handed_over, 0u) << "the plain bus never asks for one step";
        if (w.dac_stream || w.pwm_arr != 0) streams += one.stream_starts;
        total.whole += one.steps.whole;
        total.handed_over += one.steps.handed_over;
        total.repeated += one.steps.repeated;
        if (::testing::Test::HasFailure()) return;
    }
    EXPECT_GT(streams, 0u) << "the DAC stream and the PWM ran ahead";
    // A frame queued before keeps the first transfer from the step, not the rest.
    const bool taken = s.cr1_extra == 0 && !s.frames16;
    if (taken) {
        EXPECT_GT(total.whole, 0u) << "some transfers were worked out whole";
        EXPECT_GT(total.handed_over, 0u) << "some were handed over in the middle";
        if (s.pixels) {
            EXPECT_GT(total.repeated, 0u) << "some pixels repeated the step before";
        }
    } else {
        EXPECT_EQ(total.whole + total.handed_over, 0u) << "this link is not one the step takes";
    }
}

void PrintTo(const Link& s, std::ostream* os) { *os << s.name; }

INSTANTIATE_TEST_SUITE_P(
    Links, TransferStep,
    ::testing::Values(Link{"PixelsAtPclkBy4", 1, 2, true, 0, false, false},
                      Link{"PixelsAtPclkBy8", 2, 2, true, 0, false, false},
                      Link{"HalfWordsAtPclkBy2", 0, 2, false, 0, false, false},
                      Link{"HalfWordsAtPclkBy4", 1, 2, false, 0, false, false},
                      Link{"BytesAtPclkBy2", 0, 1, false, 0, false, false},
                      Link{"BytesAtPclkBy16", 3, 1, false, 0, false, false},
                      Link{"PixelsAtOtherCosts", 1, 2, true, 0, false, false, 5, 3},
                      Link{"BytesAtOtherCosts", 2, 1, false, 0, false, false, 7, 2},
                      Link{"RelaxJumpsShorterThanTheirCost", 1, 2, false, 0, false, false, 16, 4, 3},
                      Link{"LsbFirst", 1, 2, false, r::CR1_LSBFIRST, false, false},
                      Link{"SixteenBitFrames", 1, 2, false, 0, true, false},
                      Link{"FrameAlreadyQueued", 1, 2, false, 0, false, true}),
    [](const ::testing::TestParamInfo<Link>& i) { return std::string(i.param.name); });

}  // namespace
