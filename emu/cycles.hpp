// Cortex-M0 cycle cost of a basic block, from its instructions (ARMv6-M
// Thumb), with the one-wait-state flash costs kept apart.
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
    // mask instruction, SP moved only by POP. Such a block run again from the
    // same registers over the same memory does the same.
    bool pure = true;
    std::uint16_t writes = 0;       // registers it may write: bit n = rn (13 SP, 14 LR), bit 15 the flags
};

constexpr bool is_32bit_prefix(std::uint16_t hw) {
    const std::uint16_t top = hw & 0xF800;
    return top == 0xE800 || top == 0xF000 || top == 0xF800;
}

// Cost of the block of `size` bytes of Thumb code at `code` (little-endian
// halfwords). in_flash: the code runs from flash, so literal loads read flash.
BlockCost block_cost(const std::uint8_t* code, std::uint32_t size, bool in_flash);

}  // namespace emu
