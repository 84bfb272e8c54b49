// A small Thumb interpreter for the blocks of polling loops: loads, register
// operations and branches, decoded by the one decoder (thumb_decode) and run
// on the one ALU (thumb_alu) the core's interpreter uses. Anything else, and
// any load it may not make (an unaligned one, a register that is not stable),
// stops it, and the core runs the code instead.
//
// A block is decoded once (decode_block) into operations with their operands
// and the registers it uses worked out; run_decoded then runs it as often as
// a loop needs, without looking at an instruction again.
#pragma once
#include <cstdint>
#include <vector>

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

// One decoded instruction: the decoder's operation (a Kind), its registers
// and its immediate (an offset, a constant, an address or a branch target).
struct LoopOp {
    std::uint8_t k = 0;
    std::uint8_t a = 0, b = 0, c = 0;
    std::uint32_t imm = 0;
};

struct LoopBlock {
    bool ok = false;          // every instruction is one the interpreter runs
    std::uint32_t end = 0;    // the address after the block
    std::uint16_t used = 0;   // a bit per register read or written (bit 15: the flags)
    std::vector<LoopOp> ops;
};

// Decodes the block of `size` bytes of code at `addr`; false (and ok unset)
// when it holds an instruction the interpreter does not run.
bool decode_block(const std::uint8_t* code, std::uint32_t addr, std::uint32_t size, LoopBlock& out);

// Runs a decoded block on s. On success sets next to the address the block
// goes on at; false when a load is refused (s is then partly updated).
bool run_decoded(const LoopBlock& b, ThumbState& s, LoopMemory& mem, std::uint32_t& next);

// Both in one: decodes and runs the block (used gets the block's registers).
bool run_block(const std::uint8_t* code, std::uint32_t addr, std::uint32_t size, ThumbState& s, LoopMemory& mem,
               std::uint32_t& next, std::uint16_t& used);

}  // namespace emu
