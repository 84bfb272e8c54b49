// What the image spends between register accesses and the host run would
// otherwise leave out. The drawing loops need nothing more: the host's charge
// per register access (16 cycles) already brings a pixel to about the image's
// 90 cycles. The table synthesis makes no access at all, so ChargingBus,
// which forwards every access to the board, charges its cycles at the DMA
// start that follows it. The figures are the emulated image's
// (bench/perf_table.py prints both runners' pass lengths side by side).
#pragma once
#include <cstdint>
#include <vector>

#include "hal/bus.hpp"
#include "sim/board.hpp"

namespace host {

// Cycles of Set_Waveform12bit and the period calculation for a kind and a
// table length, as the image spends them.
std::uint64_t synthesis_cycles(std::uint8_t kind, std::uint16_t samples);

class ChargingBus final : public hal::Bus {
public:
    explicit ChargingBus(sim::Board& board) : board_(board) {}
    std::uint32_t read(std::uint32_t addr, unsigned bytes) override { return board_.read(addr, bytes); }
    void write(std::uint32_t addr, std::uint32_t value, unsigned bytes) override;
    void relax() override { board_.relax(); }
    bool poll_clear(std::uint32_t addr, std::uint32_t bits, std::uint32_t turns) override {
        return board_.poll_clear(addr, bits, turns);
    }
    bool write_poll_clear(std::uint32_t addr, std::uint32_t value, unsigned bytes, std::uint32_t poll_addr,
                          std::uint32_t bits, std::uint32_t turns) override {
        charge(addr, value);
        return board_.write_poll_clear(addr, value, bytes, poll_addr, bits, turns);
    }
    std::uint32_t map_buffer(const void* p, std::uint32_t bytes) override { return board_.map_buffer(p, bytes); }
    std::uint64_t transfers() const { return transfers_; }  // SPI data register writes so far

private:
    // What a write tells: a transfer counted, or the synthesis before it charged.
    void charge(std::uint32_t addr, std::uint32_t value);
    sim::Board& board_;
    std::uint64_t transfers_ = 0;
};


}  // namespace host
