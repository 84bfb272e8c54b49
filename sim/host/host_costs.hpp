// What the image spends between register accesses and the host run would
// otherwise leave out. The host charges 16 cycles per register access; the
// image's code around them costs more in some places, which ChargingBus,
// forwarding every access to the board, tells by the accesses themselves:
//  - the table synthesis and the period calculation, which make no access,
//    are charged at the DMA start (waveform) or the timer start (PWM) that
//    follows them;
//  - a pixel costs the image more code than the host's charge for its
//    accesses, more in a glyph (a bit of the font per pixel) than in a fill;
//  - the SPI transmit's out-of-line path (after a time-out) is a chain of
//    calls the inlined pixel path does not make.
// The figures are the emulated image's at one flash wait state (48 MHz) and
// at none (the 8 MHz clock); bench/host_vs_image.py prints both runners'
// figures over the settings and start-ups.
#pragma once
#include <cstdint>

#include "hal/bus.hpp"
#include "sim/board.hpp"

namespace host {

// Cycles of Set_Waveform12bit for a kind and a table length, as the image
// spends them, with `wait_states` flash wait states.
std::uint64_t synthesis_cycles(std::uint8_t kind, std::uint16_t samples, unsigned wait_states = 1);
// Cycles of a requested frequency (mantissa x 10^exponent) and its timer
// period, without the register accesses.
std::uint64_t period_cycles(std::uint8_t exponent, unsigned wait_states = 1);

class ChargingBus final : public hal::Bus {
public:
    explicit ChargingBus(sim::Board& board) : board_(board) {}
    std::uint32_t read(std::uint32_t addr, unsigned bytes) override;
    void write(std::uint32_t addr, std::uint32_t value, unsigned bytes) override;
    void relax() override { board_.relax(); }
    bool poll_clear(std::uint32_t addr, std::uint32_t bits, std::uint32_t turns) override {
        return board_.poll_clear(addr, bits, turns);
    }
    bool write_poll_clear(std::uint32_t addr, std::uint32_t value, unsigned bytes, std::uint32_t poll_addr,
                          std::uint32_t bits, std::uint32_t turns) override {
        charge(addr, value, bytes);
        return board_.write_poll_clear(addr, value, bytes, poll_addr, bits, turns);
    }
    std::uint32_t map_buffer(const void* p, std::uint32_t bytes) override { return board_.map_buffer(p, bytes); }
    std::uint64_t transfers() const { return transfers_; }  // SPI data register writes so far

private:
    // What a write tells: a transfer counted, a pixel or computation charged.
    void charge(std::uint32_t addr, std::uint32_t value, unsigned bytes);
    // A byte or half-word to the panel, as its command decoder sees it.
    void panel_write(std::uint32_t value, unsigned bytes);
    sim::Board& board_;
    std::uint64_t transfers_ = 0;
    unsigned wait_states_ = 0;  // FLASH ACR's latency as written
    // The panel's command stream: data/command line, last command, its
    // parameters so far, and the column window's width.
    bool dc_ = true;
    std::uint8_t command_ = 0;
    unsigned param_ = 0;
    std::uint16_t x0_ = 0, x1_ = 0;
};

}  // namespace host
