// Drawing primitives and text, written straight into the panel's memory
// through address windows. Nothing is clipped and nothing is read back.
#include "display/lcd.hpp"

#include "display/lcd_init.hpp"
#include "display/lcdfont.hpp"

namespace {

// bg, or bg ^ flip (= fg) where bit n of row is set, without a branch.
inline std::uint16_t pixelColour(std::uint32_t row, unsigned n, std::uint32_t bg, std::uint32_t flip) {
    return static_cast<std::uint16_t>(bg ^ (flip & (0u - ((row >> n) & 1u))));
}

// Opaque: every pixel of the cell into the window already open, row by row.
// A row takes ceil(w/8) bytes, bit 0 leftmost; the bits past w are skipped.
// Rows are at most 32 pixels wide, so a row is gathered into one word first.
[[gnu::noinline]] void streamGlyph(const std::uint8_t* bitmap, unsigned bytes, unsigned w, std::uint16_t fg, std::uint16_t bg) {
    const unsigned rowBytes = (w + 7u) / 8u;
    const std::uint32_t flip = fg ^ bg;
    const std::uint8_t* const end = bitmap + bytes;
    for (; bitmap != end; bitmap += rowBytes) {
        std::uint32_t row = 0;
        for (unsigned i = rowBytes; i-- != 0;) row = (row << 8) | bitmap[i];
        // Every cell width is even, most are a multiple of four: two or four
        // pixels a turn.
        unsigned k = w;
        if (k & 2u) {
            LCD_WR_DATA(pixelColour(row, 0, bg, flip));
            LCD_WR_DATA(pixelColour(row, 1, bg, flip));
            row >>= 2;
            k -= 2u;
        }
        for (; k != 0; k -= 4u, row >>= 4) {
            LCD_WR_DATA(pixelColour(row, 0, bg, flip));
            LCD_WR_DATA(pixelColour(row, 1, bg, flip));
            LCD_WR_DATA(pixelColour(row, 2, bg, flip));
            LCD_WR_DATA(pixelColour(row, 3, bg, flip));
        }
    }
}

// Overlay: only the set bits, one window each; the cell's other pixels stay.
void plotGlyph(std::uint16_t x, std::uint16_t y, const std::uint8_t* bitmap, unsigned bytes, unsigned w,
               std::uint16_t fg) {
    const std::uint8_t* const end = bitmap + bytes;
    for (std::uint16_t cy = y; bitmap != end; ++cy) {
        std::uint16_t cx = x;
        for (unsigned left = w; left != 0;) {
            unsigned b = *bitmap++;
            const unsigned n = left < 8u ? left : 8u;
            left -= n;
            for (unsigned k = n; k != 0; --k, b >>= 1, ++cx)
                if (b & 1u) LCD_DrawPoint(cx, cy, fg);
        }
    }
}

void drawGlyph(std::uint16_t x, std::uint16_t y, const std::uint8_t* bitmap, unsigned bytes, unsigned w,
               std::uint16_t fg, std::uint16_t bg, std::uint8_t mode) {
    if (mode == 0) {
        streamGlyph(bitmap, bytes, w, fg, bg);
    } else {
        plotGlyph(x, y, bitmap, bytes, w, fg);
    }
}

// One GB2312 character from a table of size x size glyphs.
template <typename Glyph, unsigned N>
void showChineseFrom(const Glyph (&table)[N], unsigned size, std::uint16_t x, std::uint16_t y,
                     const std::uint8_t* text, std::uint16_t fg, std::uint16_t bg, std::uint8_t mode) {
    for (const Glyph& g : table) {
        if (g.code[0] == text[0] && g.code[1] == text[1]) {
            LCD_Address_Set(x, y, static_cast<std::uint16_t>(x + size - 1), static_cast<std::uint16_t>(y + size - 1));
            drawGlyph(x, y, g.bitmap, sizeof(g.bitmap), size, fg, bg, mode);
            return;
        }
    }
    // not in the table: nothing drawn, the old picture shows through
}

}  // namespace

void LCD_Fill(std::uint16_t x0, std::uint16_t y0, std::uint16_t x1, std::uint16_t y1, std::uint16_t color) {
    LCD_Address_Set(x0, y0, static_cast<std::uint16_t>(x1 - 1), static_cast<std::uint16_t>(y1 - 1));
    if (x1 <= x0 || y1 <= y0) return;
    // Row by row, left to right, is one run through the window.
    std::uint32_t pixels = static_cast<std::uint32_t>(x1 - x0) * static_cast<std::uint32_t>(y1 - y0);
    do {
        LCD_WR_DATA(color);
    } while (--pixels != 0);
}

void LCD_DrawPoint(std::uint16_t x, std::uint16_t y, std::uint16_t color) {
    LCD_Address_Set(x, y, x, y);
    LCD_WR_DATA(color);
}

// Error-accumulating walk; the sums start at 0, so the start point is drawn
// twice and the end point never (exclusive end, like LCD_Fill).
void LCD_DrawLine(std::uint16_t x0, std::uint16_t y0, std::uint16_t x1, std::uint16_t y1, std::uint16_t color) {
    int dx = static_cast<int>(x1) - static_cast<int>(x0);
    int dy = static_cast<int>(y1) - static_cast<int>(y0);
    int sx = 0;
    int sy = 0;
    if (dx > 0) {
        sx = 1;
    } else if (dx < 0) {
        sx = -1;
        dx = -dx;
    }
    if (dy > 0) {
        sy = 1;
    } else if (dy < 0) {
        sy = -1;
        dy = -dy;
    }
    const int dist = dx >= dy ? dx : dy;
    int ex = 0;
    int ey = 0;
    int px = x0;
    int py = y0;
    for (int t = 0; t <= dist; ++t) {
        LCD_DrawPoint(static_cast<std::uint16_t>(px), static_cast<std::uint16_t>(py), color);
        ex += dx;
        ey += dy;
        if (ex > dist) {
            ex -= dist;
            px += sx;
        }
        if (ey > dist) {
            ey -= dist;
            py += sy;
        }
    }
}

// Out of line (the pixels dwarf the call), so that --profile can measure a character.
[[gnu::noinline]] void LCD_ShowChar(std::uint16_t x, std::uint16_t y, std::uint8_t ch, std::uint16_t fg,
                                    std::uint16_t bg, std::uint8_t size, std::uint8_t mode) {
    // The tables hold 0x20..0x7E only; anything else would read past them.
    if (ch < 0x20 || ch > 0x7E) return;
    const unsigned w = size / 2u;
    const unsigned glyphBytes = ((w + 7u) / 8u) * size;
    LCD_Address_Set(x, y, static_cast<std::uint16_t>(x + w - 1), static_cast<std::uint16_t>(y + size - 1));
    const std::uint8_t* table = nullptr;
    switch (size) {
    case 12: table = ascii_1206; break;
    case 16: table = ascii_1608; break;
    case 24: table = ascii_2412; break;
    case 32: table = ascii_3216; break;
    default: return;
    }
    const unsigned g = static_cast<std::uint8_t>(ch - 0x20);
    drawGlyph(x, y, table + g * glyphBytes, glyphBytes, w, fg, bg, mode);
}

void LCD_ShowString(std::uint16_t x, std::uint16_t y, const std::uint8_t* text, std::uint16_t fg, std::uint16_t bg,
                    std::uint8_t size, std::uint8_t mode) {
    for (; *text != 0; ++text) {
        LCD_ShowChar(x, y, *text, fg, bg, size, mode);
        x = static_cast<std::uint16_t>(x + size / 2);
    }
}

void LCD_ShowIntNum(std::uint16_t x, std::uint16_t y, std::uint16_t value, std::uint8_t digits, std::uint16_t fg,
                    std::uint16_t bg, std::uint8_t size) {
    bool leading = true;
    for (unsigned t = 0; t < digits; ++t) {
        const unsigned place = digits - 1u - t;
        // 10^place in 32 bits; a 16-bit value has no digit beyond 10^4, and
        // past 10^9 the power would not fit, so those digits are 0.
        std::uint32_t d = 0;
        if (place <= 9) {
            std::uint32_t p = 1;
            for (unsigned i = 0; i < place; ++i) p *= 10u;
            d = (value / p) % 10u;
        }
        std::uint8_t ch = static_cast<std::uint8_t>('0' + d);
        if (leading && t + 1 < digits && d == 0) {
            ch = ' ';
        } else {
            leading = false;
        }
        LCD_ShowChar(x, y, ch, fg, bg, size, 0);
        x = static_cast<std::uint16_t>(x + size / 2);
    }
}

void LCD_ShowChinese(std::uint16_t x, std::uint16_t y, const std::uint8_t* text, std::uint16_t fg, std::uint16_t bg,
                     std::uint8_t size, std::uint8_t mode) {
    while (*text != 0) {
        switch (size) {
        case 12: LCD_ShowChinese12x12(x, y, text, fg, bg, size, mode); break;
        case 16: LCD_ShowChinese16x16(x, y, text, fg, bg, size, mode); break;
        case 24: LCD_ShowChinese24x24(x, y, text, fg, bg, size, mode); break;
        case 32: LCD_ShowChinese32x32(x, y, text, fg, bg, size, mode); break;
        default: return;
        }
        text += 2;
        x = static_cast<std::uint16_t>(x + size);
    }
}

void LCD_ShowChinese12x12(std::uint16_t x, std::uint16_t y, const std::uint8_t* text, std::uint16_t fg,
                          std::uint16_t bg, std::uint8_t, std::uint8_t mode) {
    showChineseFrom(tfont12, 12, x, y, text, fg, bg, mode);
}

void LCD_ShowChinese16x16(std::uint16_t x, std::uint16_t y, const std::uint8_t* text, std::uint16_t fg,
                          std::uint16_t bg, std::uint8_t, std::uint8_t mode) {
    showChineseFrom(tfont16, 16, x, y, text, fg, bg, mode);
}

void LCD_ShowChinese24x24(std::uint16_t x, std::uint16_t y, const std::uint8_t* text, std::uint16_t fg,
                          std::uint16_t bg, std::uint8_t, std::uint8_t mode) {
    showChineseFrom(tfont24, 24, x, y, text, fg, bg, mode);
}

[[gnu::noinline]] void LCD_ShowChinese32x32(std::uint16_t x, std::uint16_t y, const std::uint8_t* text, std::uint16_t fg,
                          std::uint16_t bg, std::uint8_t, std::uint8_t mode) {
    showChineseFrom(tfont32, 32, x, y, text, fg, bg, mode);
}
