#include "sim/host/host_costs.hpp"

#include "app/wave.hpp"
#include "hal/regmap.hpp"

namespace host {

std::uint64_t synthesis_cycles(std::uint8_t kind, std::uint16_t samples) {
    // Per sample and fixed, fitted to the image at 256 and 128 samples; the
    // rest (requested frequency, period) about 1500 cycles.
    const std::uint64_t n = samples;
    std::uint64_t c = 1500;
    switch (kind) {
    case 0: c += 540 * (n >= 2 ? n - 2 : 0) + 1900; break;
    case 1: c += 442 * n + 430; break;
    case 2: c += 443 * n + 260; break;
    case 3: c += 9 * n + 1900; break;
    default: c += 1000; break;
    }
    return c;
}

void ChargingBus::write(std::uint32_t addr, std::uint32_t value, unsigned bytes) {
    charge(addr, value);
    board_.write(addr, value, bytes);
}

void ChargingBus::charge(std::uint32_t addr, std::uint32_t value) {
    namespace r = reg;
    if (addr == r::spi::spi1_base + r::spi::DR) {
        ++transfers_;
    } else if (addr == r::dma::ch3_base + r::dma::CCR && (value & r::dma::CCR_EN)) {
        // The DAC stream starts after the table was built: the synthesis ran
        // with the output stopped, just before.
        board_.cpu_cycles(synthesis_cycles(switchWaveFlag, waveData.codeNum));
    }
}

}  // namespace host
