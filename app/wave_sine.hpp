// The sine samples of the three table lengths, computed at compile time.
// sin depends only on N and the sample index: x = i x (3.14159f / (N/2 - 1)),
// in single precision, and s = sin(x) in double, rounded to single. The
// compiler folds __builtin_sin correctly rounded, which is what the codes are
// defined by.
#pragma once
#include <array>
#include <cstdint>

namespace wave_sine {

constexpr float halfTurn = 3.14159f;

// Entries 1 .. n-2 are used; 0 and n-1 hold the mid level and need no sine.
template <unsigned N>
constexpr std::array<float, N> samples() {
    std::array<float, N> s{};
    const float divisor = static_cast<float>(static_cast<int>(N / 2) - 1);
    const float step = halfTurn / divisor;
    for (unsigned i = 1; i + 1 < N; ++i) {
        const float x = static_cast<float>(i) * step;
        s[i] = static_cast<float>(__builtin_sin(static_cast<double>(x)));
    }
    return s;
}

inline constexpr std::array<float, 256> n256 = samples<256>();
inline constexpr std::array<float, 128> n128 = samples<128>();
inline constexpr std::array<float, 60> n60 = samples<60>();

// The table for n samples, or nullptr for a length without one.
constexpr const float* table_for(std::uint16_t n) {
    switch (n) {
    case 256: return n256.data();
    case 128: return n128.data();
    case 60: return n60.data();
    default: return nullptr;
    }
}

}  // namespace wave_sine
