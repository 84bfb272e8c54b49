// SPI1 model: FIFO packing, frame timing at the programmed baud rate, status flags.
#include <gtest/gtest.h>

#include <vector>

#include "hal/regmap.hpp"
#include "sim/core.hpp"
#include "sim/peripherals/spi.hpp"

namespace sim {
namespace {

namespace r = reg::spi;

// Master, single-line transmit, software NSS held high, mode 0, MSB first.
constexpr std::uint32_t tx_master = r::CR1_MSTR | r::CR1_SSM | r::CR1_SSI | r::CR1_BIDIMODE | r::CR1_BIDIOE;

struct Frame {
    std::uint8_t byte;
    Ticks t;
    bool operator==(const Frame&) const = default;
};

class SpiLink : public ::testing::Test {
protected:
    SpiLink() {
        ctx.sysclk_hz = ctx.pclk_hz = 48'000'000;
        spi.on_byte = [this](std::uint8_t b) { out.push_back({b, ctx.clock.now()}); };
    }

    void enable(unsigned br = 1, std::uint32_t extra = 0) {
        spi.write(r::CR1, tx_master | (br << r::CR1_BR_pos) | extra, 2);
        spi.write(r::CR1, tx_master | (br << r::CR1_BR_pos) | extra | r::CR1_SPE, 2);
    }
    std::uint32_t sr() { return spi.read(r::SR, 2); }
    unsigned ftlvl() { return (sr() & r::SR_FTLVL) >> r::SR_FTLVL_pos; }
    void run() { ctx.clock.advance_to(ctx.clock.now() + ticks_per_ms); }

    Context ctx;
    Spi spi{ctx};
    std::vector<Frame> out;
};

std::vector<std::uint8_t> bytes_of(const std::vector<Frame>& f) {
    std::vector<std::uint8_t> b;
    for (const auto& x : f) b.push_back(x.byte);
    return b;
}

TEST_F(SpiLink, DataRegisterAccessWidthDecidesFrameCount) {
    enable();
    spi.write(r::DR, 0x7C7D, 2);  // two frames, low byte first
    spi.write(r::DR, 0x1234, 1);  // one frame: the low byte
    run();
    EXPECT_EQ(bytes_of(out), (std::vector<std::uint8_t>{0x7D, 0x7C, 0x34}));
}

TEST_F(SpiLink, FrameTimeFollowsBaudRateAndBusClock) {
    struct Case {
        std::uint32_t pclk_hz;
        unsigned br;
        Ticks frame;
    };
    // 8 SCK periods per frame; SCK = PCLK / 2^(BR+1).
    for (const Case c : {Case{48'000'000, 1, 32}, Case{48'000'000, 0, 16}, Case{48'000'000, 7, 2048},
                         Case{8'000'000, 1, 192}}) {
        SCOPED_TRACE(testing::Message() << "pclk " << c.pclk_hz << " BR " << c.br);
        ctx.pclk_hz = c.pclk_hz;
        out.clear();
        enable(c.br);
        const Ticks t0 = ctx.clock.now();
        spi.write(r::DR, 0xA1, 1);
        spi.write(r::DR, 0xA2, 1);
        run();
        ASSERT_EQ(out.size(), 2u);
        EXPECT_EQ(out[0], (Frame{0xA1, t0 + c.frame}));
        EXPECT_EQ(out[1], (Frame{0xA2, t0 + 2 * c.frame})) << "frames follow back to back";
        spi.write(r::CR1, 0, 2);
    }
}

TEST_F(SpiLink, StatusTracksFifoLevelAndBusyUntilLastBitLeaves) {
    enable();
    EXPECT_EQ(sr() & (r::SR_TXE | r::SR_BSY | r::SR_FTLVL), r::SR_TXE);
    for (std::uint8_t b : {1, 2, 3, 4, 5}) spi.write(r::DR, b, 1);
    // One frame shifting, four queued: FIFO full.
    struct Step {
        unsigned ftlvl;
        bool txe, bsy;
    };
    const Step steps[] = {{3, false, true}, {3, false, true}, {2, true, true}, {1, true, true}, {0, true, true},
                          {0, true, false}};
    for (unsigned i = 0; i < std::size(steps); ++i) {
        SCOPED_TRACE(testing::Message() << "after " << i << " frames");
        EXPECT_EQ(ftlvl(), steps[i].ftlvl);
        EXPECT_EQ(bool(sr() & r::SR_TXE), steps[i].txe);
        EXPECT_EQ(bool(sr() & r::SR_BSY), steps[i].bsy);
        ctx.clock.advance_to(ctx.clock.now() + 32);
    }
    EXPECT_EQ(out.size(), 5u);
    // BSY drops exactly when the last frame's last bit is out.
    EXPECT_EQ(out.back().t, 5 * 32u);
}

TEST_F(SpiLink, WriteToFullFifoLosesTheFrameAndIsReported) {
    enable();
    for (std::uint8_t b = 1; b <= 6; ++b) spi.write(r::DR, b, 1);
    run();
    EXPECT_EQ(bytes_of(out), (std::vector<std::uint8_t>{1, 2, 3, 4, 5}));
    ASSERT_EQ(ctx.misuse.size(), 1u);
    EXPECT_NE(ctx.misuse[0].find("0x06"), std::string::npos) << ctx.misuse[0];
}

TEST_F(SpiLink, FramesWaitInFifoWhileDisabled) {
    spi.write(r::CR1, tx_master | (1u << r::CR1_BR_pos), 2);
    spi.write(r::DR, 0x5500 | 0xAA, 2);
    run();
    EXPECT_TRUE(out.empty());
    EXPECT_FALSE(sr() & r::SR_BSY);
    EXPECT_EQ(ftlvl(), 2u);
    spi.write(r::CR1, tx_master | (1u << r::CR1_BR_pos) | r::CR1_SPE, 2);
    run();
    EXPECT_EQ(bytes_of(out), (std::vector<std::uint8_t>{0xAA, 0x55}));
}

TEST_F(SpiLink, ReceiveOnlyDirectionSendsNothing) {
    enable(1, 0);
    spi.write(r::CR1, (tx_master & ~r::CR1_BIDIOE) | (1u << r::CR1_BR_pos) | r::CR1_SPE, 2);
    spi.write(r::DR, 0x11, 1);
    run();
    EXPECT_TRUE(out.empty());
}

TEST_F(SpiLink, LsbFirstFrameArrivesBitReversed) {
    enable(1, r::CR1_LSBFIRST);
    spi.write(r::DR, 0x01, 1);
    spi.write(r::DR, 0xC4, 1);
    run();
    EXPECT_EQ(bytes_of(out), (std::vector<std::uint8_t>{0x80, 0x23}));
}

TEST_F(SpiLink, InternalNssLowIsModeFaultThatDropsMasterAndEnable) {
    spi.write(r::CR1, (tx_master & ~r::CR1_SSI) | r::CR1_SPE, 2);
    EXPECT_TRUE(sr() & r::SR_MODF);
    EXPECT_EQ(spi.peek(r::CR1) & (r::CR1_SPE | r::CR1_MSTR), 0u);
    spi.write(r::DR, 0x42, 1);
    run();
    EXPECT_TRUE(out.empty());
    // Cleared by reading SR (done above) and then writing CR1.
    enable();
    EXPECT_FALSE(sr() & r::SR_MODF);
    run();
    EXPECT_EQ(bytes_of(out), std::vector<std::uint8_t>{0x42});
}

TEST_F(SpiLink, InterruptLineOnlyWithEnables) {
    std::vector<std::pair<int, bool>> lines;
    ctx.set_irq = [&](int irq, bool level) { lines.emplace_back(irq, level); };
    enable();
    spi.write(r::DR, 1, 1);
    run();
    EXPECT_TRUE(lines.empty());
    spi.write(r::CR2, r::CR2_reset | r::CR2_TXEIE, 2);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], std::make_pair(Spi::irq_line, true));
}

// The emulated core reads SR past quiet frame ends without running them: what
// peek_stable_ahead tells must be what SR shows once the clock gets there.
// Random writes of one, two and four frames (8- and 16-bit accesses), at
// random times and baud rates, with a stall in some runs; every phase told is
// checked just before and at its end.
TEST_F(SpiLink, StatusToldAheadIsWhatTheQuietFrameEndsLeave) {
    std::uint32_t seed = 12345;
    const auto rnd = [&seed](std::uint32_t n) {
        seed = seed * 1664525u + 1013904223u;
        return (seed >> 8) % n;
    };
    unsigned checked = 0;
    for (int round = 0; round < 40; ++round) {
        Context c;
        c.sysclk_hz = c.pclk_hz = 48'000'000;
        Spi link(c);
        const unsigned br = rnd(3);
        link.write(r::CR1, tx_master | (br << r::CR1_BR_pos), 2);
        link.write(r::CR1, tx_master | (br << r::CR1_BR_pos) | r::CR1_SPE, 2);
        for (int step = 0; step < 30; ++step) {
            // A stall late in the frames about to be queued.
            if (round % 4 == 3 && step == 20) link.stall_from = c.clock.now() + 40 + rnd(100);
            for (unsigned k = 1 + rnd(2); k != 0 && link.tx_frames() < 3; --k) {
                if (rnd(2) != 0)
                    link.write(r::DR, 0xA5, 2);  // two frames
                else
                    link.write(r::DR, 0x5A, 1);
            }
            StablePhase ahead[5];
            const Ticks from = c.clock.now() + rnd(20);
            const unsigned n = link.peek_stable_ahead(r::SR, from, ahead, 5);
            ASSERT_GE(n, 1u);
            ASSERT_GT(ahead[0].until, from);
            c.clock.advance_to(from);
            for (unsigned p = 0; p < n; ++p) {
                ASSERT_EQ(link.peek(r::SR), ahead[p].word) << "round " << round << " step " << step << " phase " << p;
                if (ahead[p].until == never) break;
                ASSERT_TRUE(p == 0 || ahead[p].until > ahead[p - 1].until);
                c.clock.advance_to(ahead[p].until - 1);
                ASSERT_EQ(link.peek(r::SR), ahead[p].word) << "round " << round << " step " << step << " phase " << p;
                c.clock.advance_to(ahead[p].until);
                ++checked;
            }
            c.clock.advance_to(c.clock.now() + rnd(3) * rnd(200));
        }
    }
    EXPECT_GT(checked, 500u);
}

// A frame end the core may run through changes SR alone: none while an
// interrupt or a DMA request is enabled, or while frames also come in.
TEST_F(SpiLink, FrameEndsAreQuietOnlyWhenTheyChangeNothingButStatus) {
    struct Case {
        const char* what;
        std::uint32_t cr1, cr2_extra;
        bool quiet;
    };
    const Case cases[] = {
        {"one-line transmit", tx_master, 0, true},
        {"TXE interrupt", tx_master, r::CR2_TXEIE, false},
        {"RXNE interrupt", tx_master, r::CR2_RXNEIE, false},
        {"error interrupt", tx_master, r::CR2_ERRIE, false},
        {"two lines (frames come in)", r::CR1_MSTR | r::CR1_SSM | r::CR1_SSI, 0, false},
    };
    for (const Case& k : cases) {
        Context c;
        c.sysclk_hz = c.pclk_hz = 48'000'000;
        Spi link(c);
        link.write(r::CR2, r::CR2_reset | k.cr2_extra, 2);
        link.write(r::CR1, k.cr1 | r::CR1_SPE, 2);
        link.write(r::DR, 0x1234, 2);
        StablePhase ahead[3];
        const unsigned n = link.peek_stable_ahead(r::SR, c.clock.now(), ahead, 3);
        if (k.quiet) {
            EXPECT_EQ(n, 3u) << k.what;  // the first frame, the second, then idle
            EXPECT_FALSE(ahead[2].word & r::SR_BSY) << k.what;
        } else {
            // Only up to the next frame end, which the core must stop for.
            ASSERT_EQ(n, 1u) << k.what;
            EXPECT_EQ(ahead[0].until, c.clock.next_due()) << k.what;
            EXPECT_EQ(c.clock.next_loud_due(), c.clock.next_due()) << k.what;
        }
    }
}

}  // namespace
}  // namespace sim
