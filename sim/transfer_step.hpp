// The transfer step of SPI1 (a byte or half-word to DR, then the wait on SR)
// worked out whole while only its quiet frame ends come, and a pixel's step
// repeated for the next pixels (sim/transfer_step.cpp). Exact: the same reads
// at the same times, the same bytes to the panel. Its plain twin is the loop
// of hal::Bus::write_poll_clear; BoardOptions::repeat_pixel_steps (off with
// --no-fast-forward) switches the repeat off.
#pragma once
#include <cstdint>

#include "sim/core.hpp"
#include "sim/peripherals/spi.hpp"

namespace sim {

// Where poll_clear's turns after a transfer's write stop, worked out ahead.
struct TransferTurns {
    enum Stop { cleared, gave_up, at_cost, at_relax } stop = gave_up;
    Ticks now = 0;
    unsigned ended = 0;       // frames over by now
    std::uint32_t turns = 0;  // left, reads and relaxes apart
    std::uint32_t sr = 0;     // the last read's
};

// The last transfer step, to be repeated (BoardOptions::repeat_pixel_steps):
// a pixel's, worked out whole with nothing due before its end. Its times
// count from its write. It holds while no call but the next transfer's has
// reached the board since: every call that may change the board's state
// counts (Board::Model::change), and the count must be the step's own plus one.
struct RepeatedStep {
    bool valid = false;  // the call is one the step takes, with these frames
    std::uint64_t generation = 0;  // the board's count of changing calls after the step
    // No call but this one since the step.
    bool holds(std::uint64_t board_generation) const { return valid && board_generation == generation + 1; }
    bool timed = false;  // nothing but the frame ends shaped its turns: the length holds
    std::uint32_t bits = 0, turns = 0;
    Ticks length = 0;     // from the write to the end of the step
    Ticks until = never;  // the hook's deadline
    Spi::QuietFrames frames{};
    bool cleared = false;
};

}  // namespace sim
