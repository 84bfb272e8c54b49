// A small Thumb interpreter for the blocks of polling loops: loads, register
// operations and branches (ARMv6-M semantics, flags included). Anything else,
// and any load it may not make (an unaligned one, a register that is not
// stable), stops it, and the core runs the code instead.
#pragma once
#include <cstdint>

namespace emu {

struct ThumbState {
    std::uint32_t r[15] = {};  // r0..r12, SP, LR
    std::uint32_t nzcv = 0;    // bits 31..28
    bool operator==(const ThumbState&) const = default;
};

class LoopMemory {
public:
    // A plain read of memory or of a stable register; false: not allowed.
    virtual bool load(std::uint32_t addr, unsigned bytes, std::uint32_t& value) = 0;

protected:
    ~LoopMemory() = default;
};

// Runs the block of `size` bytes of code at `addr`. On success sets next to
// the address the block goes on at; used gets a bit per register read or
// written (bit 15: the flags).
bool run_block(const std::uint8_t* code, std::uint32_t addr, std::uint32_t size, ThumbState& s, LoopMemory& mem,
               std::uint32_t& next, std::uint16_t& used);

}  // namespace emu
