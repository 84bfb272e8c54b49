// Drawing primitives: windows and pixels on the wire, and what the panel shows.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "display/lcd.hpp"
#include "display/lcdfont.hpp"
#include "panel_check.hpp"

namespace {

using bench::Window;
using bench::windows;

// Runs the drawing calls on a simulated board and checks them from two sides: the windows and
// pixels decoded from the bus traffic, and the picture the panel ends up with. The draw helper of
// the fixture empties the traffic log before it runs the drawing code, so window counts belong to
// the latest draw alone, while the pixels of earlier draws stay on the panel as background.
// Parameter tables supply rectangles, lines, font sizes and numbers with their expected results.
constexpr std::uint16_t RED = 0xF800;
constexpr std::uint16_t GREEN = 0x07E0;

const std::uint8_t* u8(const char* s) { return reinterpret_cast<const std::uint8_t*>(s); }

class LcdDraw : public ::testing::Test {
protected:
    template <typename F>
    void draw(F&& f) {
        // Clearing must come before the run; otherwise the windows of a background fill would be
        // counted with those of the call under test.
        board.clearTraffic();
        board.run(std::forward<F>(f));
    }
    bench::Bench board;
};

// The rectangle ends are exclusive but the window ends are inclusive, so wx1 and wy1 are one less
// than x1 and y1. For 10,20 to 13,22 the window ends at 12,21 and takes 3 * 2 = 6 pixels.
struct FillCase {
    std::uint16_t x0, y0, x1, y1;
    unsigned wx1, wy1;  // window ends on the wire
    std::size_t pixels;
};

class LcdFill : public LcdDraw, public ::testing::WithParamInterface<FillCase> {};

TEST_P(LcdFill, OneWindowThenEveryPixelOfTheExclusiveRectangle) {
    const FillCase& c = GetParam();
    draw([&] { LCD_Fill(c.x0, c.y0, c.x1, c.y1, GREEN); });
    const auto w = windows(board.traffic());
    ASSERT_EQ(w.size(), 1u);
    EXPECT_EQ(w[0].x0, c.x0);
    EXPECT_EQ(w[0].y0, c.y0);
    EXPECT_EQ(w[0].x1, c.wx1);
    EXPECT_EQ(w[0].y1, c.wy1);
    EXPECT_EQ(w[0].pixels.size(), c.pixels);
    // An empty rectangle has no region to compare, so for it the window and the pixel count are
    // the whole check.
    if (c.pixels > 0) {
        EXPECT_TRUE(bench::regionIs(board, c.x0, c.y0, c.x1, c.y1, GREEN));
    }
}

// The last case ends at 0, where subtracting one wraps in 16 bits to 0xFFFF. The window still goes
// out with those ends, but no pixel follows it.
INSTANTIATE_TEST_SUITE_P(Rectangles, LcdFill,
                         ::testing::Values(FillCase{0, 0, 240, 240, 239, 239, 57600},
                                           FillCase{10, 20, 13, 22, 12, 21, 6},
                                           FillCase{5, 5, 5, 10, 4, 9, 0},       // empty: no pixel
                                           FillCase{0, 0, 0, 0, 0xFFFF, 0xFFFF, 0}));

TEST_F(LcdDraw, FillLeavesPixelsOutsideTheRectangle) {
    draw([] {
        LCD_Fill(0, 0, 240, 240, BLACK);
        LCD_Fill(10, 20, 13, 22, WHITE);
    });
    EXPECT_TRUE(bench::regionIs(board, 10, 20, 13, 22, WHITE));
    // The four probes lie just outside the left, right, bottom and top edges. Column 13 and row 22
    // are the exclusive ends, so an off-by-one in the fill would turn them white.
    EXPECT_EQ(board.pixel(9, 20), BLACK);
    EXPECT_EQ(board.pixel(13, 21), BLACK);
    EXPECT_EQ(board.pixel(10, 22), BLACK);
    EXPECT_EQ(board.pixel(10, 19), BLACK);
}

// The points are listed in drawing order with repeats, since the test compares the sequence on the
// wire and not just the final picture.
struct LineCase {
    std::uint16_t x0, y0, x1, y1;
    std::vector<std::pair<unsigned, unsigned>> points;
};

class LcdLine : public LcdDraw, public ::testing::WithParamInterface<LineCase> {};

TEST_P(LcdLine, DrawsPointsInOrderStartTwiceEndNever) {
    const LineCase& c = GetParam();
    draw([&] { LCD_DrawLine(c.x0, c.y0, c.x1, c.y1, WHITE); });
    std::vector<std::pair<unsigned, unsigned>> got;
    for (const Window& w : windows(board.traffic())) {
        // A line is sent as a series of one-pixel windows, so start and end must match and exactly
        // one colour word follows.
        EXPECT_EQ(w.x0, w.x1);
        EXPECT_EQ(w.y0, w.y1);
        EXPECT_EQ(w.pixels, std::vector<std::uint16_t>{WHITE});
        got.emplace_back(w.x0, w.y0);
    }
    EXPECT_EQ(got, c.points);
}

// The number of points is the longer of the two distances plus one, because the start is plotted
// twice and the end is left out: 0,0 to 4,2 gives 4 + 1 = 5. A line of zero length still plots its
// single point once.
INSTANTIATE_TEST_SUITE_P(
    Lines, LcdLine,
    ::testing::Values(LineCase{0, 0, 4, 2, {{0, 0}, {0, 0}, {1, 0}, {2, 1}, {3, 1}}},
                      LineCase{10, 5, 5, 5, {{10, 5}, {10, 5}, {9, 5}, {8, 5}, {7, 5}, {6, 5}}},
                      LineCase{7, 7, 7, 7, {{7, 7}}},
                      LineCase{3, 9, 3, 6, {{3, 9}, {3, 9}, {3, 8}, {3, 7}}},
                      LineCase{2, 2, 0, 4, {{2, 2}, {2, 2}, {1, 3}}}));

TEST_F(LcdDraw, TitleLineCoversRow33AcrossTheScreen) {
    draw([] { LCD_Fill(0, 0, 240, 240, BLACK); });
    draw([] { LCD_DrawLine(0, 33, 240, 33, WHITE); });
    const auto w = windows(board.traffic());
    // 240 steps plus the repeated start make 241 windows. The last is at column 239, so the
    // exclusive end 240 never reaches beyond the screen.
    ASSERT_EQ(w.size(), 241u);
    EXPECT_EQ(w[0].x0, 0u);
    EXPECT_EQ(w[1].x0, 0u);
    EXPECT_EQ(w[240].x0, 239u);
    EXPECT_TRUE(bench::regionIs(board, 0, 33, 240, 34, WHITE));
    EXPECT_TRUE(bench::regionIs(board, 0, 32, 240, 33, BLACK));
    EXPECT_TRUE(bench::regionIs(board, 0, 34, 240, 35, BLACK));
}

class LcdCharSize : public LcdDraw, public ::testing::WithParamInterface<std::uint8_t> {};

// A character cell is half as wide as it is high, so size 12 gives 6 * 12 = 72 pixels. With the
// last argument 0 the background is sent too, which lets one window carry the whole cell.
TEST_P(LcdCharSize, OpaqueCharStreamsItsCellThroughOneWindow) {
    const std::uint8_t size = GetParam();
    const unsigned w = size / 2;
    for (char ch : {'A', '0', '~', 'g'}) {
        draw([&] { LCD_ShowChar(30, 40, static_cast<std::uint8_t>(ch), WHITE, BLUE, size, 0); });
        const auto win = windows(board.traffic());
        ASSERT_EQ(win.size(), 1u);
        EXPECT_EQ(win[0].x0, 30u);
        EXPECT_EQ(win[0].x1, 30u + w - 1);
        EXPECT_EQ(win[0].y0, 40u);
        EXPECT_EQ(win[0].y1, 40u + size - 1);
        EXPECT_EQ(win[0].pixels.size(), std::size_t{w} * size);
        EXPECT_TRUE(bench::cellIsAscii(board, 30, 40, ch, WHITE, BLUE, size));
    }
}

TEST_P(LcdCharSize, OverlayCharPlotsOnlySetBitsAndKeepsTheRest) {
    const std::uint8_t size = GetParam();
    const unsigned w = size / 2;
    // The red background differs from both text colours, so a clear bit painted in the blue passed
    // as background would show up in the comparison.
    draw([&] { LCD_Fill(30, 40, static_cast<std::uint16_t>(30 + w), static_cast<std::uint16_t>(40 + size), RED); });
    draw([&] { LCD_ShowChar(30, 40, '8', WHITE, BLUE, size, 1); });
    unsigned set = 0;
    for (unsigned r = 0; r < size; ++r) {
        for (unsigned c = 0; c < w; ++c) {
            const bool bit = bench::asciiBit('8', size, c, r);
            set += bit;
            EXPECT_EQ(board.pixel(30 + c, 40 + r), bit ? WHITE : RED) << "at " << c << "," << r;
        }
    }
    // Without this check a glyph with no set bits would let the test pass while nothing was drawn.
    ASSERT_GT(set, 0u);
    std::size_t plotted = 0;
    for (const Window& win : windows(board.traffic())) {
        // Windows without pixels change nothing on the panel, so they are left out of the count
        // that must equal the number of set bits.
        if (win.pixels.empty()) continue;
        EXPECT_EQ(win.pixels, std::vector<std::uint16_t>{WHITE});
        EXPECT_EQ(win.x0, win.x1);
        ++plotted;
    }
    EXPECT_EQ(plotted, set);
}

INSTANTIATE_TEST_SUITE_P(Sizes, LcdCharSize, ::testing::Values(12, 16, 24, 32));

// At size 32 the cell covers columns 0 to 15, so column 16 must stay red. A space has no set bits,
// so in overlay mode it sends no pixel at all.
TEST_F(LcdDraw, SpacePaintsItsCellOpaqueAndNothingInOverlay) {
    draw([] { LCD_Fill(0, 0, 40, 40, RED); });
    draw([] { LCD_ShowChar(0, 0, ' ', WHITE, BLUE, 32, 0); });
    EXPECT_TRUE(bench::regionIs(board, 0, 0, 16, 32, BLUE));
    EXPECT_EQ(board.pixel(16, 0), RED);
    draw([] { LCD_ShowChar(20, 0, ' ', WHITE, BLUE, 16, 1); });
    EXPECT_EQ(bench::pixelCount(board.traffic()), 0u);
    EXPECT_TRUE(bench::regionIs(board, 20, 0, 28, 16, RED));
}

// The codes lie on both sides of the printable range 0x20 to 0x7E. The traffic must be completely
// empty, so not even a window may be opened for them.
TEST_F(LcdDraw, CharWithoutGlyphDrawsNothing) {
    for (std::uint8_t ch : {0x00, 0x1F, 0x7F, 0x80, 0xFF}) {
        draw([&] { LCD_ShowChar(0, 0, ch, WHITE, BLUE, 16, 0); });
        EXPECT_TRUE(board.traffic().empty()) << "char " << bench::hex(ch);
    }
}

TEST_F(LcdDraw, UnsupportedSizeDrawsNoPixel) {
    for (std::uint8_t size : {0, 8, 20, 33}) {
        draw([&] {
            LCD_ShowChar(0, 0, 'A', WHITE, BLUE, size, 0);
            LCD_ShowString(0, 0, u8("AB"), WHITE, BLUE, size, 0);
            LCD_ShowIntNum(0, 0, 42, 3, WHITE, BLUE, size);
            LCD_ShowChinese(0, 0, u8("\xD6\xD0"), WHITE, BLUE, size, 0);  // 中
        });
        // Just the pixels are counted here, so window commands without data would still pass. The
        // size is widened because an 8-bit value would print as a character.
        EXPECT_EQ(bench::pixelCount(board.traffic()), 0u) << "size " << unsigned{size};
    }
}

// At size 32 the step is 16, which puts the three cells at 140, 156 and 172, the last ending at
// 187. At size 16 the step is 8.
TEST_F(LcdDraw, StringAdvancesHalfTheSizePerCharacter) {
    draw([] { LCD_ShowString(140, 0, u8("PWM"), WHITE, BLUE, 32, 0); });
    auto w = windows(board.traffic());
    ASSERT_EQ(w.size(), 3u);
    EXPECT_EQ(w[0].x0, 140u);
    EXPECT_EQ(w[1].x0, 156u);
    EXPECT_EQ(w[2].x0, 172u);
    EXPECT_EQ(w[2].x1, 187u);
    EXPECT_TRUE(bench::textIs(board, 140, 0, "PWM", WHITE, BLUE, 32));

    draw([] { LCD_ShowString(0, 100, u8("PWM"), WHITE, BLACK, 16, 0); });
    w = windows(board.traffic());
    ASSERT_EQ(w.size(), 3u);
    EXPECT_EQ(w[1].x0, 8u);
    EXPECT_EQ(w[2].x0, 16u);
    EXPECT_TRUE(bench::textIs(board, 0, 100, "PWM", WHITE, BLACK, 16));
}

// The cells string is the text expected on the panel, one character per digit place, with a space
// for a blanked leading zero.
struct NumberCase {
    std::uint16_t value;
    std::uint8_t digits;
    const char* cells;
};

class LcdNumber : public LcdDraw, public ::testing::WithParamInterface<NumberCase> {};

TEST_P(LcdNumber, RightAlignedWithBlankLeadingZeros) {
    const NumberCase& c = GetParam();
    draw([&] { LCD_ShowIntNum(0, 100, c.value, c.digits, WHITE, BLUE, 16); });
    EXPECT_EQ(windows(board.traffic()).size(), std::string(c.cells).size());
    // At size 16 a cell has 8 * 16 = 128 pixels. Blank places count as well, because they are
    // painted as opaque spaces and so erase old digits.
    EXPECT_EQ(bench::pixelCount(board.traffic()), std::string(c.cells).size() * 128);
    EXPECT_TRUE(bench::textIs(board, 0, 100, c.cells, WHITE, BLUE, 16));
}

// A value too wide for its field keeps its low digits: 1234 in three places shows 234, and 1000
// leaves 000, which is blanked down to its last zero. Zero places draw nothing.
INSTANTIATE_TEST_SUITE_P(Table, LcdNumber,
                         ::testing::Values(NumberCase{0, 3, "  0"}, NumberCase{105, 3, "105"},
                                           NumberCase{50, 3, " 50"}, NumberCase{5, 6, "     5"},
                                           NumberCase{1000, 3, "  0"}, NumberCase{1234, 3, "234"},
                                           NumberCase{0, 1, "0"}, NumberCase{7, 0, ""},
                                           NumberCase{65535, 5, "65535"},
                                           // wider than 10 digits: the places above 10^9 are blank
                                           NumberCase{65535, 12, "       65535"},
                                           NumberCase{0, 14, "             0"}));

// Places past 10^31 would make a 32-bit power wrap to 0 (a division by zero).
TEST_F(LcdDraw, VeryWideNumberFieldShowsBlanksAboveTheValue) {
    // At size 12 a cell is 6 wide, so 40 places fill the 240 columns exactly, with 6 * 12 = 72
    // pixels in each cell.
    draw([] { LCD_ShowIntNum(0, 200, 65535, 40, WHITE, BLUE, 12); });
    EXPECT_EQ(bench::pixelCount(board.traffic()), 40u * 72);
    EXPECT_TRUE(bench::textIs(board, 0, 200, std::string(35, ' ') + "65535", WHITE, BLUE, 12));
}

// A glyph code takes two bytes, so these six bytes make three cells of 32 * 32 = 1024 pixels,
// starting at columns 12, 44 and 76.
TEST_F(LcdDraw, ChineseStringDrawsGlyphCellsSideBySide) {
    const char* text = "\xC8\xCE\xD2\xE2\xB2\xA8";  // 任意波
    draw([&] { LCD_ShowChinese(12, 0, u8(text), WHITE, BLUE, 32, 0); });
    const auto w = windows(board.traffic());
    ASSERT_EQ(w.size(), 3u);
    for (unsigned i = 0; i < 3; ++i) {
        EXPECT_EQ(w[i].x0, 12u + 32 * i);
        EXPECT_EQ(w[i].x1, 43u + 32 * i);
        EXPECT_EQ(w[i].y1, 31u);
        EXPECT_EQ(w[i].pixels.size(), 1024u);
    }
    EXPECT_TRUE(bench::cellsAreChinese(board, 12, 0, text, WHITE, BLUE));
}

TEST_F(LcdDraw, MissingChineseCodeLeavesAGapAndMovesOn) {
    draw([] { LCD_Fill(0, 0, 240, 40, RED); });
    draw([] { LCD_ShowChinese(0, 0, u8("\xC8\xCE\xA1\xA1\xD2\xE2"), WHITE, BLUE, 32, 0); });  // 任, (none), 意
    // Three codes give two windows: the unknown one sends nothing, yet the position still moves on
    // by 32, so the third glyph starts at column 64.
    EXPECT_EQ(windows(board.traffic()).size(), 2u);
    EXPECT_TRUE(bench::cellsAreChinese(board, 0, 0, "\xC8\xCE", WHITE, BLUE));
    EXPECT_TRUE(bench::regionIs(board, 32, 0, 64, 32, RED));
    EXPECT_TRUE(bench::cellsAreChinese(board, 64, 0, "\xD2\xE2", WHITE, BLUE));
}

TEST_F(LcdDraw, OverlayChineseKeepsClearPixels) {
    draw([] { LCD_Fill(0, 0, 32, 32, RED); });
    draw([] { LCD_ShowChinese(0, 0, u8("\xB2\xA8"), WHITE, BLUE, 32, 1); });  // 波
    const std::uint8_t* bitmap = bench::chinese32(0xB2, 0xA8);
    // This has to stop the test when the glyph is not found, since the loop below reads through
    // the pointer.
    ASSERT_NE(bitmap, nullptr);
    for (unsigned r = 0; r < 32; ++r) {
        for (unsigned c = 0; c < 32; ++c) {
            ASSERT_EQ(board.pixel(c, r), bench::chineseBit(bitmap, c, r) ? WHITE : RED) << c << "," << r;
        }
    }
}

// The one glyph of the smaller tables, 中, in its own cell size.
template <typename Glyph>
void expectSmallChinese(const bench::Bench& b, const Glyph& g, unsigned n) {
    // Rows are padded to whole bytes: 12 pixels take 2 bytes, 16 take 2 and 24 take 3.
    const unsigned bpr = (n + 7) / 8;
    for (unsigned r = 0; r < n; ++r) {
        for (unsigned c = 0; c < n; ++c) {
            // The lowest bit of a byte is the leftmost pixel, so column 9 is bit 1 of the second
            // byte in its row.
            const bool bit = ((g.bitmap[r * bpr + c / 8] >> (c % 8)) & 1u) != 0;
            ASSERT_EQ(b.pixel(50 + c, 60 + r), bit ? WHITE : BLUE) << n << ": " << c << "," << r;
        }
    }
}

// The same code is drawn twice to show that the second cell starts right where the first ends. The
// pixel counts are the squares of the sizes.
TEST_F(LcdDraw, SmallerChineseSizesUseTheirOwnTables) {
    const struct {
        std::uint8_t size;
        std::size_t pixels;
    } cases[] = {{12, 144}, {16, 256}, {24, 576}};
    for (const auto& c : cases) {
        draw([&] { LCD_ShowChinese(50, 60, u8("\xD6\xD0\xD6\xD0"), WHITE, BLUE, c.size, 0); });  // 中中
        const auto w = windows(board.traffic());
        ASSERT_EQ(w.size(), 2u);
        EXPECT_EQ(w[0].x1, 50u + c.size - 1);
        EXPECT_EQ(w[1].x0, 50u + c.size);
        EXPECT_EQ(w[0].pixels.size(), c.pixels);
        // The glyph is checked against the first entry of the table for that size; the helper is a
        // template so that it accepts the entry type of each table.
        if (c.size == 12) expectSmallChinese(board, tfont12[0], 12);
        if (c.size == 16) expectSmallChinese(board, tfont16[0], 16);
        if (c.size == 24) expectSmallChinese(board, tfont24[0], 24);
    }
}

}  // namespace
