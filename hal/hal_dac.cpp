// DAC channel 1: trigger and buffer set-up, circular DMA streaming, underrun service.
#include "hal/hal.hpp"
#include "hal/mmio.hpp"

namespace {

using namespace reg;

// Feeds DAC channel 1 from memory through a DMA channel. HAL_DAC_Init readies the handle,
// HAL_DAC_ConfigChannel sets trigger and buffer while the channel is off, and HAL_DAC_Start_DMA
// then loads length and addresses and switches both sides on. The DMA channel must already be
// configured, since its direction, item size and mode are not written here. On an underrun the
// interrupt handler stops the DMA requests and leaves the handle in the error state; errorCode
// keeps that bit until the next HAL_DAC_Init.
std::uint32_t dma_channel_number(std::uint32_t instance) { return (instance - dma::base - 8u) / 20u + 1u; }

std::uint32_t data_register(DacAlign alignment) {
    switch (alignment) {
        case DacAlign12bR: return dac::DHR12R1;
        case DacAlign12bL: return dac::DHR12L1;
        case DacAlign8bR: return dac::DHR8R1;
    }
    // Zero stands for an unknown alignment, which HAL_DAC_Start_DMA refuses before it touches the
    // hardware.
    return 0;
}

void dma_disable(const DmaHandle* d) {
    // The channel must be off before its count and addresses can be rewritten, and old flags are
    // cleared only once it has stopped.
    mmio::clear32(d->instance + dma::CCR, dma::CCR_EN);
    // The channel number comes from the register address: offset 48 gives (48 - 8) / 20 + 1 = 3.
    mmio::write32(dma::base + dma::IFCR, dma::IFCR_all(dma_channel_number(d->instance)));
}

}  // namespace

extern "C" {

HalStatus HAL_DAC_Init(DacHandle* h) {
    if (h == nullptr || h->instance != dac::base) return HalError;
    // Only a handle in the reset state runs the MSP hook, so a repeated init does not run it
    // again.
    if (h->state == HalStateReset) HAL_DAC_MspInit(h);
    h->errorCode = DacErrorNone;
    h->state = HalStateReady;
    return HalOk;
}

HalStatus HAL_DAC_ConfigChannel(DacHandle* h, DacChannelConfig* config, std::uint32_t channel) {
    if (h == nullptr || config == nullptr || channel != DacChannel1) return HalError;
    if (config->trigger != DacTriggerNone && config->trigger > dac::TSEL_SOFTWARE) return HalError;
    const std::uint32_t cr = mmio::read32(h->instance + dac::CR);
    // The trigger must not change while the channel is on.
    if (cr & dac::CR_EN1) return HalBusy;
    std::uint32_t set = 0;
    if (config->trigger != DacTriggerNone)
        set |= dac::CR_TEN1 | (std::uint32_t{config->trigger} << dac::CR_TSEL1_pos);
    if (config->outputBuffer == DacBufferDisable) set |= dac::CR_BOFF1;
    // Fields cleared here and not set above fall back to zero: no trigger, buffer on, no wave
    // generation.
    const std::uint32_t clear = dac::CR_TSEL1 | dac::CR_TEN1 | dac::CR_BOFF1 | dac::CR_WAVE1 | dac::CR_MAMP1;
    mmio::write32(h->instance + dac::CR, (cr & ~clear) | set);
    h->state = HalStateReady;
    return HalOk;
}

HalStatus HAL_DAC_Start_DMA(DacHandle* h, std::uint32_t channel, std::uint32_t* data, std::uint32_t length,
                            DacAlign alignment) {
    if (h == nullptr || channel != DacChannel1 || h->dmaHandle1 == nullptr || data == nullptr) return HalError;
    // NDT is 16 bits wide; zero items would arm a channel that never moves.
    if (length == 0 || length > 0xFFFFu) return HalError;
    const std::uint32_t target = data_register(alignment);
    if (target == 0) return HalError;
    const DmaHandle* d = h->dmaHandle1;
    h->state = HalStateBusy;

    dma_disable(d);
    // The alignment is the power of two of the item size: 1 means 2 bytes, so 100 items span 200
    // bytes.
    const std::uint32_t item_bytes = 1u << d->init.memDataAlignment;
    mmio::write32(d->instance + dma::CNDTR, length);
    mmio::write32(d->instance + dma::CPAR, h->instance + target);
    mmio::write32(d->instance + dma::CMAR, mmio::dma_address(data, length * item_bytes));
    // The DMA channel is armed before the DAC may send requests, so the first request finds it
    // ready.
    mmio::set32(d->instance + dma::CCR, dma::CCR_EN);

    // A stale underrun flag would stop the new stream at once.
    mmio::write32(h->instance + dac::SR, dac::SR_DMAUDR1);
    mmio::set32(h->instance + dac::CR, dac::CR_DMAEN1 | dac::CR_DMAUDRIE1);
    mmio::set32(h->instance + dac::CR, dac::CR_EN1);
    h->state = HalStateReady;
    return HalOk;
}

HalStatus HAL_DAC_Stop_DMA(DacHandle* h, std::uint32_t channel) {
    if (h == nullptr || channel != DacChannel1) return HalError;
    mmio::clear32(h->instance + dac::CR, dac::CR_DMAEN1 | dac::CR_DMAUDRIE1);
    mmio::clear32(h->instance + dac::CR, dac::CR_EN1);
    if (h->dmaHandle1 != nullptr) dma_disable(h->dmaHandle1);
    h->state = HalStateReady;
    return HalOk;
}

void HAL_DAC_IRQHandler(DacHandle* h) {
    if (h == nullptr || h->instance == 0) return;
    const std::uint32_t cr = mmio::read32(h->instance + dac::CR);
    // After HAL_DAC_Stop_DMA this bit is off, so a late interrupt leaves the handle alone.
    if (!(cr & dac::CR_DMAUDRIE1)) return;
    if (!(mmio::read32(h->instance + dac::SR) & dac::SR_DMAUDR1)) return;
    h->errorCode |= DacErrorDmaUnderrun;
    mmio::write32(h->instance + dac::SR, dac::SR_DMAUDR1);
    // EN1 stays set, so HAL_DAC_ConfigChannel answers busy until HAL_DAC_Stop_DMA has run.
    mmio::clear32(h->instance + dac::CR, dac::CR_DMAEN1);
    h->state = HalStateError;
}

}  // extern "C"
