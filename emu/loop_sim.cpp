#include "emu/loop_sim.hpp"

namespace emu {

namespace {

constexpr std::uint32_t N = 1u << 31, Z = 1u << 30, C = 1u << 29, V = 1u << 28;

struct Exec {
    ThumbState& s;
    LoopMemory& mem;
    std::uint16_t& used;

    std::uint32_t get(unsigned r) {
        used |= static_cast<std::uint16_t>(1u << r);
        return s.r[r];
    }
    void set(unsigned r, std::uint32_t v) {
        used |= static_cast<std::uint16_t>(1u << r);
        s.r[r] = v;
    }
    bool flag(std::uint32_t f) {
        used |= 0x8000;
        return (s.nzcv & f) != 0;
    }
    void nz(std::uint32_t v) {
        used |= 0x8000;
        s.nzcv = (s.nzcv & (C | V)) | (v & N) | (v == 0 ? Z : 0);
    }
    void nzc(std::uint32_t v, bool carry) {
        nz(v);
        s.nzcv = (s.nzcv & ~C) | (carry ? C : 0);
    }
    // a + b + carry with all four flags.
    std::uint32_t add(std::uint32_t a, std::uint32_t b, bool carry) {
        const std::uint64_t wide = std::uint64_t{a} + b + (carry ? 1 : 0);
        const auto r = static_cast<std::uint32_t>(wide);
        nz(r);
        s.nzcv &= ~(C | V);
        if (wide >> 32) s.nzcv |= C;
        if (((a ^ r) & (b ^ r)) >> 31) s.nzcv |= V;
        return r;
    }
    std::uint32_t sub(std::uint32_t a, std::uint32_t b) { return add(a, ~b, true); }
    bool load(std::uint32_t addr, unsigned bytes, std::uint32_t& v) {
        if (addr & (bytes - 1)) return false;  // the core faults on it
        return mem.load(addr, bytes, v);
    }
    bool cond(unsigned c) {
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
        const unsigned n = amount & 0xFF;
        bool carry = flag(C);
        std::uint32_t r = v;
        if (n != 0) {
            switch (kind) {
                case 0:  // LSL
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

std::uint32_t sext(std::uint32_t v, unsigned bits) {
    const std::uint32_t m = 1u << (bits - 1);
    return (v ^ m) - m;
}

}  // namespace

bool run_block(const std::uint8_t* code, std::uint32_t addr, std::uint32_t size, ThumbState& s, LoopMemory& mem,
               std::uint32_t& next, std::uint16_t& used) {
    Exec x{s, mem, used};
    next = addr + size;
    for (std::uint32_t i = 0; i + 2 <= size; i += 2) {
        const std::uint32_t pc = addr + i;
        const auto hw = static_cast<std::uint16_t>(code[i] | (code[i + 1] << 8));
        const unsigned rd = hw & 7, rn = (hw >> 3) & 7;
        const bool last = i + 2 >= size;
        std::uint32_t v = 0;
        switch (hw >> 11) {
            case 0x00: {  // LSLS imm (imm 0: MOVS)
                const unsigned n = (hw >> 6) & 31;
                const std::uint32_t m = x.get(rn);
                if (n == 0) {
                    x.nz(m);
                    x.set(rd, m);
                } else {
                    x.nzc(m << n, (m >> (32 - n)) & 1u);
                    x.set(rd, m << n);
                }
                break;
            }
            case 0x01: {  // LSRS imm (0: 32)
                const unsigned n = (hw >> 6) & 31;
                const std::uint32_t m = x.get(rn);
                const std::uint32_t r = n ? m >> n : 0;
                x.nzc(r, n ? (m >> (n - 1)) & 1u : m >> 31);
                x.set(rd, r);
                break;
            }
            case 0x02: {  // ASRS imm (0: 32)
                const unsigned n = (hw >> 6) & 31;
                const std::uint32_t m = x.get(rn);
                const std::uint32_t r = n ? static_cast<std::uint32_t>(static_cast<std::int32_t>(m) >> n)
                                          : ((m >> 31) ? 0xFFFFFFFFu : 0);
                x.nzc(r, n ? (m >> (n - 1)) & 1u : m >> 31);
                x.set(rd, r);
                break;
            }
            case 0x03: {  // ADDS/SUBS register or imm3
                const std::uint32_t a = x.get(rn);
                const std::uint32_t b = (hw & 0x400) ? (hw >> 6) & 7u : x.get((hw >> 6) & 7);
                x.set(rd, (hw & 0x200) ? x.sub(a, b) : x.add(a, b, false));
                break;
            }
            case 0x04: {  // MOVS imm8
                const unsigned d = (hw >> 8) & 7;
                x.nz(hw & 0xFFu);
                x.set(d, hw & 0xFFu);
                break;
            }
            case 0x05: x.sub(x.get((hw >> 8) & 7), hw & 0xFFu); break;  // CMP imm8
            case 0x06: x.set((hw >> 8) & 7, x.add(x.get((hw >> 8) & 7), hw & 0xFFu, false)); break;
            case 0x07: x.set((hw >> 8) & 7, x.sub(x.get((hw >> 8) & 7), hw & 0xFFu)); break;
            case 0x08:
                if ((hw & 0xFC00) == 0x4000) {  // data processing
                    const unsigned op = (hw >> 6) & 15;
                    const std::uint32_t a = x.get(rd), b = x.get(rn);
                    switch (op) {
                        case 0: v = a & b; x.nz(v); x.set(rd, v); break;
                        case 1: v = a ^ b; x.nz(v); x.set(rd, v); break;
                        case 2: x.set(rd, x.shift(0, a, b)); break;
                        case 3: x.set(rd, x.shift(1, a, b)); break;
                        case 4: x.set(rd, x.shift(2, a, b)); break;
                        case 5: x.set(rd, x.add(a, b, x.flag(C))); break;
                        case 6: x.set(rd, x.add(a, ~b, x.flag(C))); break;
                        case 7: x.set(rd, x.shift(3, a, b)); break;
                        case 8: x.nz(a & b); break;
                        case 9: x.set(rd, x.sub(0, b)); break;
                        case 10: x.sub(a, b); break;
                        case 11: x.add(a, b, false); break;
                        case 12: v = a | b; x.nz(v); x.set(rd, v); break;
                        case 13: v = a * b; x.nz(v); x.set(rd, v); break;
                        case 14: v = a & ~b; x.nz(v); x.set(rd, v); break;
                        default: v = ~b; x.nz(v); x.set(rd, v); break;
                    }
                } else {  // high registers
                    const unsigned sub = (hw >> 8) & 3;
                    const unsigned d = rd | ((hw >> 4) & 8), m = (hw >> 3) & 15;
                    if (sub == 3 || m == 15 || d == 15 || (sub != 1 && d == 13)) return false;
                    if (sub == 0) x.set(d, x.get(d) + x.get(m));
                    else if (sub == 1) x.sub(x.get(d), x.get(m));
                    else x.set(d, x.get(m));
                }
                break;
            case 0x09: {  // LDR literal
                const std::uint32_t a = ((pc + 4) & ~3u) + (hw & 0xFFu) * 4;
                if (!x.load(a, 4, v)) return false;
                x.set((hw >> 8) & 7, v);
                break;
            }
            case 0x0A: case 0x0B: {   // register offset
                const unsigned op = (hw >> 9) & 7;
                if (op < 3) return false;  // stores
                const std::uint32_t a = x.get(rn) + x.get((hw >> 6) & 7);
                const unsigned bytes = op == 4 ? 4 : (op == 5 || op == 7) ? 2 : 1;
                if (!x.load(a, bytes, v)) return false;
                if (op == 3) v = sext(v & 0xFF, 8);
                if (op == 7) v = sext(v & 0xFFFF, 16);
                x.set(rd, v);
                break;
            }
            case 0x0D: {  // LDR imm5
                if (!x.load(x.get(rn) + ((hw >> 6) & 31) * 4, 4, v)) return false;
                x.set(rd, v);
                break;
            }
            case 0x0F: {  // LDRB imm5
                if (!x.load(x.get(rn) + ((hw >> 6) & 31), 1, v)) return false;
                x.set(rd, v & 0xFF);
                break;
            }
            case 0x11: {  // LDRH imm5
                if (!x.load(x.get(rn) + ((hw >> 6) & 31) * 2, 2, v)) return false;
                x.set(rd, v & 0xFFFF);
                break;
            }
            case 0x13: {  // LDR rt, [SP, #imm8]
                if (!x.load(x.get(13) + (hw & 0xFFu) * 4, 4, v)) return false;
                x.set((hw >> 8) & 7, v);
                break;
            }
            case 0x14: x.set((hw >> 8) & 7, ((pc + 4) & ~3u) + (hw & 0xFFu) * 4); break;  // ADR
            case 0x15: x.set((hw >> 8) & 7, x.get(13) + (hw & 0xFFu) * 4); break;         // ADD rd, SP, #imm
            case 0x16: case 0x17: {
                const std::uint32_t m = x.get(rn);
                switch (hw & 0xFFC0) {
                    case 0xB200: x.set(rd, sext(m & 0xFFFF, 16)); break;  // SXTH
                    case 0xB240: x.set(rd, sext(m & 0xFF, 8)); break;     // SXTB
                    case 0xB280: x.set(rd, m & 0xFFFF); break;            // UXTH
                    case 0xB2C0: x.set(rd, m & 0xFF); break;              // UXTB
                    case 0xBA00: x.set(rd, __builtin_bswap32(m)); break;  // REV
                    case 0xBA40: x.set(rd, ((m & 0x00FF00FFu) << 8) | ((m >> 8) & 0x00FF00FFu)); break;
                    case 0xBAC0: x.set(rd, sext(((m & 0xFF) << 8) | ((m >> 8) & 0xFF), 16)); break;
                    default:
                        if (hw != 0xBF00) return false;  // only NOP of the rest
                        break;
                }
                break;
            }
            case 0x1A: case 0x1B: {  // B<cond>
                const unsigned c = (hw >> 8) & 15;
                if (c >= 14 || !last) return false;
                if (x.cond(c)) next = pc + 4 + sext(hw & 0xFFu, 8) * 2;
                break;
            }
            case 0x1C:  // B
                if (!last) return false;
                next = pc + 4 + sext(hw & 0x7FFu, 11) * 2;
                break;
            default: return false;
        }
    }
    return true;
}

}  // namespace emu
