#include "sim/host/host_costs.hpp"

#include "app/wave.hpp"
#include "hal/regmap.hpp"

namespace host {
namespace {

// The image's extra cycles with no flash wait state and with one.
struct ByWaitStates {
    unsigned none, one;
    unsigned at(unsigned wait_states) const { return wait_states == 0 ? none : one; }
};
// Per pixel over the host's charge for its accesses: in a fill's loop, and in
// a glyph's, which picks each pixel's colour from a bit of the font. With no
// wait state the image's fill is at or under the host's charge already.
constexpr ByWaitStates fill_pixel{0, 6}, glyph_pixel{9, 13};
// Per call of the out-of-line SPI transmit.
constexpr ByWaitStates slow_transmit{141, 156};
// Straight-line computation runs this much faster without the wait state (per mille).
constexpr std::uint64_t no_wait_state_permille = 931;

// Panel commands that set the column window and start a memory write.
constexpr std::uint8_t column_set = 0x2A, memory_write = 0x2C;
constexpr std::uint16_t panel_width = 240;
// The panel's data/command line: PA15.
constexpr std::uint32_t dc_bit = 1u << 15;

}  // namespace

std::uint64_t synthesis_cycles(std::uint8_t kind, std::uint16_t samples, unsigned wait_states) {
    // Per sample and fixed, fitted to the image at 256 and 128 samples.
    const std::uint64_t n = samples;
    std::uint64_t c = 0;
    switch (kind) {
    case 0: c = 540 * (n >= 2 ? n - 2 : 0) + 1900; break;
    case 1: c = 442 * n + 430; break;
    case 2: c = 443 * n + 260; break;
    case 3: c = 9 * n + 1900; break;
    default: c = 1000; break;
    }
    return wait_states == 0 ? c * no_wait_state_permille / 1000 : c;
}

std::uint64_t period_cycles(std::uint8_t exponent, unsigned wait_states) {
    // pow(10, e) takes its long path from e = 3 on.
    static constexpr std::uint64_t by_exponent[3] = {1900, 1930, 2310};
    const std::uint64_t c = exponent < 3 ? by_exponent[exponent] : 29150;
    return wait_states == 0 ? c * no_wait_state_permille / 1000 : c;
}

std::uint32_t ChargingBus::read(std::uint32_t addr, unsigned bytes) {
    // Only the out-of-line transmit reads CR1; the pixel path never does.
    if (addr == reg::spi::spi1_base + reg::spi::CR1) board_.cpu_cycles(slow_transmit.at(wait_states_));
    return board_.read(addr, bytes);
}

void ChargingBus::write(std::uint32_t addr, std::uint32_t value, unsigned bytes) {
    charge(addr, value, bytes);
    board_.write(addr, value, bytes);
}

void ChargingBus::panel_write(std::uint32_t value, unsigned bytes) {
    if (!dc_) {
        command_ = std::uint8_t(value);
        param_ = 0;
        return;
    }
    if (bytes != 2) return;
    // LCD_WR_DATA: high byte first.
    const auto word = std::uint16_t(((value & 0xFF) << 8) | ((value >> 8) & 0xFF));
    if (command_ == column_set) {
        (param_++ == 0 ? x0_ : x1_) = word;
    } else if (command_ == memory_write) {
        const bool fill = x1_ >= x0_ && x1_ - x0_ + 1 >= panel_width;
        board_.cpu_cycles((fill ? fill_pixel : glyph_pixel).at(wait_states_));
    }
}

void ChargingBus::charge(std::uint32_t addr, std::uint32_t value, unsigned bytes) {
    namespace r = reg;
    if (addr == r::spi::spi1_base + r::spi::DR) {
        ++transfers_;
        panel_write(value, bytes);
    } else if (addr == r::gpio::a_base + r::gpio::BSRR) {
        if (value & dc_bit) dc_ = true;
        if (value & (dc_bit << 16)) dc_ = false;
    } else if (addr == r::gpio::a_base + r::gpio::BRR) {
        if (value & dc_bit) dc_ = false;
    } else if (addr == r::flash::base + r::flash::ACR) {
        wait_states_ = value & r::flash::ACR_LATENCY;
    } else if (addr == r::dma::ch3_base + r::dma::CCR && (value & r::dma::CCR_EN)) {
        // The DAC stream starts after the table was built and the period
        // worked out, with the output stopped, just before.
        board_.cpu_cycles(synthesis_cycles(switchWaveFlag, waveData.codeNum, wait_states_) +
                          period_cycles(waveData.freqScale, wait_states_));
    } else if (addr == r::tim::tim2_base + r::tim::CR1 && (value & r::tim::CR1_CEN)) {
        // The PWM starts after its prescaler was worked out.
        board_.cpu_cycles(period_cycles(pwmData.freqScale, wait_states_));
    }
}

}  // namespace host
