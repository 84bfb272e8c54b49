// DAC channel 1 streaming through DMA1 channel 3, and the underrun service on
// the shared TIM6/DAC interrupt.
#include <gtest/gtest.h>

#include <array>

#include "board/peripherals.hpp"
#include "hal/hal.hpp"
#include "hal/regmap.hpp"
#include "hal_fake_bus.hpp"

namespace {

using namespace reg;
// Checks how a circular DMA stream is set up, started, stopped and broken off by an underrun, by
// running the driver against an in-memory register file. The fixture links a DMA handle to a DAC
// handle and marks the DAC ready, so a test can start a stream without initialising the DAC first.
// Register values show the end state, and the access log shows the order of writes. The fixture's
// hooks cover only the DAC status register; every other register just keeps the last value
// written.
constexpr std::uint32_t DAC_CR = dac::base + dac::CR;
constexpr std::uint32_t DAC_SR = dac::base + dac::SR;
constexpr std::uint32_t CCR = dma::ch3_base + dma::CCR;

class DacStream : public ::testing::Test {
protected:
    void SetUp() override {
        dma.instance = dma::ch3_base;
        // The memory address advances while the peripheral address stays fixed. Memory items are
        // half-words, and the peripheral side is written as words.
        dma.init = {DmaMemoryToPeriph, DmaIncDisable, DmaIncEnable, DmaSizeWord, DmaSizeHalfWord, DmaCircular,
                    DmaPriorityHigh};
        dac_h.instance = dac::base;
        dac_h.dmaHandle1 = &dma;
        dac_h.state = HalStateReady;
        // SR.DMAUDR1 clears on a written one.
        bus.on_write = [this](std::uint32_t a, std::uint32_t v, unsigned) {
            // Bus::write has already stored v in regs when this hook runs, so the old status must
            // come from sr_before_. With the underrun flag set before, writing that same flag
            // leaves 0.
            if (a == DAC_SR) bus.regs[a] = sr_before_ & ~v;
        };
        bus.on_read = [this](std::uint32_t a) -> std::optional<std::uint32_t> {
            // The snapshot is taken on reading, and returning nullopt lets the stored value
            // through unchanged.
            if (a == DAC_SR) sr_before_ = bus.regs[a];
            return std::nullopt;
        };
    }
    void underrun() {
        // The snapshot is set along with the register, so a write that comes before any read of
        // the status still clears the flag correctly.
        sr_before_ = dac::SR_DMAUDR1;
        bus.regs[DAC_SR] = dac::SR_DMAUDR1;
    }

    fake::Bus bus;
    DmaHandle dma{};
    DacHandle dac_h{};
    std::array<std::uint16_t, 256> table{};
    std::uint32_t sr_before_ = 0;
};

TEST_F(DacStream, InitProgramsTheChannelFromTheHandle) {
    ASSERT_EQ(HAL_DMA_Init(&dma), HalOk);
    // The comparison is exact, so the enable bit and the channel's interrupt enables must still be
    // 0 after Init.
    EXPECT_EQ(bus.regs[CCR], dma::CCR_DIR | dma::CCR_MINC | dma::CCR_CIRC | (dma::SIZE_32 << dma::CCR_PSIZE_pos) |
                                 (dma::SIZE_16 << dma::CCR_MSIZE_pos) | (2u << dma::CCR_PL_pos));
    EXPECT_EQ(dma.state, HalStateReady);
}

TEST_F(DacStream, StartArmsTheDmaOnTheRightAlignedRegisterBeforeTheDacAsksForData) {
    ASSERT_EQ(HAL_DMA_Init(&dma), HalOk);
    // Init writes CCR too; without this, the order checks below would find its write first.
    bus.log.clear();
    // The cast only satisfies the parameter type. The length counts items, so 60 half-words must
    // map 120 bytes.
    ASSERT_EQ(HAL_DAC_Start_DMA(&dac_h, DacChannel1, reinterpret_cast<std::uint32_t*>(table.data()), 60,
                                DacAlign12bR),
              HalOk);
    EXPECT_EQ(bus.regs[dma::ch3_base + dma::CPAR], dac::base + dac::DHR12R1);
    // The fake bus gives this address for any buffer, which shows that CMAR takes the mapped
    // address and not the host pointer.
    EXPECT_EQ(bus.regs[dma::ch3_base + dma::CMAR], 0x2000'1000u);
    EXPECT_EQ(bus.mapped_bytes, 120u) << "60 half-words";
    EXPECT_EQ(bus.regs[dma::ch3_base + dma::CNDTR], 60u);
    EXPECT_TRUE(bus.regs[CCR] & dma::CCR_EN);
    EXPECT_EQ(bus.regs[DAC_CR] & (dac::CR_DMAEN1 | dac::CR_DMAUDRIE1 | dac::CR_EN1),
              dac::CR_DMAEN1 | dac::CR_DMAUDRIE1 | dac::CR_EN1);

    // The count is written while the channel is off; the channel runs before the DAC requests.
    long cndtr = bus.index_of_write(dma::ch3_base + dma::CNDTR);
    // Steps through the writes to CCR until one has the enable bit set; en is then its place in
    // the log. It relies on such a write being there.
    long en = -1;
    for (unsigned n = 0; en < 0 || !(bus.log[en].value & dma::CCR_EN); ++n) en = bus.index_of_write(CCR, n);
    EXPECT_LT(bus.index_of_write(CCR, 0), cndtr);
    EXPECT_FALSE(bus.log[bus.index_of_write(CCR, 0)].value & dma::CCR_EN);
    EXPECT_LT(en, bus.index_of_write(DAC_CR));
}

TEST_F(DacStream, StopSwitchesOffRequestsChannelAndDma) {
    ASSERT_EQ(HAL_DAC_Start_DMA(&dac_h, DacChannel1, reinterpret_cast<std::uint32_t*>(table.data()), 256,
                                DacAlign12bR),
              HalOk);
    ASSERT_EQ(HAL_DAC_Stop_DMA(&dac_h, DacChannel1), HalOk);
    EXPECT_EQ(bus.regs[DAC_CR] & (dac::CR_DMAEN1 | dac::CR_EN1), 0u);
    EXPECT_FALSE(bus.regs[CCR] & dma::CCR_EN);
}

TEST_F(DacStream, RefusesLengthsTheChannelCannotCount) {
    auto* data = reinterpret_cast<std::uint32_t*>(table.data());
    EXPECT_EQ(HAL_DAC_Start_DMA(&dac_h, DacChannel1, data, 0, DacAlign12bR), HalError);
    // 0x10000 is one more than the 16-bit CNDTR can hold; cut to 16 bits it would be 0.
    EXPECT_EQ(HAL_DAC_Start_DMA(&dac_h, DacChannel1, data, 0x10000, DacAlign12bR), HalError);
    EXPECT_EQ(HAL_DAC_Start_DMA(&dac_h, DacChannel1, nullptr, 60, DacAlign12bR), HalError);
    dac_h.dmaHandle1 = nullptr;
    EXPECT_EQ(HAL_DAC_Start_DMA(&dac_h, DacChannel1, data, 60, DacAlign12bR), HalError);
    // Refusal must come before the first hardware access, so neither the channel nor the DAC has
    // been written.
    EXPECT_TRUE(bus.writes_to(CCR).empty());
    EXPECT_TRUE(bus.writes_to(DAC_CR).empty());
}

TEST_F(DacStream, UnderrunOnTheSharedLineStopsRequestsAndTheKeyTimerIsStillServed) {
    // The interrupt handler takes no argument and works on the global handles, so the fixture's
    // set-up is copied into hdac.
    hdac = dac_h;
    htim6.instance = tim::tim6_base;
    bus.regs[DAC_CR] = dac::CR_EN1 | dac::CR_TEN1 | dac::CR_DMAEN1 | dac::CR_DMAUDRIE1;
    underrun();
    // Both sources of the shared line are pending at once, so serving one must not skip the other.
    bus.regs[tim::tim6_base + tim::SR] = tim::SR_UIF;
    bus.regs[tim::tim6_base + tim::DIER] = tim::DIER_UIE;

    TIM6_DAC_IRQHandler();

    EXPECT_FALSE(bus.regs[DAC_CR] & dac::CR_DMAEN1);
    EXPECT_TRUE(bus.regs[DAC_CR] & dac::CR_EN1) << "the output holds its last value";
    EXPECT_FALSE(bus.regs[DAC_SR] & dac::SR_DMAUDR1);
    EXPECT_TRUE(hdac.errorCode & DacErrorDmaUnderrun);
    EXPECT_FALSE(bus.regs[tim::tim6_base + tim::SR] & tim::SR_UIF);

    // A restart clears the old flag, so it cannot stop the new stream at once.
    underrun();
    // With its enable off, the stale flag stays pending. Start sets the enable again, so it must
    // clear the flag or the next interrupt would end the new stream.
    bus.regs[DAC_CR] &= ~dac::CR_DMAUDRIE1;
    ASSERT_EQ(HAL_DAC_Start_DMA(&hdac, DacChannel1, reinterpret_cast<std::uint32_t*>(table.data()), 60,
                                DacAlign12bR),
              HalOk);
    EXPECT_FALSE(bus.regs[DAC_SR] & dac::SR_DMAUDR1);
    TIM6_DAC_IRQHandler();
    EXPECT_TRUE(bus.regs[DAC_CR] & dac::CR_DMAEN1);
}

TEST_F(DacStream, UnderrunFlagWithoutItsInterruptIsLeftAlone) {
    bus.regs[DAC_CR] = dac::CR_EN1 | dac::CR_DMAEN1;
    // The flag is set but DMAUDRIE1 is not, so the handler must neither stop the requests nor
    // record an error.
    underrun();
    HAL_DAC_IRQHandler(&dac_h);
    EXPECT_TRUE(bus.regs[DAC_CR] & dac::CR_DMAEN1);
    EXPECT_EQ(dac_h.errorCode, DacErrorNone);
}

TEST_F(DacStream, ConfigChannelSelectsTheTim3TriggerWithBufferOn) {
    // Starts from the opposite settings: the exact comparison below fails if BOFF1 or bits of the
    // old trigger selection survive.
    bus.regs[DAC_CR] = dac::CR_BOFF1 | (dac::TSEL_SOFTWARE << dac::CR_TSEL1_pos);
    DacChannelConfig c{DacTriggerTim3Trgo, DacBufferEnable};
    ASSERT_EQ(HAL_DAC_ConfigChannel(&dac_h, &c, DacChannel1), HalOk);
    EXPECT_EQ(bus.regs[DAC_CR], dac::CR_TEN1 | (dac::TSEL_TIM3 << dac::CR_TSEL1_pos));
    // The trigger must not change under a running channel.
    bus.regs[DAC_CR] |= dac::CR_EN1;
    EXPECT_NE(HAL_DAC_ConfigChannel(&dac_h, &c, DacChannel1), HalOk);
}

}  // namespace
