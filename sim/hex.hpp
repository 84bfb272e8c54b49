// A 32-bit value as the messages of the runners print it: 0x and eight digits.
// The board's messages have always used capitals, the core's small letters.
#pragma once
#include <cstdint>
#include <cstdio>
#include <string>

namespace sim {

enum class HexCase { lower, upper };

inline std::string hex(std::uint32_t v, HexCase c = HexCase::lower) {
    char b[16];
    std::snprintf(b, sizeof b, c == HexCase::upper ? "0x%08X" : "0x%08x", v);
    return b;
}

}  // namespace sim
