/*
 * Prices straight-line Thumb code by decoding it one instruction at a time and folding each one's
 * cycles and flags into a single BlockCost. The two per-address queries build on that: the cost
 * from pc to the block's end is a walk over what block_size() returns, and the cost after pc is
 * that figure less the first instruction's own. Nothing is kept between calls.
 */
#include "emu/cycles.hpp"

#include <algorithm>

#include "emu/thumb_decode.hpp"

namespace emu {

BlockCost block_cost(const std::uint8_t* code, std::uint32_t size, bool in_flash) {
    BlockCost c;
    unsigned base = 0, extra = 0;
    int sp = 0, sp_min = 0;
    bool pure = true;
    std::uint32_t i = 0;
    while (i + 2 <= size) {
        const std::uint16_t hw = static_cast<std::uint16_t>(code[i] | (code[i + 1] << 8));
        i += 2;
        const bool last = i >= size;
        Insn d;
        if (is_32bit(hw)) {
            // A 32-bit instruction cut off by size decodes with a zero second half, so no byte
            // past size is read; i then passes size and the loop ends.
            std::uint16_t hw2 = 0;
            if (i + 2 <= size) hw2 = static_cast<std::uint16_t>(code[i] | (code[i + 1] << 8));
            i += 2;
            d = decode32(hw, hw2, 0);
        } else {
            d = decode16(hw, 0);
        }
        base += d.cycles;
        if (d.flags & Insn::branch) extra += 1;  // the refetch after a taken branch meets the flash wait state
        if ((d.flags & Insn::literal) && in_flash) extra += 1;
        if (d.flags & Insn::impure) pure = false;
        if (d.flags & Insn::sp_set) c.sp_unknown = true;
        if (d.flags & Insn::masks) c.masks = true;
        if (d.flags & Insn::wfi) c.wfi = true;
        if ((d.flags & Insn::cond) && last) c.cond_branch = true;
        sp += d.sp;
        // Taken after each instruction: -8 followed by +8 ends with sp at 0 but leaves sp_min at
        // -8.
        sp_min = std::min(sp_min, sp);
    }
    c.base = static_cast<std::uint16_t>(std::min(base, 0xFFFFu));
    c.flash_extra = static_cast<std::uint8_t>(std::min(extra, 0xFFu));
    c.sp_min = static_cast<std::int16_t>(std::max(sp_min, -32768));
    c.lowers_sp = sp_min < 0;
    c.pure = pure && !c.lowers_sp && !c.sp_unknown;
    return c;
}

Cycles cycles_to_end(const std::uint8_t* code, std::uint32_t avail, std::uint32_t pc, bool in_flash) {
    // Inside one page a block holds at most 512 instructions: its end is
    // the same from any address in it.
    const std::uint32_t n = block_size(code, avail, pc);
    if (n == 0) return {};
    const BlockCost c = block_cost(code, n, in_flash);
    return {c.base, c.flash_extra};
}

Cycles cycles_after(const std::uint8_t* code, std::uint32_t avail, std::uint32_t pc, bool in_flash) {
    if (avail < 2) return {};
    const Cycles whole = cycles_to_end(code, avail, pc, in_flash);
    const std::uint16_t hw = static_cast<std::uint16_t>(code[0] | (code[1] << 8));
    const BlockCost own = block_cost(code, is_32bit(hw) && avail >= 4 ? 4 : 2, in_flash);
    // The differences are unsigned and would wrap, for instance when block_size() gave 0 and whole
    // is all zero.
    if (whole.base < own.base || whole.extra < own.flash_extra) return {};
    return {static_cast<std::uint16_t>(whole.base - own.base), static_cast<std::uint16_t>(whole.extra - own.flash_extra)};
}

}  // namespace emu
