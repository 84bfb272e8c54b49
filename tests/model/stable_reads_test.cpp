// Which register reads the emulated core may repeat without running them: a
// stable read has no side effect and its value changes only by an event or a
// write (the loop fast-forward relies on it).
#include <gtest/gtest.h>

#include "hal/regmap.hpp"
#include "sim/core.hpp"
#include "sim/peripherals/i2c.hpp"
#include "sim/peripherals/spi.hpp"
#include "tests/model/board_bench.hpp"

namespace {

TEST(StableReads, SpiStatusIsStableUnlessReadingItWouldClearAFlag) {
    namespace r = reg::spi;
    sim::Context ctx;
    ctx.sysclk_hz = ctx.pclk_hz = 48'000'000;
    sim::Spi spi(ctx);
    spi.write(r::CR1, r::CR1_MSTR | r::CR1_SSM | r::CR1_SSI | r::CR1_SPE, 2);
    EXPECT_TRUE(spi.stable(r::SR));
    EXPECT_TRUE(spi.stable(r::CR1));
    EXPECT_FALSE(spi.stable(r::DR));  // a read pops the RX FIFO
    // Five frames in two-line mode overrun the 4-byte RX FIFO: OVR set.
    for (int i = 0; i < 5; ++i) {
        spi.write(r::DR, 0x55, 1);
        ctx.clock.advance_to(ctx.clock.now() + sim::ticks_per_ms);
    }
    ASSERT_TRUE(spi.read(r::SR, 2) & r::SR_OVR);
    EXPECT_TRUE(spi.stable(r::SR));   // OVR stays until a DR read and then an SR read
    (void)spi.read(r::DR, 1);
    EXPECT_FALSE(spi.stable(r::SR));  // this SR read would clear OVR
    (void)spi.read(r::SR, 2);
    EXPECT_TRUE(spi.stable(r::SR));
}

TEST(StableReads, I2cStatusIsNotStableBeforeTheBusGetsStuck) {
    namespace r = reg::i2c;
    sim::Context ctx;
    sim::I2c i2c(ctx);
    EXPECT_TRUE(i2c.stable(r::ISR));
    EXPECT_TRUE(i2c.stable(r::CR2));
    EXPECT_FALSE(i2c.stable(r::RXDR));
    i2c.stuck_from = 5 * sim::ticks_per_ms;  // BUSY comes at that time, with no event
    EXPECT_FALSE(i2c.stable(r::ISR));
    ctx.clock.advance_to(5 * sim::ticks_per_ms);
    EXPECT_TRUE(i2c.read(r::ISR, 4) & r::ISR_BUSY);
    EXPECT_TRUE(i2c.stable(r::ISR));
}

TEST(StableReads, BoardAsksTheBlockAndRefusesReadsItWouldCountAsMisuse) {
    modeltest::Bench bench;
    const std::uint32_t spi_sr = reg::spi::spi1_base + reg::spi::SR;
    const std::uint32_t idr = reg::gpio::c_base + reg::gpio::IDR;
    EXPECT_FALSE(bench.b.read_is_stable(spi_sr, 4));  // clock off: the read is misuse
    EXPECT_FALSE(bench.b.read_is_stable(idr, 4));
    bench.clock_on(reg::rcc::APB2ENR, 1u << 12);
    bench.clock_on(reg::rcc::AHBENR, 1u << 19);
    EXPECT_TRUE(bench.b.read_is_stable(spi_sr, 4));
    EXPECT_TRUE(bench.b.read_is_stable(idr, 4));
    EXPECT_TRUE(bench.b.read_is_stable(idr, 2));
    EXPECT_FALSE(bench.b.read_is_stable(idr + 1, 2));  // unaligned
    EXPECT_FALSE(bench.b.read_is_stable(reg::systick::base + 0x8, 4));  // the counter moves with time
    EXPECT_FALSE(bench.b.read_is_stable(0x40001C00, 4));               // nothing there
    EXPECT_EQ(bench.b.misuse_count(), 0u);
}

}  // namespace
