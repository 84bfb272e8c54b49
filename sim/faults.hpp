// Faults on demand: a plan of what goes wrong on the board and when, shared by
// both runners (--fault FAULT) and by tests (BoardOptions::faults). The board
// arms each fault in the model of the part concerned.
#pragma once
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

namespace sim {

using Ticks = std::uint64_t;

struct FaultPlan {
    static constexpr Ticks none = std::numeric_limits<Ticks>::max();

    // The transfer-th I2C transfer since reset (1 = the first START) is not
    // acknowledged at its byte-th byte (0 = the address byte; then the bytes
    // the master sends). The device does not take a byte it did not acknowledge.
    struct I2cNack {
        std::uint64_t transfer;
        std::uint32_t byte;
    };
    std::vector<I2cNack> i2c_nack;
    Ticks i2c_stuck_at = none;       // SDA held low from then on: BUSY for ever
    // Power fails inside the n-th EEPROM write cycle (0 = no such fault), or
    // at a time; the run ends there.
    std::uint64_t power_cut_write = 0;
    Ticks power_cut_at = none;
    std::uint64_t power_cut_seed = 1;  // which bits of a torn byte are new
    Ticks spi_stall_at = none;        // no SPI frame finishes from then on
    std::vector<Ticks> dac_underrun_at;  // the first DMA request from then on is missed
    bool hsi48_dead = false;
    Ticks bounce = 0;                 // every key edge chatters this long
    std::uint64_t bounce_seed = 1;

    bool empty() const;
};

// The seeded generator behind torn bytes and chatter (splitmix64): the same
// seed gives the same faults on both runners.
inline std::uint64_t fault_random(std::uint64_t& state) {
    std::uint64_t z = (state += 0x9E37'79B9'7F4A'7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58'476D'1CE4'E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D0'49BB'1331'11EBull;
    return z ^ (z >> 31);
}

// Adds one --fault FAULT to the plan. Returns "" or a one-line error naming
// the fault in its text.
std::string add_fault(std::string_view text, FaultPlan& plan);

// The faults add_fault accepts, for usage text and errors.
extern const char* const fault_syntax;

}  // namespace sim
