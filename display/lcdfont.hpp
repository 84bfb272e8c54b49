// Glyph tables: ASCII 0x20..0x7E in four sizes, GB2312 glyphs looked up by code.
// Rows top first, ceil(w/8) bytes a row, bit 0 the leftmost pixel.
#pragma once
#include <cstdint>

extern "C" {

struct GbGlyph12 {
    std::uint8_t code[2];
    std::uint8_t bitmap[24];
};
struct GbGlyph16 {
    std::uint8_t code[2];
    std::uint8_t bitmap[32];
};
struct GbGlyph24 {
    std::uint8_t code[2];
    std::uint8_t bitmap[72];
};
struct GbGlyph32 {
    std::uint8_t code[2];
    std::uint8_t bitmap[128];
};

extern const std::uint8_t ascii_1206[1140];
extern const std::uint8_t ascii_1608[1520];
extern const std::uint8_t ascii_2412[4560];
extern const std::uint8_t ascii_3216[6080];
extern const GbGlyph12 tfont12[1];
extern const GbGlyph16 tfont16[1];
extern const GbGlyph24 tfont24[1];
extern const GbGlyph32 tfont32[26];

}  // extern "C"
