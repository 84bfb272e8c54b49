// Reading the panel link's traffic and the panel's frame back in tests: the
// commands and windows on the wire, and cells compared with the glyph tables.
#pragma once
#include <gtest/gtest.h>

#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "app/key.hpp"
#include "display/lcdfont.hpp"
#include "panel_bench.hpp"

namespace bench {

// Every key idle with its counters at zero, as after reset.
inline void reset_keys() {
    for (auto& k : Key) {
        k.state = 0;
        k.level = 0;
        k.holdCnt = 0;
        k.releaseCnt = 0;
        k.handled = 0;
    }
}

// One command byte with the bytes that followed it up to the next command.
struct Command {
    std::uint8_t cmd;
    std::vector<std::uint8_t> data;
};

inline std::vector<Command> commands(const std::vector<SpiByte>& traffic) {
    std::vector<Command> out;
    for (const SpiByte& b : traffic) {
        if (!b.dc) {
            out.push_back({b.byte, {}});
        } else if (!out.empty()) {
            out.back().data.push_back(b.byte);
        }
    }
    return out;
}

// A window opened by 2A/2B/2C and the pixels streamed into it.
struct Window {
    unsigned x0, x1, y0, y1;
    std::vector<std::uint16_t> pixels;
};

inline unsigned word(const std::vector<std::uint8_t>& d, unsigned i) {
    return i + 1 < d.size() ? (unsigned{d[i]} << 8) | d[i + 1] : 0xFFFFFFFFu;
}

inline std::vector<Window> windows(const std::vector<SpiByte>& traffic) {
    std::vector<Window> out;
    unsigned x0 = 0, x1 = 0, y0 = 0, y1 = 0;
    for (const Command& c : commands(traffic)) {
        if (c.cmd == 0x2A) {
            x0 = word(c.data, 0);
            x1 = word(c.data, 2);
        } else if (c.cmd == 0x2B) {
            y0 = word(c.data, 0);
            y1 = word(c.data, 2);
        } else if (c.cmd == 0x2C) {
            Window w{x0, x1, y0, y1, {}};
            for (unsigned i = 0; i + 1 < c.data.size(); i += 2) w.pixels.push_back(static_cast<std::uint16_t>(word(c.data, i)));
            out.push_back(std::move(w));
        }
    }
    return out;
}

inline std::size_t pixelCount(const std::vector<SpiByte>& traffic) {
    std::size_t n = 0;
    for (const Window& w : windows(traffic)) n += w.pixels.size();
    return n;
}

// Bit of an ASCII glyph at (col, row) of its cell, straight from the table.
inline bool asciiBit(std::uint8_t ch, unsigned size, unsigned col, unsigned row) {
    const unsigned w = size / 2, bpr = (w + 7) / 8, glyph = bpr * size;
    const std::uint8_t* t = size == 12 ? ascii_1206 : size == 16 ? ascii_1608 : size == 24 ? ascii_2412 : ascii_3216;
    const std::uint8_t b = t[(ch - 0x20u) * glyph + row * bpr + col / 8];
    return ((b >> (col % 8)) & 1u) != 0;
}

inline const std::uint8_t* chinese32(std::uint8_t b0, std::uint8_t b1) {
    for (const GbGlyph32& g : tfont32) {
        if (g.code[0] == b0 && g.code[1] == b1) return g.bitmap;
    }
    return nullptr;
}

inline bool chineseBit(const std::uint8_t* bitmap, unsigned col, unsigned row) {
    return ((bitmap[row * 4 + col / 8] >> (col % 8)) & 1u) != 0;
}

inline std::string hex(unsigned v) {
    std::ostringstream s;
    s << "0x" << std::hex << v;
    return s.str();
}

// The frame shows ch opaque at (x, y): glyph bits in fg, the rest in bg.
inline ::testing::AssertionResult cellIsAscii(const Bench& b, unsigned x, unsigned y, char ch, std::uint16_t fg,
                                              std::uint16_t bg, unsigned size) {
    for (unsigned r = 0; r < size; ++r) {
        for (unsigned c = 0; c < size / 2; ++c) {
            const std::uint16_t want = asciiBit(static_cast<std::uint8_t>(ch), size, c, r) ? fg : bg;
            const std::uint16_t got = b.pixel(x + c, y + r);
            if (got != want) {
                return ::testing::AssertionFailure() << "'" << ch << "' at (" << x << "," << y << "): pixel (" << x + c
                                                     << "," << y + r << ") is " << hex(got) << ", want " << hex(want);
            }
        }
    }
    return ::testing::AssertionSuccess();
}

// The frame shows the GB2312 string opaque from (x, y), 32 x 32 cells.
inline ::testing::AssertionResult cellsAreChinese(const Bench& b, unsigned x, unsigned y, const char* text,
                                                  std::uint16_t fg, std::uint16_t bg) {
    for (const char* p = text; p[0] != 0; p += 2, x += 32) {
        const std::uint8_t* bitmap = chinese32(static_cast<std::uint8_t>(p[0]), static_cast<std::uint8_t>(p[1]));
        if (bitmap == nullptr) return ::testing::AssertionFailure() << "code not in the table";
        for (unsigned r = 0; r < 32; ++r) {
            for (unsigned c = 0; c < 32; ++c) {
                const std::uint16_t want = chineseBit(bitmap, c, r) ? fg : bg;
                const std::uint16_t got = b.pixel(x + c, y + r);
                if (got != want) {
                    return ::testing::AssertionFailure() << "glyph at (" << x << "," << y << "): pixel (" << x + c << ","
                                                         << y + r << ") is " << hex(got) << ", want " << hex(want);
                }
            }
        }
    }
    return ::testing::AssertionSuccess();
}

// Every pixel of columns x0..x1-1, rows y0..y1-1 has colour c.
inline ::testing::AssertionResult regionIs(const Bench& b, unsigned x0, unsigned y0, unsigned x1, unsigned y1,
                                           std::uint16_t c) {
    for (unsigned y = y0; y < y1; ++y) {
        for (unsigned x = x0; x < x1; ++x) {
            if (b.pixel(x, y) != c) {
                return ::testing::AssertionFailure()
                       << "pixel (" << x << "," << y << ") is " << hex(b.pixel(x, y)) << ", want " << hex(c);
            }
        }
    }
    return ::testing::AssertionSuccess();
}

// Text of ASCII cells, opaque, side by side.
inline ::testing::AssertionResult textIs(const Bench& b, unsigned x, unsigned y, const std::string& text,
                                         std::uint16_t fg, std::uint16_t bg, unsigned size) {
    for (char ch : text) {
        auto r = cellIsAscii(b, x, y, ch, fg, bg, size);
        if (!r) return r << " in \"" << text << "\"";
        x += size / 2;
    }
    return ::testing::AssertionSuccess();
}

}  // namespace bench
