/*
 * Turns Thumb halfwords into Insn records and walks such records to find where a block of code
 * ends. Each free decode function builds a Decoder for one address, lets it fill its record d and
 * returns a copy, so nothing carries over from one instruction to the next. Inside, time() sets
 * the cost fields while op(), end() and then() set the operation; the two sides often test the
 * encoding separately, so a changed encoding may need both edited. PC-relative operands become
 * constants here, which is why the address is needed. block_size chains the decoders, advancing by
 * len until a stop condition holds.
 */
#include "emu/thumb_decode.hpp"

#include <bit>

namespace emu {
namespace {

// Counts set bits; a register list has one bit per register, so this is the number of words
// transferred.
unsigned regs_in(unsigned list) { return static_cast<unsigned>(std::popcount(list)); }

class Decoder {
public:
    explicit Decoder(std::uint32_t pc) : pc_(pc) {}
    Insn d;

    // The top five bits pick the case. Handlers return void, so "return op(...)" only leaves the
    // switch once d is filled.
    void decode16(std::uint16_t hw) {
        const unsigned lo0 = hw & 7, lo3 = (hw >> 3) & 7, lo6 = (hw >> 6) & 7, lo8 = (hw >> 8) & 7;
        const unsigned imm5 = (hw >> 6) & 31, imm8 = hw & 0xFF;
        // Thumb code reads PC as its own address plus 4; literal loads and adr also round that
        // down to a word. At pc 0x102, pc4 is 0x106 and lit is 0x104.
        const std::uint32_t pc4 = pc_ + 4, lit = pc4 & ~3u;
        switch (hw >> 11) {
        case 0:
            time(1);
            // A left shift by 0 is a plain register move, so it gets its own kind and the shift
            // kind always has a count of 1 to 31.
            if (imm5 == 0) return op(k_movs_r, lo0, lo3);
            return op(k_lsl_i, lo0, lo3, 0, imm5);
        case 1: {
            time(1);
            // A right shift has no use for a count of 0, so the encoding uses it for 32. The kind
            // carries that count and imm stays 0; case 2 does the same.
            return imm5 == 0 ? op(k_lsr_32, lo0, lo3) : op(k_lsr_i, lo0, lo3, 0, imm5);
        }
        case 2: {
            time(1);
            return imm5 == 0 ? op(k_asr_32, lo0, lo3) : op(k_asr_i, lo0, lo3, 0, imm5);
        }
        case 3: {
            time(1);
            const bool sub = hw & 0x200;
            // Bit 10 decides whether bits 6..8 are a value or a register number: 0x1C48 has it
            // set, with lo6 = 1, giving r0 = r1 + 1.
            if (hw & 0x400) return op(sub ? k_sub_rri : k_add_rri, lo0, lo3, 0, lo6);
            return op(sub ? k_sub_rrr : k_add_rrr, lo0, lo3, lo6);
        }
        case 4:
            time(1);
            return op(k_movs_i, lo8, 0, 0, imm8);
        case 5:
            time(1);
            return op(k_cmp_ri, lo8, 0, 0, imm8);
        case 6:
            time(1);
            return op(k_add_rri, lo8, lo8, 0, imm8);
        case 7:
            time(1);
            return op(k_sub_rri, lo8, lo8, 0, imm8);
        case 8:
            return (hw & 0x400) ? hi_register(hw) : data_processing(hw);
        case 9:
            time(2, Insn::literal);
            // imm is the finished address, not an offset: 0x4801 at pc 0x102 gives 0x104 + 1 * 4 =
            // 0x108.
            return op(k_ldr_lit, lo8, 0, 0, lit + imm8 * 4);
        case 10:
        case 11: {
            // Indexed by bits 9..11, so the order is the encoding's. The three stores come first,
            // which the "< 3" test below relies on to mark them impure; reordering one means
            // changing the other.
            static constexpr Kind kinds[8] = {k_str_rr,  k_strh_rr, k_strb_rr, k_ldrsb_rr,
                                              k_ldr_rr,  k_ldrh_rr, k_ldrb_rr, k_ldrsh_rr};
            time(2, ((hw >> 9) & 7) < 3 ? Insn::impure : 0);
            return op(kinds[(hw >> 9) & 7], lo0, lo3, lo6);
        }
        case 12:
            time(2, Insn::impure);
            // The offset field counts in units of the access size, so words scale it by 4,
            // halfwords by 2 and bytes not at all. imm is in bytes in all of them.
            return op(k_str_ri, lo0, lo3, 0, imm5 * 4);
        case 13:
            time(2);
            return op(k_ldr_ri, lo0, lo3, 0, imm5 * 4);
        case 14:
            time(2, Insn::impure);
            return op(k_strb_ri, lo0, lo3, 0, imm5);
        case 15:
            time(2);
            return op(k_ldrb_ri, lo0, lo3, 0, imm5);
        case 16:
            time(2, Insn::impure);
            return op(k_strh_ri, lo0, lo3, 0, imm5 * 2);
        case 17:
            time(2);
            return op(k_ldrh_ri, lo0, lo3, 0, imm5 * 2);
        case 18:
            time(2, Insn::impure);
            // SP-relative forms are the ordinary register forms with 13 as the base, and an 8-bit
            // offset instead of 5 bits.
            return op(k_str_ri, lo8, 13, 0, imm8 * 4);
        case 19:
            time(2);
            return op(k_ldr_ri, lo8, 13, 0, imm8 * 4);
        case 20:
            time(1);
            return op(k_mov_i, lo8, 0, 0, lit + imm8 * 4);  // adr
        case 21:
            time(1);
            return op(k_add_ri_nf, lo8, 13, 0, imm8 * 4);
        case 22:
        case 23:
            time_misc(hw);
            return misc(hw);
        case 24:
        case 25: {
            const unsigned list = imm8, n = regs_in(list);
            time(1 + n, (hw & 0x800) ? 0 : Insn::impure);
            // An empty list is rejected before either direction is chosen, so stm and ldm records
            // have n of at least 1.
            if (n == 0) return invalid();
            if (!(hw & 0x800)) return op(k_stm, 0, lo8, n, list);
            // A base register that is also loaded keeps the loaded value, so the write-back is
            // dropped. 0xC903 loads r0 and r1 from r1: bit 1 is in the list and a becomes 0. The
            // flag travels in a, the base in b.
            const bool writeback = !(list & (1u << lo8));
            return op(k_ldm, writeback, lo8, n, list);
        }
        case 26:
        case 27: {
            const unsigned cond = (hw >> 8) & 15;
            if (cond == 14) {
                time(1, Insn::impure);
                return invalid();  // udf
            }
            if (cond == 15) {
                time(1, Insn::impure);
                return end(k_svc, 0, 0, 0, pc_ + 2);
            }
            time(1, Insn::cond);
            // Adding cond works because the enum lists the branches in condition order from k_beq.
            // The int8_t cast makes the offset signed: 0xD0FE gives -2 * 2 = -4, and pc4 - 4 is
            // the branch itself.
            op(static_cast<Kind>(k_beq + cond), 0, 0, 0,
               pc4 + static_cast<std::uint32_t>(static_cast<std::int8_t>(imm8) * 2));
            return then(k_next, pc_ + 2);  // not taken
        }
        case 28: {
            time(3, Insn::branch);
            // Shifting left by 21 drops the opcode and puts the offset's sign in bit 31; shifting
            // back by only 20 sign-extends and doubles in one go. 0xE7FE has 0x7FE in its low 11
            // bits, which comes out as -4, a branch to itself.
            const std::int32_t off = static_cast<std::int32_t>(static_cast<std::uint32_t>(hw) << 21) >> 20;
            return end(k_b, 0, 0, 0, pc4 + static_cast<std::uint32_t>(off));
        }
        default:
            return invalid();  // a 32-bit prefix: decode32
        }
    }

    // Works in two passes over the same halfwords, first the cost and then the operation. An
    // encoding that ends as invalid() still has a cost of 4 cycles.
    void decode32(std::uint16_t hw1, std::uint16_t hw2) {
        if ((hw1 & 0xF800) == 0xF000 && (hw2 & 0xD000) == 0xD000) {
            time(4, Insn::branch);
        } else if ((hw1 & 0xFFF0) == 0xF380 && (hw2 & 0xFF00) == 0x8800) {
            const unsigned sysm = hw2 & 0xFF;
            time(4, Insn::impure | (sysm == 8 || sysm == 9 ? Insn::sp_set : 0) |
                        (sysm == 16 || sysm == 20 ? Insn::masks : 0));
        } else {
            time(4, Insn::impure);  // mrs, dsb, dmb, isb (anything else faults on the M0)
        }
        if ((hw1 & 0xF800) == 0xF000 && (hw2 & 0xD000) == 0xD000) {  // bl
            const std::uint32_t s = (hw1 >> 10) & 1, j1 = (hw2 >> 13) & 1, j2 = (hw2 >> 11) & 1;
            // The two bits below the sign are stored XORed with it and inverted, hence 1 ^ j ^ s.
            // For 0xF7FF 0xFFFE, s, j1 and j2 are 1, so imm is 0x1FFFFFC.
            const std::uint32_t imm = s << 24 | (1 ^ j1 ^ s) << 23 | (1 ^ j2 ^ s) << 22 | (hw1 & 0x3FFu) << 12 |
                                      (hw2 & 0x7FFu) << 1;
            // Moves bit 24, the sign, to bit 31 and back, so 0x1FFFFFC becomes -4. Together with
            // the + 4 below, that call targets its own address.
            const std::int32_t off = static_cast<std::int32_t>(imm << 7) >> 7;
            // Bit 0 of the return address marks Thumb state, so a later bx to LR stays in it. The
            // target in then_imm carries no such bit.
            op(k_setlr, 0, 0, 0, (pc_ + 4) | 1);
            then(k_next, pc_ + 4 + static_cast<std::uint32_t>(off));
        } else if ((hw1 & 0xFFF0) == 0xF380 && (hw2 & 0xF300) == 0x8000 && (hw1 & 15) != 15) {
            // b is the source register, c the mask field and imm the special register's number.
            // The block ends so that pending exceptions are looked at once a mask may have
            // changed.
            end_after(k_msr, 4, 0, hw1 & 15, (hw2 >> 8) & 15, hw2 & 0xFF);
        } else if (hw1 == 0xF3EF && (hw2 & 0xF000) == 0x8000 && ((hw2 >> 8) & 15) != 15) {
            op(k_mrs, (hw2 >> 8) & 15, 0, 0, hw2 & 0xFF);
        } else if (hw1 == 0xF3BF && (hw2 & 0xFFE0) == 0x8F40) {  // dsb, dmb
            op(k_nop);
        } else if (hw1 == 0xF3BF && (hw2 & 0xFFF0) == 0x8F60) {  // isb
            end_after(k_nop, 4);
        } else {
            invalid();
        }
        // No helper writes len, so it is set once here for every path, invalid ones included.
        // Without it the default of 2 would have block_size read the second halfword as an
        // instruction.
        d.len = 4;
    }

private:
    // Overwrites all three cost fields, so a second call replaces the first rather than adding to
    // it. The narrow types suffice: the SP change stays within 508 bytes either way.
    void time(unsigned cycles, unsigned flags = 0, int sp = 0) {
        d.cycles = static_cast<std::uint8_t>(cycles);
        d.flags = static_cast<std::uint8_t>(flags);
        d.sp = static_cast<std::int16_t>(sp);
    }
    // Leaves ends, two and len alone, which is why then() can follow it.
    void op(Kind k, unsigned a = 0, unsigned b = 0, unsigned c = 0, std::uint32_t imm = 0) {
        d.k = k;
        d.a = static_cast<std::uint8_t>(a);
        d.b = static_cast<std::uint8_t>(b);
        d.c = static_cast<std::uint8_t>(c);
        d.imm = imm;
    }
    void end(Kind k, unsigned a = 0, unsigned b = 0, unsigned c = 0, std::uint32_t imm = 0) {
        op(k, a, b, c, imm);
        d.ends = true;
    }
    // The second operation, the last of the block.
    void then(Kind k, std::uint32_t imm) {
        d.two = true;
        d.then = k;
        d.then_imm = imm;
        d.ends = true;
    }
    // An instruction after which the block ends without a branch.
    void end_after(Kind k, unsigned len, unsigned a = 0, unsigned b = 0, unsigned c = 0, std::uint32_t imm = 0) {
        op(k, a, b, c, imm);
        then(k_next, pc_ + len);
    }
    // Carries the instruction's own address, unlike svc and wfi, which carry the address after
    // them.
    void invalid() { end(k_udf, 0, 0, 0, pc_); }

    void data_processing(std::uint16_t hw) {
        // Indexed by bits 6..9 in encoding order, which differs from the order in the enum.
        static constexpr Kind kinds[16] = {k_and_r, k_eor_r,  k_lsl_r, k_lsr_r, k_asr_r, k_adc_r, k_sbc_r, k_ror_r,
                                           k_tst_r, k_rsb_r,  k_cmp_rr, k_cmn_rr, k_orr_r, k_mul_r, k_bic_r, k_mvn_r};
        const unsigned opc = (hw >> 6) & 15;
        time(1);  // muls as the one-cycle multiplier
        op(kinds[opc], hw & 7, (hw >> 3) & 7);
    }

    void hi_register(std::uint16_t hw) {
        // The destination's top bit sits apart, in bit 7, and moves down to bit 3. In 0x4685, rm
        // is 0 and rdn is 8 | 5 = 13: mov sp, r0.
        const unsigned rm = (hw >> 3) & 15, rdn = ((hw >> 4) & 8) | (hw & 7);
        const std::uint32_t pc4 = pc_ + 4;
        const unsigned sub = (hw >> 8) & 3;
        const unsigned pc_form = rm == 15 ? Insn::pc_operand : 0;
        // This must be tested first: in bx and blx bit 7 is the link flag and the low bits are no
        // register, so rdn means nothing. The sub != 1 tests keep cmp out of the write cases,
        // since it changes no register.
        if (sub == 3)
            time(3, Insn::branch | pc_form);  // bx, blx
        else if (rdn == 15 && sub != 1)
            time(3, Insn::branch | Insn::impure | pc_form);  // add pc / mov pc
        else
            time(1, (rdn == 13 && sub != 1 ? Insn::sp_set | Insn::impure : 0) | pc_form);
        switch (sub) {
        case 0:  // add
            // With PC as an operand its value is already known, so the forms below fold it into
            // imm. When both operands are PC the whole result is constant and the add becomes a
            // plain branch.
            if (rdn == 15) return rm == 15 ? end(k_b, 0, 0, 0, pc4 + pc4) : end(k_add_pc, 0, rm, 0, pc4);
            if (rm == 15) return op(k_add_ri_nf, rdn, rdn, 0, pc4);
            return op(k_add_rr_nf, rdn, rdn, rm);
        case 1:  // cmp
            if (rm == 15) return rdn == 15 ? invalid() : op(k_cmp_ri, rdn, 0, 0, pc4);
            // PC is the first operand here, so the constant goes on the left; the operands of a
            // compare can't be swapped without changing the flags.
            if (rdn == 15) return op(k_cmp_ir, 0, rm, 0, pc4);
            return op(k_cmp_rr, rdn, rm);
        case 2:  // mov
            if (rdn == 15) return rm == 15 ? end(k_b, 0, 0, 0, pc4) : end(k_mov_pc, 0, rm);
            if (rm == 15) return op(k_mov_i, rdn, 0, 0, pc4);
            return op(k_mov_r, rdn, rm);
        default: {  // bx, blx
            if (hw & 7) return invalid();
            const bool link = hw & 0x80;
            if (!link) return rm == 15 ? end(k_bx_i, 0, 0, 0, pc4) : end(k_bx, 0, rm);
            if (rm != 15) return end(k_blx, 0, rm, 0, (pc_ + 2) | 1);
            // Two operations are needed as the target is constant too: LR is set first, then
            // control goes to pc4.
            op(k_setlr, 0, 0, 0, (pc_ + 2) | 1);
            return then(k_interwork_i, pc4);
        }
        }
    }

    // The cycles of the miscellaneous group (0xB000..0xBFFF).
    void time_misc(std::uint16_t hw) {
        if ((hw & 0xFF00) == 0xB000) {  // add / sub sp, #imm
            const int imm = (hw & 0x7F) * 4;
            time(1, Insn::impure, (hw & 0x80) ? -imm : imm);
        } else if ((hw & 0xFE00) == 0xB400) {  // push: a store
            // Bit 8 adds LR to the count. 0xB510 pushes r4 and LR: n = 2, 3 cycles, SP down by 8.
            const unsigned n = regs_in(hw & 0xFFu) + ((hw >> 8) & 1);
            time(1 + n, Insn::impure, -4 * static_cast<int>(n));
        } else if ((hw & 0xFE00) == 0xBC00) {  // pop; with PC 4 + N, PC counted in N
            const unsigned n = regs_in(hw & 0xFFu) + ((hw >> 8) & 1);
            if (hw & 0x100)
                time(4 + n, Insn::branch, 4 * static_cast<int>(n));
            else
                time(1 + n, 0, 4 * static_cast<int>(n));
        } else if ((hw & 0xFFE8) == 0xB660) {  // cpsie / cpsid
            time(1, Insn::masks | Insn::impure);
        } else if (hw == 0xBF30 || hw == 0xBF20) {  // wfi, wfe (plus the wait)
            time(2, Insn::wfi | Insn::impure);
        } else {
            // Extends, byte reversals, hints, bkpt: of these only the extends,
            // the byte reversals and nop are pure.
            time(1, (hw & 0xF700) != 0xB200 && hw != 0xBF00 ? Insn::impure : 0);
        }
    }

    void misc(std::uint16_t hw) {
        const unsigned lo0 = hw & 7, lo3 = (hw >> 3) & 7;
        switch ((hw >> 8) & 15) {
        case 0x0: {  // add / sub sp, #imm
            const std::uint32_t v = (hw & 0x7Fu) * 4;
            // Subtraction is stored as addition modulo 2^32, so one kind serves both: for 0xB082,
            // v is 8 and imm 0xFFFFFFF8.
            return op(k_add_ri_nf, 13, 13, 0, (hw & 0x80) ? 0u - v : v);
        }
        case 0x2: {
            static constexpr Kind kinds[4] = {k_sxth, k_sxtb, k_uxth, k_uxtb};
            return op(kinds[(hw >> 6) & 3], lo0, lo3);
        }
        case 0x4:
        case 0x5: {
            // The LR flag moves from bit 8 to bit 14, LR's own number, so the list can be walked
            // by register number. n includes it.
            const std::uint32_t list = (hw & 0xFFu) | ((hw & 0x100) ? 1u << 14 : 0);
            const unsigned n = regs_in(list);
            if (n == 0) return invalid();
            return op(k_push, 0, 0, n, list);
        }
        case 0x6:  // cps; the forms Unicorn takes (I and F bits), F without effect
            if ((hw & 0xFFEC) != 0xB660) return invalid();
            return (hw & 2) ? end_after(k_cps, 2, (hw >> 4) & 1) : end_after(k_nop, 2);
        case 0xA:
            switch ((hw >> 6) & 3) {
            case 0:
                return op(k_rev, lo0, lo3);
            case 1:
                return op(k_rev16, lo0, lo3);
            case 3:
                return op(k_revsh, lo0, lo3);
            default:
                return invalid();
            }
        case 0xC:
        case 0xD: {
            const unsigned list = hw & 0xFF, n = regs_in(list);
            // PC is in neither list nor n here, though time_misc counts it. This comes before the
            // empty check because popping PC alone is valid.
            if (hw & 0x100) return end(k_pop_pc, 0, 0, n, list);
            if (n == 0) return invalid();
            return op(k_pop, 0, 0, n, list);
        }
        case 0xE:
            return end(k_bkpt, 0, 0, 0, pc_);
        case 0xF:
            // Non-zero low bits would make this an it instruction; only with them zero is the next
            // field a hint number.
            if (hw & 15) return invalid();  // it
            switch ((hw >> 4) & 15) {
            case 1:  // yield: a nop on the M0; Unicorn ends its block there
                return end_after(k_nop, 2);
            case 2:  // wfe
            case 3:  // wfi
                return end(k_wfi, 0, 0, 0, pc_ + 2);
            case 4:
                return op(k_sev);
            default:  // nop, unallocated hints
                return op(k_nop);
            }
        default:  // cbz / cbnz (not in ARMv6-M) and unallocated
            return invalid();
        }
    }

    std::uint32_t pc_;
};

}  // namespace

Insn decode16(std::uint16_t hw, std::uint32_t pc) {
    Decoder x(pc);
    x.decode16(hw);
    return x.d;
}

Insn decode32(std::uint16_t hw1, std::uint16_t hw2, std::uint32_t pc) {
    Decoder x(pc);
    x.decode32(hw1, hw2);
    return x.d;
}

// Returns bytes, not instructions. An end that can't be reached within avail gives 0, so callers
// must not take 0 for an empty block.
std::uint32_t block_size(const std::uint8_t* code, std::uint32_t avail, std::uint32_t pc) {
    // Joins two bytes low first, so code needs no alignment and the host's byte order doesn't
    // matter.
    const auto half = [&](std::uint32_t off) { return static_cast<std::uint16_t>(code[off] | code[off + 1] << 8); };
    const std::uint32_t page = pc & ~(block_page - 1);
    std::uint32_t off = 0;
    for (unsigned insns = 1;; ++insns) {
        if (off + 2 > avail) return 0;
        const std::uint16_t hw = half(off);
        Insn d;
        if (is_32bit(hw)) {
            if (off + 4 > avail) return 0;
            d = decode32(hw, half(off + 2), pc + off);
        } else {
            d = decode16(hw, pc + off);
        }
        off += d.len;
        // The edge test uses >= because a 32-bit instruction that starts the block in a page's
        // last halfword ends 2 bytes past the edge; from offset 1022 this returns 4.
        if (d.ends || insns >= block_insns || pc + off - page >= block_page) return off;
        // Looks ahead at the page's last halfword: a 32-bit instruction there would cross the
        // edge, so the block stops short of it. If that halfword lies beyond avail, the next round
        // returns 0.
        if (pc + off - page == block_page - 2 && off + 2 <= avail && is_32bit(half(off))) return off;
    }
}

}  // namespace emu
