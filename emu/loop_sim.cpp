/*
 * Decodes a block of Thumb code into LoopOps and runs them on a ThumbState, with loads going
 * through LoopMemory. decode_block hands each halfword to decode_one, which resolves pc-relative
 * addresses and branch targets and gathers the registers in use; one unsupported instruction
 * refuses the block. run_decoded then walks the list front to back, with Exec working out flags
 * and loads. A branch is accepted only as the last instruction, so a pass never repeats an
 * operation and just reports the next address.
 */
#include "emu/loop_sim.hpp"

namespace emu {

namespace {

constexpr std::uint32_t N = 1u << 31, Z = 1u << 30, C = 1u << 29, V = 1u << 28;
// Bit 15 of a used mask is free for the flags because r15 is never accepted as an operand.
constexpr std::uint16_t flags_bit = 0x8000;

// Stored in LoopOp::op; d, n, m and imm below are the LoopOp fields. decode_one fills them and
// run_decoded has a case for each operation, so a new entry needs both.
enum Op : std::uint8_t {
    movs_r,   // d = n, NZ
    lsl_i,    // d = n << imm, NZC
    lsr_i,    // d = n >> imm (0: 32), NZC
    asr_i,    // d = n >> imm arithmetic (0: 32), NZC
    add_r,    // d = n + m, NZCV
    sub_r,    // d = n - m, NZCV
    add_i,    // d = n + imm, NZCV
    sub_i,    // d = n - imm, NZCV
    mov_i,    // d = imm, NZ
    cmp_i,    // n - imm, NZCV
    and_r, eor_r, lsl_r, lsr_r, asr_r, adc_r, sbc_r, ror_r,  // d = d op n
    tst_r, neg_r, cmp_r, cmn_r, orr_r, mul_r, bic_r, mvn_r,
    add_hi,   // d = d + m, no flags
    cmp_hi,   // d - m, NZCV
    mov_hi,   // d = m, no flags
    ld_abs,   // d = [imm], 4 bytes
    ld_rr,    // d = [n + m], imm & 7 bytes, sign-extended when imm & 8
    ld_ri,    // d = [n + imm], bytes in m
    set_k,    // d = imm
    add_k,    // d = n + imm, no flags
    sxth, sxtb, uxth, uxtb, rev, rev16, revsh,  // d = f(n)
    nop,
    b_cond,   // cond in d; taken: imm
    b_always, // imm
};

// Sign-extends the low `bits` bits; the bits above must already be clear. Flipping the sign bit
// and then subtracting it borrows through the upper bits if it was set: 0x80 with 8 bits gives 0 -
// 0x80 = 0xFFFFFF80, while 0x7F gives 0xFF - 0x80 = 0x7F.
std::uint32_t sext(std::uint32_t v, unsigned bits) {
    const std::uint32_t m = 1u << (bits - 1);
    return (v ^ m) - m;
}

std::uint16_t bit(unsigned r) { return static_cast<std::uint16_t>(1u << r); }

// The flag and load helpers of one run_decoded call. It holds references, so flag changes land in
// the caller's state at once, even when a later load is refused.
struct Exec {
    ThumbState& s;
    LoopMemory& mem;

    bool flag(std::uint32_t f) const { return (s.nzcv & f) != 0; }
    // Sets N and Z from v and keeps C and V, as moves and logic operations need.
    void nz(std::uint32_t v) { s.nzcv = (s.nzcv & (C | V)) | (v & N) | (v == 0 ? Z : 0); }
    void nzc(std::uint32_t v, bool carry) {
        nz(v);
        s.nzcv = (s.nzcv & ~C) | (carry ? C : 0);
    }
    // a + b + carry with all four flags.
    std::uint32_t add(std::uint32_t a, std::uint32_t b, bool carry) {
        // Bit 32 of the wide sum is the carry. Overflow means that both operands have one sign and
        // the result the other: 0x7FFFFFFF + 1 gives 0x80000000 with N and V set and C clear.
        const std::uint64_t wide = std::uint64_t{a} + b + (carry ? 1 : 0);
        const auto r = static_cast<std::uint32_t>(wide);
        nz(r);
        s.nzcv &= ~(C | V);
        if (wide >> 32) s.nzcv |= C;
        if (((a ^ r) & (b ^ r)) >> 31) s.nzcv |= V;
        return r;
    }
    // a - b as a + ~b + 1, so C set means no borrow: 5 - 5 sets C and Z, 3 - 5 gives 0xFFFFFFFE
    // with C clear.
    std::uint32_t sub(std::uint32_t a, std::uint32_t b) { return add(a, ~b, true); }
    bool load(std::uint32_t addr, unsigned bytes, std::uint32_t& v) {
        if (addr & (bytes - 1)) return false;  // the core faults on it
        return mem.load(addr, bytes, v);
    }
    // c is the condition field of B<cond>; signed compares rest on N against V. After 3 - 5, N is
    // set and V clear, so 0xB (less than) holds and 0xA does not. The decoder passes 0 to 13, so
    // no decoded branch reaches the default.
    bool cond(unsigned c) const {
        switch (c) {
            case 0x0: return flag(Z);
            case 0x1: return !flag(Z);
            case 0x2: return flag(C);
            case 0x3: return !flag(C);
            case 0x4: return flag(N);
            case 0x5: return !flag(N);
            case 0x6: return flag(V);
            case 0x7: return !flag(V);
            case 0x8: return flag(C) && !flag(Z);
            case 0x9: return !flag(C) || flag(Z);
            case 0xA: return flag(N) == flag(V);
            case 0xB: return flag(N) != flag(V);
            case 0xC: return !flag(Z) && flag(N) == flag(V);
            case 0xD: return flag(Z) || flag(N) != flag(V);
            default: return true;
        }
    }
    // Shift by a register amount (LSLS/LSRS/ASRS/RORS rd, rs).
    std::uint32_t shift(unsigned kind, std::uint32_t v, std::uint32_t amount) {
        // Only the low byte of the amount counts, so 0x100 shifts by 0. A shift by 0 leaves the
        // value and C alone but still sets N and Z.
        const unsigned n = amount & 0xFF;
        bool carry = flag(C);
        std::uint32_t r = v;
        if (n != 0) {
            switch (kind) {
                case 0:  // LSL
                    // C is the last bit shifted out: bit 0 at 32, and 0 beyond that. From 32 up
                    // the result is a plain 0, because C++ leaves such a shift of a 32-bit value
                    // undefined.
                    carry = n <= 32 && ((v >> (32 - n)) & 1u) != 0;
                    if (n == 32) carry = v & 1u;
                    r = n < 32 ? v << n : 0;
                    break;
                case 1:  // LSR
                    carry = n <= 32 && ((v >> (n - 1)) & 1u) != 0;
                    r = n < 32 ? v >> n : 0;
                    break;
                case 2:  // ASR
                    if (n >= 32) {
                        carry = v >> 31;
                        r = (v >> 31) ? 0xFFFFFFFFu : 0;
                    } else {
                        carry = (v >> (n - 1)) & 1u;
                        r = static_cast<std::uint32_t>(static_cast<std::int32_t>(v) >> n);
                    }
                    break;
                default: {  // ROR
                    // A multiple of 32 leaves the value as it is but still sets C from bit 31,
                    // unlike an amount of 0.
                    const unsigned k = n & 31;
                    r = k ? (v >> k) | (v << (32 - k)) : v;
                    carry = r >> 31;
                    break;
                }
            }
        }
        nzc(r, carry);
        return r;
    }
};

// One instruction; false: not one the interpreter runs.
bool decode_one(std::uint16_t hw, std::uint32_t pc, bool last, LoopOp& o, std::uint16_t& used) {
    const std::uint8_t rd = hw & 7, rn = (hw >> 3) & 7, rm = (hw >> 6) & 7, r8 = (hw >> 8) & 7;
    const std::uint32_t imm5 = (hw >> 6) & 31, imm8 = hw & 0xFFu;
    switch (hw >> 11) {
        case 0x00:  // LSLS imm (imm 0: MOVS)
            // A shift by 0 gets its own operation because MOVS keeps C; it also spares run_decoded
            // a shift by 32 - 0.
            o = {imm5 == 0 ? movs_r : lsl_i, rd, rn, 0, imm5};
            used |= bit(rd) | bit(rn) | flags_bit;
            return true;
        case 0x01: o = {lsr_i, rd, rn, 0, imm5}; used |= bit(rd) | bit(rn) | flags_bit; return true;
        case 0x02: o = {asr_i, rd, rn, 0, imm5}; used |= bit(rd) | bit(rn) | flags_bit; return true;
        case 0x03: {  // ADDS/SUBS register or imm3
            const bool sub = hw & 0x200;
            if (hw & 0x400) {
                // With bit 10 set, the rm field is a 3-bit constant and not a register, so it
                // stays out of used.
                o = {sub ? sub_i : add_i, rd, rn, 0, rm};
                used |= bit(rd) | bit(rn) | flags_bit;
            } else {
                o = {sub ? sub_r : add_r, rd, rn, rm, 0};
                used |= bit(rd) | bit(rn) | bit(rm) | flags_bit;
            }
            return true;
        }
        case 0x04: o = {mov_i, r8, 0, 0, imm8}; used |= bit(r8) | flags_bit; return true;
        case 0x05: o = {cmp_i, 0, r8, 0, imm8}; used |= bit(r8) | flags_bit; return true;
        case 0x06: o = {add_i, r8, r8, 0, imm8}; used |= bit(r8) | flags_bit; return true;
        case 0x07: o = {sub_i, r8, r8, 0, imm8}; used |= bit(r8) | flags_bit; return true;
        case 0x08:
            if ((hw & 0xFC00) == 0x4000) {  // data processing: rd = rd op rn
                static constexpr Op ops[16] = {and_r, eor_r, lsl_r, lsr_r, asr_r, adc_r, sbc_r, ror_r,
                                               tst_r, neg_r, cmp_r, cmn_r, orr_r, mul_r, bic_r, mvn_r};
                o = {ops[(hw >> 6) & 15], rd, rn, 0, 0};
                used |= bit(rd) | bit(rn) | flags_bit;
                return true;
            } else {  // high registers
                const unsigned sub = (hw >> 8) & 3;
                const auto d = static_cast<std::uint8_t>(rd | ((hw >> 4) & 8)), m = static_cast<std::uint8_t>((hw >> 3) & 15);
                // sub 3 is BX/BLX. Register 15 has no slot in ThumbState::r and its used bit
                // stands for the flags, so it must not get past here. SP may be read or compared
                // but not written.
                if (sub == 3 || m == 15 || d == 15 || (sub != 1 && d == 13)) return false;
                o = {sub == 0 ? add_hi : sub == 1 ? cmp_hi : mov_hi, d, 0, m, 0};
                used |= bit(d) | bit(m) | (sub == 1 ? flags_bit : 0);
                return true;
            }
        case 0x09:  // LDR literal
            // The base is pc + 4 rounded down to a word: at 0x102 with imm8 = 1, 0x104 + 4 =
            // 0x108. With the address fixed here, a decoded block holds only for the address it
            // was decoded at.
            o = {ld_abs, r8, 0, 0, ((pc + 4) & ~3u) + imm8 * 4};
            used |= bit(r8);
            return true;
        case 0x0A: case 0x0B: {  // register offset
            const unsigned op = (hw >> 9) & 7;
            if (op < 3) return false;  // stores
            const unsigned bytes = op == 4 ? 4 : (op == 5 || op == 7) ? 2 : 1;
            const bool sign = op == 3 || op == 7;
            o = {ld_rr, rd, rn, rm, bytes | (sign ? 8u : 0u)};
            used |= bit(rd) | bit(rn) | bit(rm);
            return true;
        }
        case 0x0D: o = {ld_ri, rd, rn, 4, imm5 * 4}; used |= bit(rd) | bit(rn); return true;  // LDR imm5
        case 0x0F: o = {ld_ri, rd, rn, 1, imm5}; used |= bit(rd) | bit(rn); return true;      // LDRB imm5
        case 0x11: o = {ld_ri, rd, rn, 2, imm5 * 2}; used |= bit(rd) | bit(rn); return true;  // LDRH imm5
        case 0x13: o = {ld_ri, r8, 13, 4, imm8 * 4}; used |= bit(r8) | bit(13); return true;  // LDR rt, [SP, #imm8]
        case 0x14: o = {set_k, r8, 0, 0, ((pc + 4) & ~3u) + imm8 * 4}; used |= bit(r8); return true;  // ADR
        case 0x15: o = {add_k, r8, 13, 0, imm8 * 4}; used |= bit(r8) | bit(13); return true;  // ADD rd, SP, #imm
        case 0x16: case 0x17: {
            Op k = nop;
            switch (hw & 0xFFC0) {
                case 0xB200: k = sxth; break;
                case 0xB240: k = sxtb; break;
                case 0xB280: k = uxth; break;
                case 0xB2C0: k = uxtb; break;
                case 0xBA00: k = rev; break;
                case 0xBA40: k = rev16; break;
                case 0xBAC0: k = revsh; break;
                default:
                    if (hw != 0xBF00) return false;  // only NOP of the rest
                    o = {nop, 0, 0, 0, 0};
                    return true;
            }
            o = {k, rd, rn, 0, 0};
            used |= bit(rd) | bit(rn);
            return true;
        }
        case 0x1A: case 0x1B: {  // B<cond>
            const unsigned c = (hw >> 8) & 15;
            // 14 and 15 are not branch conditions (UDF and SVC). A branch before the end of the
            // block would need jumps within the list, which run_decoded does not make.
            if (c >= 14 || !last) return false;
            // The offset counts halfwords from pc + 4: imm8 = 0xFC is -4, so the target is pc + 4
            // - 8 = pc - 4.
            o = {b_cond, static_cast<std::uint8_t>(c), 0, 0, pc + 4 + sext(imm8, 8) * 2};
            used |= flags_bit;
            return true;
        }
        case 0x1C:  // B
            if (!last) return false;
            o = {b_always, 0, 0, 0, pc + 4 + sext(hw & 0x7FFu, 11) * 2};
            return true;
        default: return false;
    }
}

}  // namespace

// Stops at the first refused instruction; ops and used then cover only those before it. out is
// reset first, so a LoopBlock can be reused. A size of 0 decodes to an empty block that falls
// through to its end.
bool decode_block(const std::uint8_t* code, std::uint32_t addr, std::uint32_t size, LoopBlock& out) {
    out.ok = false;
    out.end = addr + size;
    out.used = 0;
    out.ops.clear();
    out.ops.reserve(size / 2);
    for (std::uint32_t i = 0; i + 2 <= size; i += 2) {
        const auto hw = static_cast<std::uint16_t>(code[i] | (code[i + 1] << 8));
        LoopOp o;
        if (!decode_one(hw, addr + i, i + 2 >= size, o, out.used)) return false;
        out.ops.push_back(o);
    }
    out.ok = true;
    return true;
}

// Needs a block that decoded in full; ok is not tested here.
bool run_decoded(const LoopBlock& b, ThumbState& s, LoopMemory& mem, std::uint32_t& next) {
    Exec x{s, mem};
    std::uint32_t* const r = s.r;
    // Falling through is the default; just a closing branch can replace it.
    next = b.end;
    for (const LoopOp& o : b.ops) {
        std::uint32_t v = 0;
        switch (o.op) {
            case movs_r: v = r[o.n]; x.nz(v); r[o.d] = v; break;
            case lsl_i: v = r[o.n]; x.nzc(v << o.imm, (v >> (32 - o.imm)) & 1u); r[o.d] = v << o.imm; break;
            case lsr_i: {
                const std::uint32_t m = r[o.n], n = o.imm;
                v = n ? m >> n : 0;
                x.nzc(v, n ? (m >> (n - 1)) & 1u : m >> 31);
                r[o.d] = v;
                break;
            }
            case asr_i: {
                const std::uint32_t m = r[o.n], n = o.imm;
                v = n ? static_cast<std::uint32_t>(static_cast<std::int32_t>(m) >> n) : ((m >> 31) ? 0xFFFFFFFFu : 0);
                x.nzc(v, n ? (m >> (n - 1)) & 1u : m >> 31);
                r[o.d] = v;
                break;
            }
            case add_r: r[o.d] = x.add(r[o.n], r[o.m], false); break;
            case sub_r: r[o.d] = x.sub(r[o.n], r[o.m]); break;
            case add_i: r[o.d] = x.add(r[o.n], o.imm, false); break;
            case sub_i: r[o.d] = x.sub(r[o.n], o.imm); break;
            case mov_i: x.nz(o.imm); r[o.d] = o.imm; break;
            case cmp_i: x.sub(r[o.n], o.imm); break;
            case and_r: v = r[o.d] & r[o.n]; x.nz(v); r[o.d] = v; break;
            case eor_r: v = r[o.d] ^ r[o.n]; x.nz(v); r[o.d] = v; break;
            case lsl_r: r[o.d] = x.shift(0, r[o.d], r[o.n]); break;
            case lsr_r: r[o.d] = x.shift(1, r[o.d], r[o.n]); break;
            case asr_r: r[o.d] = x.shift(2, r[o.d], r[o.n]); break;
            case adc_r: r[o.d] = x.add(r[o.d], r[o.n], x.flag(C)); break;
            // This is d - n - 1 + C: a plain subtraction with C set, one less with C clear, which
            // carries the borrow on from a lower word.
            case sbc_r: r[o.d] = x.add(r[o.d], ~r[o.n], x.flag(C)); break;
            case ror_r: r[o.d] = x.shift(3, r[o.d], r[o.n]); break;
            case tst_r: x.nz(r[o.d] & r[o.n]); break;
            case neg_r: r[o.d] = x.sub(0, r[o.n]); break;
            case cmp_r: x.sub(r[o.d], r[o.n]); break;
            case cmn_r: x.add(r[o.d], r[o.n], false); break;
            case orr_r: v = r[o.d] | r[o.n]; x.nz(v); r[o.d] = v; break;
            case mul_r: v = r[o.d] * r[o.n]; x.nz(v); r[o.d] = v; break;
            case bic_r: v = r[o.d] & ~r[o.n]; x.nz(v); r[o.d] = v; break;
            case mvn_r: v = ~r[o.n]; x.nz(v); r[o.d] = v; break;
            case add_hi: r[o.d] = r[o.d] + r[o.m]; break;
            case cmp_hi: x.sub(r[o.d], r[o.m]); break;
            case mov_hi: r[o.d] = r[o.m]; break;
            case ld_abs:
                // A refused load returns before r[o.d] is written, but earlier operations have
                // already changed s, so going back takes a copy made beforehand.
                if (!x.load(o.imm, 4, v)) return false;
                r[o.d] = v;
                break;
            case ld_rr: {
                const unsigned bytes = o.imm & 7;
                if (!x.load(r[o.n] + r[o.m], bytes, v)) return false;
                if (o.imm & 8) v = bytes == 1 ? sext(v & 0xFF, 8) : sext(v & 0xFFFF, 16);
                r[o.d] = v;
                break;
            }
            case ld_ri:
                if (!x.load(r[o.n] + o.imm, o.m, v)) return false;
                // The narrow loads are zero-extended here, whatever load() left in the upper bits
                // of v.
                r[o.d] = o.m == 4 ? v : o.m == 2 ? v & 0xFFFF : v & 0xFF;
                break;
            case set_k: r[o.d] = o.imm; break;
            case add_k: r[o.d] = r[o.n] + o.imm; break;
            case sxth: r[o.d] = sext(r[o.n] & 0xFFFF, 16); break;
            case sxtb: r[o.d] = sext(r[o.n] & 0xFF, 8); break;
            case uxth: r[o.d] = r[o.n] & 0xFFFF; break;
            case uxtb: r[o.d] = r[o.n] & 0xFF; break;
            case rev: r[o.d] = __builtin_bswap32(r[o.n]); break;
            case rev16: v = r[o.n]; r[o.d] = ((v & 0x00FF00FFu) << 8) | ((v >> 8) & 0x00FF00FFu); break;
            case revsh: v = r[o.n]; r[o.d] = sext(((v & 0xFF) << 8) | ((v >> 8) & 0xFF), 16); break;
            case nop: break;
            case b_cond:
                if (x.cond(o.d)) next = o.imm;
                break;
            case b_always: next = o.imm; break;
            default: return false;
        }
    }
    return true;
}

bool run_block(const std::uint8_t* code, std::uint32_t addr, std::uint32_t size, ThumbState& s, LoopMemory& mem,
               std::uint32_t& next, std::uint16_t& used) {
    LoopBlock b;
    const bool ok = decode_block(code, addr, size, b);
    // Copied before the test, so after a failed decode used holds the registers up to the refused
    // instruction.
    used = b.used;
    if (!ok) return false;
    return run_decoded(b, s, mem, next);
}

}  // namespace emu
