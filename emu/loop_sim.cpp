/*
 * Interprets a block of 16-bit Thumb instructions on a bare register state, with loads going
 * through LoopMemory and no stores. decode_block turns the halfwords into a list of LoopOps and
 * collects a mask of the registers and flags they touch; run_decoded executes that list and gives
 * the address that follows. Keeping the two apart lets one decoded block run many times, while
 * run_block does both for a single run. A false result means the block was refused or stopped
 * partway, and in the second case the registers already hold the results of the operations before
 * the stop.
 */
#include "emu/loop_sim.hpp"

#include "emu/thumb_alu.hpp"
#include "emu/thumb_decode.hpp"

namespace emu {

namespace {

// Shares the used mask with the registers, in the place bit(15) would give to PC; decode_one turns
// away instructions flagged pc_operand before it marks anything.
constexpr std::uint16_t flags_bit = 0x8000;

std::uint16_t bit(unsigned r) { return static_cast<std::uint16_t>(1u << r); }

// What the interpreter takes of an operation: its register fields (a; a, b;
// or a, b, c) and whether it reads or sets the flags. Zero: not one it runs.
enum Takes : std::uint8_t { no = 0, ra = 1, rab = 2, rabc = 3, regs = 3, flags = 4, branch = 8 };

// The low two bits are a count of register fields, not separate flags: rab | flags is 6, and 6 &
// regs gives 2. A kind added here also needs a case in run_decoded, or the default there stops the
// block.
constexpr std::uint8_t takes(Kind k) {
    switch (k) {
    case k_movs_r: case k_lsl_i: case k_lsr_i: case k_lsr_32: case k_asr_i: case k_asr_32:
    case k_add_rri: case k_sub_rri:
    case k_and_r: case k_eor_r: case k_lsl_r: case k_lsr_r: case k_asr_r: case k_adc_r: case k_sbc_r:
    case k_ror_r: case k_tst_r: case k_rsb_r: case k_cmp_rr: case k_cmn_rr: case k_orr_r: case k_mul_r:
    case k_bic_r: case k_mvn_r:
        return rab | flags;
    case k_add_rrr: case k_sub_rrr:
        return rabc | flags;
    case k_movs_i: case k_cmp_ri:
        return ra | flags;
    case k_add_rr_nf: case k_ldr_rr: case k_ldrh_rr: case k_ldrb_rr: case k_ldrsb_rr: case k_ldrsh_rr:
        return rabc;
    case k_mov_r: case k_ldr_ri: case k_ldrh_ri: case k_ldrb_ri: case k_add_ri_nf:
    case k_sxth: case k_sxtb: case k_uxth: case k_uxtb: case k_rev: case k_rev16: case k_revsh:
        return rab;
    case k_ldr_lit: case k_mov_i:
        return ra;
    case k_b:
        return branch;
    // Conditional branches read the flags, so they mark them as used; the plain branch above does
    // not.
    case k_beq: case k_bne: case k_bcs: case k_bcc: case k_bmi: case k_bpl: case k_bvs: case k_bvc:
    case k_bhi: case k_bls: case k_bge: case k_blt: case k_bgt: case k_ble:
        return branch | flags;
    default:
        return no;  // nop is taken below
    }
}

// One instruction; false: not one the interpreter runs. Only a pure one
// (BlockCost::pure: no store, no system instruction, SP moved by nothing
// but pop), not reading PC as a register, branching only as the last.
bool decode_one(std::uint16_t hw, std::uint32_t pc, bool last, LoopOp& o, std::uint16_t& used) {
    // Tested first, because decode16 is given a single halfword and cannot see the second half of
    // a long instruction.
    if (is_32bit(hw)) return false;
    const Insn d = decode16(hw, pc);
    if (d.flags & (Insn::impure | Insn::pc_operand)) return false;
    o = {d.k, d.a, d.b, d.c, d.imm};
    // Accepted here because takes() answers "no" for it; it touches neither registers nor flags.
    if (d.k == k_nop) return true;
    const std::uint8_t t = takes(d.k);
    // run_decoded goes through the list in order and never leaves it at a branch, so a branch
    // before the end would let the operations after it run as well.
    if (t == no || ((t & branch) && !last)) return false;
    // Sources and destinations are marked alike. An add of r1 and r2 into r0 that sets the flags
    // has n = 3 and marks 1 | 2 | 4 and flags_bit, giving 0x8007.
    const unsigned n = t & regs;
    if (n >= 1) used |= bit(d.a);
    if (n >= 2) used |= bit(d.b);
    if (n >= 3) used |= bit(d.c);
    if (t & flags) used |= flags_bit;
    return true;
}

// bytes has to be a power of two for the mask to work: a word load at 0x20000002 leaves 2 after &
// 3 and is refused, while for a single byte the mask is 0 and every address passes.
bool load(LoopMemory& mem, std::uint32_t addr, unsigned bytes, std::uint32_t& v) {
    if (addr & (bytes - 1)) return false;  // the core faults on it
    return mem.load(addr, bytes, v);
}

}  // namespace

// ok stays false until the last instruction is accepted; after a refusal, ops and used cover only
// the instructions before it. A size of 0 gives a valid empty block that leads straight to addr.
// Clearing ops keeps its storage, so a LoopBlock can be reused cheaply.
bool decode_block(const std::uint8_t* code, std::uint32_t addr, std::uint32_t size, LoopBlock& out) {
    out.ok = false;
    out.end = addr + size;
    out.used = 0;
    out.ops.clear();
    out.ops.reserve(size / 2);
    for (std::uint32_t i = 0; i + 2 <= size; i += 2) {
        // Instructions are stored low byte first: bytes 0x08, 0x46 make 0x4608.
        const auto hw = static_cast<std::uint16_t>(code[i] | (code[i + 1] << 8));
        LoopOp o;
        // With a size of 6, i runs 0, 2, 4, and only at 4 is i + 2 >= size, so only the third
        // instruction may branch.
        if (!decode_one(hw, addr + i, i + 2 >= size, o, out.used)) return false;
        out.ops.push_back(o);
    }
    out.ok = true;
    return true;
}

// Expects a block that decode_block accepted and does not test b.ok. On false nothing is rolled
// back: a caller that needs the state from before has to keep its own copy.
bool run_decoded(const LoopBlock& b, ThumbState& s, LoopMemory& mem, std::uint32_t& next) {
    std::uint32_t* const r = s.r;
    Flags f;
    f.set_nzcv(s.nzcv);
    bool ok = true;
    // The fall-through address; only a taken branch replaces it.
    next = b.end;
    for (const LoopOp& o : b.ops) {
        std::uint32_t v = 0;
        switch (o.k) {
        case k_nop: break;
        case k_movs_r: r[o.a] = alu::nz(f, r[o.b]); break;
        case k_movs_i: r[o.a] = alu::nz(f, o.imm); break;
        case k_mov_r: r[o.a] = r[o.b]; break;
        case k_mov_i: r[o.a] = o.imm; break;
        case k_lsl_i: r[o.a] = alu::lsl_i(f, r[o.b], o.imm); break;
        case k_lsr_i: r[o.a] = alu::lsr_i(f, r[o.b], o.imm); break;
        case k_lsr_32: r[o.a] = alu::lsr_32(f, r[o.b]); break;
        case k_asr_i: r[o.a] = alu::asr_i(f, r[o.b], o.imm); break;
        case k_asr_32: r[o.a] = alu::asr_32(f, r[o.b]); break;
        case k_add_rrr: r[o.a] = alu::add(f, r[o.b], r[o.c]); break;
        case k_sub_rrr: r[o.a] = alu::sub(f, r[o.b], r[o.c]); break;
        case k_add_rri: r[o.a] = alu::add(f, r[o.b], o.imm); break;
        case k_sub_rri: r[o.a] = alu::sub(f, r[o.b], o.imm); break;
        // Compares and tests drop the result and keep only the flags.
        case k_cmp_ri: alu::sub(f, r[o.a], o.imm); break;
        case k_cmp_rr: alu::sub(f, r[o.a], r[o.b]); break;
        case k_cmn_rr: alu::add(f, r[o.a], r[o.b]); break;
        // Plain C++ addition, so the flags stay as they were, unlike alu::add.
        case k_add_ri_nf: r[o.a] = r[o.b] + o.imm; break;
        case k_add_rr_nf: r[o.a] = r[o.b] + r[o.c]; break;
        case k_and_r: r[o.a] = alu::nz(f, r[o.a] & r[o.b]); break;
        case k_eor_r: r[o.a] = alu::nz(f, r[o.a] ^ r[o.b]); break;
        case k_orr_r: r[o.a] = alu::nz(f, r[o.a] | r[o.b]); break;
        case k_bic_r: r[o.a] = alu::nz(f, r[o.a] & ~r[o.b]); break;
        case k_mvn_r: r[o.a] = alu::nz(f, ~r[o.b]); break;
        case k_tst_r: alu::nz(f, r[o.a] & r[o.b]); break;
        case k_mul_r: r[o.a] = alu::nz(f, r[o.a] * r[o.b]); break;
        case k_lsl_r: r[o.a] = alu::lsl_r(f, r[o.a], r[o.b]); break;
        case k_lsr_r: r[o.a] = alu::lsr_r(f, r[o.a], r[o.b]); break;
        case k_asr_r: r[o.a] = alu::asr_r(f, r[o.a], r[o.b]); break;
        case k_ror_r: r[o.a] = alu::ror_r(f, r[o.a], r[o.b]); break;
        case k_adc_r: r[o.a] = alu::adc(f, r[o.a], r[o.b]); break;
        case k_sbc_r: r[o.a] = alu::sbc(f, r[o.a], r[o.b]); break;
        // Negation as 0 - b, with the flags of that subtraction: 5 gives 0xFFFFFFFB.
        case k_rsb_r: r[o.a] = alu::sub(f, 0, r[o.b]); break;
        case k_sxth: r[o.a] = alu::sext16(r[o.b]); break;
        case k_sxtb: r[o.a] = alu::sext8(r[o.b]); break;
        case k_uxth: r[o.a] = r[o.b] & 0xFFFF; break;
        case k_uxtb: r[o.a] = r[o.b] & 0xFF; break;
        case k_rev: r[o.a] = __builtin_bswap32(r[o.b]); break;
        case k_rev16: r[o.a] = alu::rev16(r[o.b]); break;
        case k_revsh: r[o.a] = alu::revsh(r[o.b]); break;
        case k_ldr_lit:
            // This break leaves only the switch; the test of ok after it ends the loop. The
            // destination register is not written when a load fails. The address in imm is
            // absolute, as decoding was given the instruction's own address.
            if (!(ok = load(mem, o.imm, 4, v))) break;
            r[o.a] = v;
            break;
        case k_ldr_ri:
            if (!(ok = load(mem, r[o.b] + o.imm, 4, v))) break;
            r[o.a] = v;
            break;
        case k_ldrh_ri:
            if (!(ok = load(mem, r[o.b] + o.imm, 2, v))) break;
            r[o.a] = v & 0xFFFF;
            break;
        case k_ldrb_ri:
            if (!(ok = load(mem, r[o.b] + o.imm, 1, v))) break;
            r[o.a] = v & 0xFF;
            break;
        case k_ldr_rr:
            if (!(ok = load(mem, r[o.b] + r[o.c], 4, v))) break;
            r[o.a] = v;
            break;
        case k_ldrh_rr:
            if (!(ok = load(mem, r[o.b] + r[o.c], 2, v))) break;
            r[o.a] = v;
            break;
        case k_ldrb_rr:
            if (!(ok = load(mem, r[o.b] + r[o.c], 1, v))) break;
            r[o.a] = v;
            break;
        case k_ldrsh_rr:
            if (!(ok = load(mem, r[o.b] + r[o.c], 2, v))) break;
            // The halfword's sign bit fills the upper half: 0x8000 becomes 0xFFFF8000.
            r[o.a] = alu::sext16(v);
            break;
        case k_ldrsb_rr:
            if (!(ok = load(mem, r[o.b] + r[o.c], 1, v))) break;
            r[o.a] = alu::sext8(v);
            break;
        case k_b: next = o.imm; break;
        default:
            // Conditional branches share the default case; any other kind without a case of its
            // own ends the run with false.
            if (!is_cond_branch(static_cast<Kind>(o.k))) {
                ok = false;
                break;
            }
            // If the condition fails, next keeps the fall-through address.
            if (alu::holds(f, condition_of(static_cast<Kind>(o.k)))) next = o.imm;
            break;
        }
        if (!ok) break;
    }
    // Only the top four bits are replaced and the rest of s.nzcv is kept. This also happens after
    // a failed load, so the flags match the registers at the point of the stop.
    s.nzcv = (s.nzcv & 0x0FFFFFFFu) | f.nzcv();
    return ok;
}

bool run_block(const std::uint8_t* code, std::uint32_t addr, std::uint32_t size, ThumbState& s, LoopMemory& mem,
               std::uint32_t& next, std::uint16_t& used) {
    LoopBlock b;
    const bool ok = decode_block(code, addr, size, b);
    // Set even when decoding fails, and then covers just the instructions before the refused one;
    // next is left untouched in that case.
    used = b.used;
    if (!ok) return false;
    return run_decoded(b, s, mem, next);
}

}  // namespace emu
