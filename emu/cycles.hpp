// Cortex-M0 cycle cost of a basic block: the sum of its instructions' cycles
// as the decoder (thumb_decode) gives them, with the one-wait-state flash
// costs kept apart.
#pragma once
#include <cstdint>

namespace emu {

struct BlockCost {
    std::uint16_t base = 0;         // cycles at zero wait states, a final conditional branch not taken
    std::uint8_t flash_extra = 0;   // added at LATENCY 1: literal loads from flash, a final taken branch
    bool cond_branch = false;       // ends in B<cond>: +2 (+1 at LATENCY 1) when taken
    bool lowers_sp = false;         // has push / sub sp / ...: the block may reach a new deepest stack
    bool sp_unknown = false;        // writes SP from a register (mov sp, msr msp): re-read after it
    bool masks = false;             // cpsie / cpsid / msr: PRIMASK may have changed
    bool wfi = false;               // contains wfi / wfe
    std::int16_t sp_min = 0;        // lowest SP reached in the block, relative to its start (<= 0)
    // Only loads, register operations and branches: no store, no system or
    // mask instruction, SP moved only by POP (a candidate for the loop fast-forward).
    bool pure = true;
};

// Cost of the block of `size` bytes of Thumb code at `code` (little-endian
// halfwords). in_flash: the code runs from flash, so literal loads read flash.
BlockCost block_cost(const std::uint8_t* code, std::uint32_t size, bool in_flash);

// Cycles at zero wait states, and what LATENCY 1 adds.
struct Cycles {
    std::uint16_t base = 0, extra = 0;
    std::uint32_t at(unsigned latency) const { return base + (latency ? extra : 0u); }
};
// From the instruction boundary at pc to the end of its block (the block
// that runs through pc, whatever its start): its code at code[0, avail).
Cycles cycles_to_end(const std::uint8_t* code, std::uint32_t avail, std::uint32_t pc, bool in_flash);
// The same after the instruction at pc: its register accesses take effect at
// its end, this much before the end of its block's charge.
Cycles cycles_after(const std::uint8_t* code, std::uint32_t avail, std::uint32_t pc, bool in_flash);

}  // namespace emu
