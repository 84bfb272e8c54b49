// DMA1 channels: configuration from the handle's init.
#include "hal/hal.hpp"
#include "hal/mmio.hpp"

namespace {

using namespace reg;

// Checks a DMA1 channel handle and turns its settings into a single CCR value, written while the
// channel is off. Addresses, item count and the enable bit are left to the code that starts a
// transfer, so the channel comes out configured but stopped.
bool valid_channel(std::uint32_t instance) {
    for (unsigned n = 1; n <= 7; ++n)
        if (instance == dma::base + dma::channel_offset(n)) return true;
    return false;
}

}  // namespace

extern "C" {

HalStatus HAL_DMA_Init(DmaHandle* h) {
    if (h == nullptr || !valid_channel(h->instance)) return HalError;
    const DmaInit& in = h->init;
    if (in.periphDataAlignment > DmaSizeWord || in.memDataAlignment > DmaSizeWord || in.priority > DmaPriorityVeryHigh)
        return HalError;
    h->state = HalStateBusy;
    std::uint32_t ccr = 0;
    if (in.direction == DmaMemoryToPeriph) ccr |= dma::CCR_DIR;
    if (in.periphInc == DmaIncEnable) ccr |= dma::CCR_PINC;
    if (in.memInc == DmaIncEnable) ccr |= dma::CCR_MINC;
    if (in.mode == DmaCircular) ccr |= dma::CCR_CIRC;
    // These values are shifted in without a mask; the range checks above keep them from spilling
    // into the neighbouring fields.
    ccr |= std::uint32_t{in.periphDataAlignment} << dma::CCR_PSIZE_pos;
    ccr |= std::uint32_t{in.memDataAlignment} << dma::CCR_MSIZE_pos;
    ccr |= std::uint32_t{in.priority} << dma::CCR_PL_pos;
    // The configuration bits are read-only while the channel runs.
    mmio::clear32(h->instance + dma::CCR, dma::CCR_EN);
    mmio::write32(h->instance + dma::CCR, ccr);
    h->state = HalStateReady;
    return HalOk;
}

}  // extern "C"
