// SPI as master: set-up and polled transmit.
#include "hal/hal.hpp"
#include "hal/mmio.hpp"

using namespace reg;

namespace {

[[gnu::noinline]] HalStatus timed_out(SpiHandle* h) {
    h->errorCode |= SpiErrorTimeout;
    h->state = HalStateReady;
    h->leanInstance = 0;  // the FIFO may still hold bytes
    return HalTimeout;
}

// 8-bit frames on the one transmit line, any length.
HalStatus transmit_lines8(SpiHandle* h, std::uint8_t* data, std::uint16_t size, std::uint32_t timeout) {
    const std::uint32_t base = h->instance;
    h->state = HalStateBusy;
    constexpr std::uint32_t on = spi::CR1_SPE | spi::CR1_BIDIOE;
    const std::uint32_t cr1 = mmio::read32(base + spi::CR1);
    if ((cr1 & on) != on) mmio::write32(base + spi::CR1, cr1 | on);
    const std::uint32_t start = uwTick;
    const std::uint8_t* const end = data + size;
    do {
        while (!(mmio::read32(base + spi::SR) & spi::SR_TXE)) {
            // The FIFO still full of what a timed-out call left: the link is
            // stuck, and waiting out the time-out again on every pixel would
            // stall the main loop for hours.
            if (uwTick - start > timeout || (h->errorCode & SpiErrorTimeout)) return timed_out(h);
            mmio::cpu_relax();
        }
        mmio::write8(base + spi::DR, *data++);  // one frame; a half-word write would push two
    } while (data != end);
    while (mmio::read32(base + spi::SR) & (spi::SR_FTLVL | spi::SR_BSY)) {
        if (uwTick - start > timeout) return timed_out(h);
        mmio::cpu_relax();
    }
    h->errorCode = SpiErrorNone;
    h->state = HalStateReady;
    h->leanInstance = base;
    return HalOk;
}

// Any frame size and line mode.
[[gnu::noinline]] HalStatus transmit_any(SpiHandle* h, std::uint8_t* data, std::uint16_t size, std::uint32_t timeout) {
    if (h == nullptr || h->instance == 0 || data == nullptr || size == 0) return HalError;
    if (h->state != HalStateReady) return HalBusy;
    const SpiDirection direction = h->init.direction;
    if (direction == SpiDirection2LinesRxOnly) return HalError;
    const std::uint32_t base = h->instance;
    h->state = HalStateBusy;
    h->leanInstance = 0;
    const bool stuck = h->errorCode & SpiErrorTimeout;
    h->errorCode = SpiErrorNone;

    // This runs once per pixel: CR1 is read once and written only when the
    // line direction or the enable has to change, and the tick is read
    // only while a wait actually spins.
    const std::uint32_t need = spi::CR1_SPE | (direction == SpiDirection1Line ? spi::CR1_BIDIOE : 0u);
    const std::uint32_t cr1 = mmio::read32(base + spi::CR1);
    if ((cr1 & need) != need) mmio::write32(base + spi::CR1, cr1 | need);

    const std::uint32_t start = uwTick;
    const auto timed_out = [&] {
        if (uwTick - start <= timeout) return false;
        h->errorCode |= SpiErrorTimeout;
        h->state = HalStateReady;
        return true;
    };
    // The FIFO still full of what a timed-out call left: the link is stuck.
    const auto given_up = [&] {
        if (!stuck) return timed_out();
        h->errorCode |= SpiErrorTimeout;
        h->state = HalStateReady;
        return true;
    };

    if (h->init.dataSize > 8) {
        // One frame per 16-bit write, `size` counting frames.
        for (std::uint16_t i = 0; i < size; ++i) {
            while (!(mmio::read32(base + spi::SR) & spi::SR_TXE)) {
                if (given_up()) return HalTimeout;
                mmio::cpu_relax();
            }
            mmio::write16(base + spi::DR, static_cast<std::uint16_t>(data[2 * i] | (data[2 * i + 1] << 8)));
        }
    } else {
        // A byte write pushes exactly one frame; a half-word write would push two.
        for (std::uint16_t i = 0; i < size; ++i) {
            while (!(mmio::read32(base + spi::SR) & spi::SR_TXE)) {
                if (given_up()) return HalTimeout;
                mmio::cpu_relax();
            }
            mmio::write8(base + spi::DR, data[i]);
        }
    }
    // Done only when the FIFO is empty and the last bit has left the shifter,
    // both seen in the same read.
    while (mmio::read32(base + spi::SR) & (spi::SR_FTLVL | spi::SR_BSY)) {
        if (timed_out()) return HalTimeout;
        mmio::cpu_relax();
    }

    if (direction == SpiDirection2Lines) {
        // Drop what came in meanwhile and the overrun it caused.
        for (int n = 0; n < 4 && (mmio::read32(base + spi::SR) & spi::SR_FRLVL); ++n)
            (void)mmio::read8(base + spi::DR);
        (void)mmio::read32(base + spi::SR);
    }
    h->state = HalStateReady;
    return HalOk;
}

}  // namespace

namespace hal {

HalStatus spi_transmit(SpiHandle* h, std::uint8_t* data, std::uint16_t size, std::uint32_t timeout) {
    if (h == nullptr || data == nullptr || size == 0) return HalError;
    if (h->instance == 0) return HalError;
    if (h->state != HalStateReady) return HalBusy;
    if (h->init.dataSize > 8 || h->init.direction != SpiDirection1Line) return transmit_any(h, data, size, timeout);
    return transmit_lines8(h, data, size, timeout);
}

HalStatus spi_transmit_short(SpiHandle* h, std::uint8_t b0, std::uint8_t b1, std::uint16_t size,
                             std::uint32_t timeout) {
    std::uint8_t bytes[2] = {b0, b1};
    return spi_transmit(h, bytes, size, timeout);
}

HalStatus spi_finish(SpiHandle* h, std::uint32_t timeout) {
    const std::uint32_t base = h->instance;
    const std::uint32_t start = uwTick;
    while (mmio::read32(base + spi::SR) & (spi::SR_FTLVL | spi::SR_BSY)) {
        if (uwTick - start > timeout) return timed_out(h);
        mmio::cpu_relax();
    }
    return HalOk;
}

}  // namespace hal

extern "C" {

HalStatus HAL_SPI_Init(SpiHandle* h) {
    if (h == nullptr || h->instance == 0) return HalError;
    const SpiInit& in = h->init;
    if (in.dataSize < 4 || in.dataSize > 16 || in.baudRatePrescaler > 7 || in.direction > SpiDirection1Line ||
        in.nss > SpiNssHardOutput)
        return HalError;
    // TI frames and CRC are not supported by this HAL.
    if (in.tiMode != 0 || in.crcCalculation != 0) return HalError;
    if (h->state == HalStateReset) HAL_SPI_MspInit(h);
    h->state = HalStateBusy;
    h->leanInstance = 0;
    const std::uint32_t base = h->instance;

    mmio::clear32(base + spi::CR1, spi::CR1_SPE);

    std::uint32_t cr1 = (std::uint32_t{in.baudRatePrescaler} << spi::CR1_BR_pos) & spi::CR1_BR;
    if (in.mode == SpiModeMaster) cr1 |= spi::CR1_MSTR;
    if (in.clkPolarity == SpiPolarityHigh) cr1 |= spi::CR1_CPOL;
    if (in.clkPhase == SpiPhase2Edge) cr1 |= spi::CR1_CPHA;
    if (in.firstBit == SpiFirstBitLsb) cr1 |= spi::CR1_LSBFIRST;
    if (in.direction == SpiDirection1Line) cr1 |= spi::CR1_BIDIMODE | spi::CR1_BIDIOE;  // transmit only
    if (in.direction == SpiDirection2LinesRxOnly) cr1 |= spi::CR1_RXONLY;
    if (in.nss == SpiNssSoft) {
        cr1 |= spi::CR1_SSM;
        // A master's internal NSS must stay high or it faults (MODF).
        if (in.mode == SpiModeMaster) cr1 |= spi::CR1_SSI;
    }
    mmio::write32(base + spi::CR1, cr1);

    std::uint32_t cr2 = (std::uint32_t{in.dataSize} - 1u) << spi::CR2_DS_pos;
    if (in.dataSize <= 8) cr2 |= spi::CR2_FRXTH;  // RXNE per 8-bit frame
    if (in.nss == SpiNssHardOutput) cr2 |= spi::CR2_SSOE;
    // NSS pulses exist only with the first-edge clock phase.
    if (in.nssPulseMode != 0 && in.clkPhase == SpiPhase1Edge) cr2 |= spi::CR2_NSSP;
    mmio::write32(base + spi::CR2, cr2);

    h->errorCode = SpiErrorNone;
    h->state = HalStateReady;
    return HalOk;
}

}  // extern "C"
