// The flags, arithmetic, shifts and conditions of ARMv6-M Thumb, shared by
// the interpreter (thumb_core) and the loop fast-forward (loop_sim).
#pragma once
#include <bit>
#include <cstdint>

namespace emu {

// The flags as the results that set them, so that most instructions store a
// value instead of working bits out: N is bit 31 of n, Z is z == 0, C is c
// (0 or 1), V is bit 31 of v.
struct Flags {
    // The defaults read as all four flags clear: z starts at 1 because zero means Z set. c must
    // stay 0 or 1, since nzcv() shifts it into place unmasked and adc and sbc add it as it is.
    std::uint32_t n = 0, z = 1, c = 0, v = 0;

    // As APSR holds them, in bits 31..28.
    std::uint32_t nzcv() const { return (n & 0x80000000u) | (z == 0 ? 1u << 30 : 0) | c << 29 | (v >> 31) << 28; }
    void set_nzcv(std::uint32_t f) {
        // n and z are rebuilt apart, since saved flags can have N and Z both set, which no single
        // result gives: 0xC0000000 becomes n = 0x80000000 and z = 0.
        n = f & 0x80000000u;
        z = (f >> 30) & 1 ? 0 : 1;
        c = (f >> 29) & 1;
        v = (f >> 28) << 31;
    }
};

namespace alu {

#define EMU_ALU [[gnu::always_inline]] inline

// Leaves C and V as they were, so logical operations and moves keep them; callers that change
// those set them separately.
EMU_ALU std::uint32_t nz(Flags& f, std::uint32_t x) {
    f.n = f.z = x;
    return x;
}
EMU_ALU std::uint32_t add(Flags& f, std::uint32_t x, std::uint32_t y) {
    const std::uint32_t res = x + y;
    nz(f, res);
    // A wrapped sum is smaller than either operand: 0xFFFFFFFF + 1 gives 0, so C is 1.
    f.c = res < x;
    // Bit 31 is set only when both operands differ in sign from the result, as in 0x7FFFFFFF + 1 =
    // 0x80000000.
    f.v = (x ^ res) & (y ^ res);
    return res;
}
EMU_ALU std::uint32_t sub(Flags& f, std::uint32_t x, std::uint32_t y) {
    const std::uint32_t res = x - y;
    nz(f, res);
    // C means "no borrow": 5 - 5 sets it, 3 - 5 clears it.
    f.c = x >= y;
    f.v = (x ^ y) & (x ^ res);
    return res;
}
EMU_ALU std::uint32_t adc(Flags& f, std::uint32_t x, std::uint32_t y) {
    // The sum needs 64 bits, as add's comparison misses a carry here: 5 + 0xFFFFFFFF + 1 gives 5
    // again, not less than x, yet carries.
    const std::uint64_t sum = std::uint64_t{x} + y + f.c;
    const std::uint32_t res = static_cast<std::uint32_t>(sum);
    nz(f, res);
    f.c = static_cast<std::uint32_t>(sum >> 32);
    f.v = (x ^ res) & (y ^ res);
    return res;
}
EMU_ALU std::uint32_t sbc(Flags& f, std::uint32_t x, std::uint32_t y) {
    // ~y is taken in 32 bits before widening, so bit 32 of the sum is the carry: 5 - 3 with C set
    // is 5 + 0xFFFFFFFC + 1 = 0x100000002, giving 2 and C = 1.
    const std::uint64_t sum = std::uint64_t{x} + ~y + f.c;
    const std::uint32_t res = static_cast<std::uint32_t>(sum);
    nz(f, res);
    f.c = static_cast<std::uint32_t>(sum >> 32);
    f.v = (x ^ y) & (x ^ res);
    return res;
}

// Shifts by an immediate: lsl 1..31, lsr / asr 1..31, and the encodings of 32.
EMU_ALU std::uint32_t lsl_i(Flags& f, std::uint32_t x, unsigned sh) {
    // C takes the last bit shifted out. A shift of 0 would make this a shift by 32, which C++
    // leaves undefined.
    f.c = (x >> (32 - sh)) & 1;
    return nz(f, x << sh);
}
EMU_ALU std::uint32_t lsr_i(Flags& f, std::uint32_t x, unsigned sh) {
    f.c = (x >> (sh - 1)) & 1;
    return nz(f, x >> sh);
}
EMU_ALU std::uint32_t lsr_32(Flags& f, std::uint32_t x) {
    f.c = x >> 31;
    return nz(f, 0);
}
EMU_ALU std::uint32_t asr_i(Flags& f, std::uint32_t x, unsigned sh) {
    f.c = (x >> (sh - 1)) & 1;
    return nz(f, static_cast<std::uint32_t>(static_cast<std::int32_t>(x) >> sh));
}
EMU_ALU std::uint32_t asr_32(Flags& f, std::uint32_t x) {
    // Copies the sign bit to all 32 bits: 0 or 0xFFFFFFFF.
    const std::uint32_t res = 0u - (x >> 31);
    f.c = res & 1;
    return nz(f, res);
}

// Shifts by a register: the amount is its low byte; 0 leaves C alone.
EMU_ALU std::uint32_t lsl_r(Flags& f, std::uint32_t x, std::uint32_t amount) {
    const std::uint32_t sh = amount & 0xFF;
    // With a zero amount, N and Z are still set from the unchanged x.
    if (sh != 0) {
        if (sh < 32) {
            f.c = (x >> (32 - sh)) & 1;
            x <<= sh;
        } else {
            // At 32 the last bit out is bit 0; beyond that only zeros leave. C++ shifts cannot
            // express either case.
            f.c = sh == 32 ? x & 1 : 0;
            x = 0;
        }
    }
    return nz(f, x);
}
EMU_ALU std::uint32_t lsr_r(Flags& f, std::uint32_t x, std::uint32_t amount) {
    const std::uint32_t sh = amount & 0xFF;
    if (sh != 0) {
        if (sh < 32) {
            f.c = (x >> (sh - 1)) & 1;
            x >>= sh;
        } else {
            f.c = sh == 32 ? x >> 31 : 0;
            x = 0;
        }
    }
    return nz(f, x);
}
EMU_ALU std::uint32_t asr_r(Flags& f, std::uint32_t x, std::uint32_t amount) {
    const std::uint32_t sh = amount & 0xFF;
    if (sh != 0) {
        if (sh < 32) {
            f.c = (x >> (sh - 1)) & 1;
            x = static_cast<std::uint32_t>(static_cast<std::int32_t>(x) >> sh);
        } else {
            // From 32 up the result no longer depends on the amount: each bit, and C, is the sign.
            x = 0u - (x >> 31);
            f.c = x & 1;
        }
    }
    return nz(f, x);
}
EMU_ALU std::uint32_t ror_r(Flags& f, std::uint32_t x, std::uint32_t amount) {
    const std::uint32_t sh = amount & 0xFF;
    if (sh != 0) {
        // A multiple of 32, such as 32 itself, leaves x as it is but still sets C from bit 31.
        x = std::rotr(x, static_cast<int>(sh & 31));
        f.c = x >> 31;
    }
    return nz(f, x);
}

EMU_ALU std::uint32_t sext8(std::uint32_t v) { return static_cast<std::uint32_t>(static_cast<std::int8_t>(v)); }
EMU_ALU std::uint32_t sext16(std::uint32_t v) { return static_cast<std::uint32_t>(static_cast<std::int16_t>(v)); }
EMU_ALU std::uint32_t rev16(std::uint32_t x) { return ((x >> 8) & 0x00FF00FFu) | ((x << 8) & 0xFF00FF00u); }
// The swap comes before the sign extension, so the old low byte gives the sign: 0x0080 becomes
// 0xFFFF8000.
EMU_ALU std::uint32_t revsh(std::uint32_t x) { return sext16(((x & 0xFF) << 8) | ((x >> 8) & 0xFF)); }

// Whether condition `cond` (0 eq .. 13 le) holds.
template <unsigned Cond>
EMU_ALU bool holds(const Flags& f) {
    static_assert(Cond < 14);
    if constexpr (Cond == 0) return f.z == 0;
    if constexpr (Cond == 1) return f.z != 0;
    if constexpr (Cond == 2) return f.c;
    if constexpr (Cond == 3) return !f.c;
    if constexpr (Cond == 4) return f.n >> 31;
    if constexpr (Cond == 5) return !(f.n >> 31);
    if constexpr (Cond == 6) return f.v >> 31;
    if constexpr (Cond == 7) return !(f.v >> 31);
    if constexpr (Cond == 8) return f.c && f.z != 0;
    if constexpr (Cond == 9) return !f.c || f.z == 0;
    // Signed order is N equal to V. Comparing 0x80000000 with 1 leaves n = 0x7FFFFFFF and bit 31
    // of v set, so they differ and "less than" holds.
    if constexpr (Cond == 10) return !((f.n ^ f.v) >> 31);
    if constexpr (Cond == 11) return (f.n ^ f.v) >> 31;
    if constexpr (Cond == 12) return f.z != 0 && !((f.n ^ f.v) >> 31);
    if constexpr (Cond == 13) return f.z == 0 || (f.n ^ f.v) >> 31;
}
// For a condition known only at run time; the switch picks the matching template instance.
inline bool holds(const Flags& f, unsigned cond) {
    switch (cond) {
    case 0: return holds<0>(f);
    case 1: return holds<1>(f);
    case 2: return holds<2>(f);
    case 3: return holds<3>(f);
    case 4: return holds<4>(f);
    case 5: return holds<5>(f);
    case 6: return holds<6>(f);
    case 7: return holds<7>(f);
    case 8: return holds<8>(f);
    case 9: return holds<9>(f);
    case 10: return holds<10>(f);
    case 11: return holds<11>(f);
    case 12: return holds<12>(f);
    case 13: return holds<13>(f);
    // Numbers from 14 up, which the template rejects, count as always true.
    default: return true;
    }
}

#undef EMU_ALU

}  // namespace alu
}  // namespace emu
