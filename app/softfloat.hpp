// Single-precision add, multiply and truncation, rounded to nearest even as
// IEEE 754 defines them, for the table synthesis. The Cortex-M0 has no FPU and
// the library's generic routines take ~150 cycles an operation; these take a
// fraction of that for the operands the synthesis meets (normal numbers and
// zeros) and hand anything else (subnormal, infinite, NaN, a result that
// would leave the normal range) to the compiler's own operation, so every
// result is the one the plain float expression gives.
#pragma once
#include <bit>
#include <cstdint>

namespace softfloat {

namespace detail {

constexpr std::uint32_t signBit = 0x8000'0000u;
constexpr std::uint32_t hidden = 0x0080'0000u;
constexpr std::uint32_t fraction = 0x007F'FFFFu;

constexpr std::uint32_t exponent(std::uint32_t b) { return (b >> 23) & 0xFFu; }

// Rounds a mantissa with its 24 significant bits at bit `top` and below it
// the bits that are cut, to nearest even; packs sign and biased exponent.
// Returns 0 when the exponent leaves the normal range (the caller falls back).
inline std::uint32_t pack(std::uint32_t sign, std::int32_t exp, std::uint32_t mant, std::uint32_t cut,
                          std::uint32_t half) {
    if (cut > half || (cut == half && (mant & 1u))) {
        ++mant;
        if (mant == (hidden << 1)) {
            mant >>= 1;
            ++exp;
        }
    }
    if (exp < 1 || exp > 254) return 0;
    return sign | (static_cast<std::uint32_t>(exp) << 23) | (mant & fraction);
}

}  // namespace detail

inline float mul(float a, float b) {
    using namespace detail;
    const std::uint32_t x = std::bit_cast<std::uint32_t>(a);
    const std::uint32_t y = std::bit_cast<std::uint32_t>(b);
    const std::uint32_t ex = exponent(x), ey = exponent(y);
    if (ex == 0 || ey == 0 || ex == 255 || ey == 255) return a * b;  // zeros and the rare cases
    const std::uint32_t mx = (x & fraction) | hidden;
    const std::uint32_t my = (y & fraction) | hidden;
    // 24 x 24 bits in 12-bit halves: the M0 multiplies 32 x 32 -> 32 only.
    const std::uint32_t xh = mx >> 12, xl = mx & 0xFFFu, yh = my >> 12, yl = my & 0xFFFu;
    const std::uint32_t low = xl * yl;                 // < 2^24
    const std::uint32_t mid = xh * yl + xl * yh;       // < 2^25
    const std::uint32_t high = xh * yh;                // < 2^24
    // product = high << 24 + mid << 12 + low, 47 or 48 bits, as hi:lo (24 bits each)
    std::uint32_t lo = low + ((mid & 0xFFFu) << 12);
    const std::uint32_t hi = high + (mid >> 12) + (lo >> 24);
    lo &= 0xFF'FFFFu;
    std::int32_t exp = static_cast<std::int32_t>(ex + ey) - 127;
    std::uint32_t mant, cut, half;
    if (hi & 0x80'0000u) {  // product >= 2^47: its 24 bits are hi
        mant = hi;
        cut = lo;
        half = 0x80'0000u;
        ++exp;
    } else {                // product in [2^46, 2^47): 23 bits of hi and the top bit of lo
        mant = (hi << 1) | (lo >> 23);
        cut = lo & 0x7F'FFFFu;
        half = 0x40'0000u;
    }
    const std::uint32_t r = pack((x ^ y) & signBit, exp, mant, cut, half);
    return r != 0 ? std::bit_cast<float>(r) : a * b;
}

inline float add(float a, float b) {
    using namespace detail;
    std::uint32_t x = std::bit_cast<std::uint32_t>(a);
    std::uint32_t y = std::bit_cast<std::uint32_t>(b);
    if ((x & ~signBit) < (y & ~signBit)) {  // x the larger magnitude
        const std::uint32_t t = x;
        x = y;
        y = t;
    }
    const std::uint32_t ex = exponent(x), ey = exponent(y);
    if (ex == 255 || ex == 0) return a + b;            // NaN, infinity; or both zero/subnormal
    if ((y & ~signBit) == 0) return std::bit_cast<float>(x);  // x + 0 = x for x != 0
    if (ey == 0) return a + b;                         // subnormal
    const std::uint32_t d = ex - ey;
    if (d > 26) return std::bit_cast<float>(x);        // y is below a quarter ulp of x
    // Six guard bits; what a shift drops below them is kept as a sticky bit.
    const std::uint32_t mx = ((x & fraction) | hidden) << 6;
    std::uint32_t my = ((y & fraction) | hidden) << 6;
    if (d != 0) my = (my >> d) | ((my & ((1u << d) - 1u)) != 0 ? 1u : 0u);
    std::int32_t exp = static_cast<std::int32_t>(ex);
    std::uint32_t s;
    if (((x ^ y) & signBit) == 0) {
        s = mx + my;
        if (s & (1u << 30)) {
            s = (s >> 1) | (s & 1u);
            ++exp;
        }
    } else {
        s = mx - my;
        if (s == 0) return 0.0f;  // x - x is +0 when rounding to nearest
        // Cancellation of more than one bit happens only for d <= 1, where
        // nothing was shifted out: the shift left is exact.
        while (!(s & (1u << 29))) {
            s <<= 1;
            --exp;
        }
    }
    const std::uint32_t r = pack(x & signBit, exp, s >> 6, s & 63u, 32u);
    return r != 0 ? std::bit_cast<float>(r) : a + b;
}

inline float sub(float a, float b) { return add(a, std::bit_cast<float>(std::bit_cast<std::uint32_t>(b) ^ detail::signBit)); }

// Truncation toward zero, as static_cast<std::int32_t>(v) for |v| < 2^31.
inline std::int32_t to_int(float v) {
    using namespace detail;
    const std::uint32_t x = std::bit_cast<std::uint32_t>(v);
    const std::uint32_t e = exponent(x);
    if (e < 127) return 0;                        // |v| < 1, zeros and subnormals included
    if (e > 127 + 30) return static_cast<std::int32_t>(v);  // the compiler's own conversion
    const std::uint32_t m = (x & fraction) | hidden;
    const std::uint32_t shift = e - 127;
    const std::uint32_t mag = shift >= 23 ? m << (shift - 23) : m >> (23 - shift);
    return (x & signBit) ? -static_cast<std::int32_t>(mag) : static_cast<std::int32_t>(mag);
}

}  // namespace softfloat
