#include "emu/cycles.hpp"

#include <algorithm>
#include <bit>

namespace emu {

namespace {

unsigned regs_in(std::uint16_t list) { return static_cast<unsigned>(std::popcount(static_cast<unsigned>(list))); }

}  // namespace

BlockCost block_cost(const std::uint8_t* code, std::uint32_t size, bool in_flash) {
    BlockCost c;
    unsigned base = 0, extra = 0;
    int sp = 0, sp_min = 0;
    auto branch = [&](unsigned cycles) {
        base += cycles;
        extra += 1;  // the refetch after a taken branch meets the flash wait state
    };
    constexpr std::uint16_t flags = 0x8000, lr = 1u << 14, sp_bit = 1u << 13;
    auto low = [](unsigned r) { return static_cast<std::uint16_t>(1u << (r & 7)); };
    std::uint16_t w = 0;
    bool pure = true;
    std::uint32_t i = 0;
    while (i + 2 <= size) {
        const std::uint16_t hw = static_cast<std::uint16_t>(code[i] | (code[i + 1] << 8));
        i += 2;
        const bool last = i >= size;
        if (is_32bit_prefix(hw)) {
            std::uint16_t hw2 = 0;
            if (i + 2 <= size) hw2 = static_cast<std::uint16_t>(code[i] | (code[i + 1] << 8));
            i += 2;
            if ((hw & 0xF800) == 0xF000 && (hw2 & 0xD000) == 0xD000) {
                branch(4);  // BL
                w |= lr;
            } else if ((hw & 0xFFF0) == 0xF380 && (hw2 & 0xFF00) == 0x8800) {
                pure = false;
                base += 4;  // MSR
                const unsigned sysm = hw2 & 0xFF;
                if (sysm == 8 || sysm == 9) c.sp_unknown = true;   // MSP, PSP
                if (sysm == 16 || sysm == 20) c.masks = true;      // PRIMASK, CONTROL
            } else {
                pure = false;
                base += 4;  // MRS, DSB, DMB, ISB (anything else faults on the M0)
            }
            continue;
        }
        const unsigned op = hw >> 12;
        switch (op) {
        case 0x0: case 0x1:
            base += 1;  // shifts, add/sub register or 3-bit immediate
            w |= low(hw) | flags;
            break;
        case 0x2: case 0x3:
            base += 1;  // mov/cmp/add/sub 8-bit immediate
            w |= flags;
            if ((hw & 0x1800) != 0x0800) w |= low(hw >> 8);
            break;
        case 0x4:
            if ((hw & 0xFC00) == 0x4000) {
                base += 1;  // data processing (MULS taken as the 1-cycle multiplier)
                const unsigned dp = (hw >> 6) & 0xF;
                w |= flags;
                if (dp != 8 && dp != 10 && dp != 11) w |= low(hw);  // not TST, CMP, CMN
            } else if ((hw & 0xFC00) == 0x4400) {
                const unsigned sub = (hw >> 8) & 3;
                const unsigned rd = (hw & 7) | ((hw >> 4) & 8);
                if (sub == 3) {
                    branch(3);  // BX, BLX
                    if (hw & 0x80) w |= lr;
                } else if (sub != 1 && rd == 15) {
                    branch(3);  // ADD PC / MOV PC
                    pure = false;
                } else {
                    base += 1;
                    if (sub != 1 && rd == 13) c.sp_unknown = true, pure = false;
                    w |= sub == 1 ? flags : static_cast<std::uint16_t>(1u << rd);
                }
            } else {
                base += 2;  // LDR literal
                if (in_flash) extra += 1;
                w |= low(hw >> 8);
            }
            break;
        case 0x5: case 0x6: case 0x7: case 0x8: case 0x9:
            base += 2;  // loads and stores
            if (op == 0x5 ? ((hw >> 9) & 7) < 3 : !(hw & 0x0800)) pure = false;  // a store
            w |= op == 0x9 ? low(hw >> 8) : low(hw);
            break;
        case 0xA:
            base += 1;  // ADR, ADD rd, SP, #imm
            w |= low(hw >> 8);
            break;
        case 0xB:
            if ((hw & 0xFF00) == 0xB000) {
                base += 1;
                const int imm = (hw & 0x7F) * 4;
                sp += (hw & 0x80) ? -imm : imm;
                pure = false;
            } else if ((hw & 0xFE00) == 0xB400) {
                const unsigned n = regs_in(hw & 0xFF) + ((hw >> 8) & 1);
                base += 1 + n;
                sp -= static_cast<int>(4 * n);
                pure = false;  // PUSH stores
            } else if ((hw & 0xFE00) == 0xBC00) {
                const unsigned n = regs_in(hw & 0xFF) + ((hw >> 8) & 1);
                sp += static_cast<int>(4 * n);
                w |= static_cast<std::uint16_t>((hw & 0xFF) | sp_bit);
                if (hw & 0x100)
                    branch(4 + n);  // POP {..., PC}: 4 + N, PC counted in N
                else
                    base += 1 + n;
            } else if ((hw & 0xFFE8) == 0xB660) {
                base += 1;  // CPSIE / CPSID
                c.masks = true;
                pure = false;
            } else if (hw == 0xBF30 || hw == 0xBF20) {
                base += 2;  // WFI, WFE (plus the wait)
                c.wfi = true;
                pure = false;
            } else {
                base += 1;  // extend, REV, hints, BKPT
                if ((hw & 0xF700) == 0xB200) {
                    w |= low(hw);  // SXTH, SXTB, UXTH, UXTB, REV, REV16, REVSH
                } else if (hw != 0xBF00) {
                    pure = false;  // BKPT, SEV, YIELD and the rest
                }
            }
            sp_min = std::min(sp_min, sp);
            break;
        case 0xC:
            base += 1 + regs_in(hw & 0xFF);  // LDM / STM
            if (hw & 0x0800)
                w |= static_cast<std::uint16_t>((hw & 0xFF) | low(hw >> 8));
            else
                pure = false;
            break;
        case 0xD:
            if ((hw & 0x0E00) == 0x0E00) {
                base += 1;  // UDF, SVC
                pure = false;
            } else {
                base += 1;  // B<cond> not taken
                if (last) c.cond_branch = true;
            }
            break;
        default:  // 0xE: B
            branch(3);
            break;
        }
    }
    c.base = static_cast<std::uint16_t>(std::min(base, 0xFFFFu));
    c.flash_extra = static_cast<std::uint8_t>(std::min(extra, 0xFFu));
    c.sp_min = static_cast<std::int16_t>(std::max(sp_min, -32768));
    c.lowers_sp = sp_min < 0;
    c.pure = pure && !c.lowers_sp && !c.sp_unknown;
    c.writes = w;
    return c;
}

}  // namespace emu
