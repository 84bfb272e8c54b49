// The two pages as the panel shows them: labels, values, highlight, and what a
// pass of menu sends over the link.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "app/key.hpp"
#include "app/menu.hpp"
#include "app/wave.hpp"
#include "display/lcd.hpp"
#include "panel_check.hpp"

namespace {

using bench::cellsAreChinese;
using bench::regionIs;
using bench::textIs;

// Text is given as GB2312 bytes, two per glyph, because cellsAreChinese looks the pairs up in the
// font table. A glyph is 32 pixels wide, so three of them span 96.
const char* const kArbWave = "\xC8\xCE\xD2\xE2\xB2\xA8";  // 任意波
const char* const kWave = "\xB2\xA8";                     // 波
const char* const kShape = "\xB2\xA8\xD0\xCE";            // 波形
const char* const kFreq = "\xC6\xB5\xC2\xCA";             // 频率
const char* const kPrecision = "\xBE\xAB\xB6\xC8";        // 精度
const char* const kMax = "\xD7\xEE\xB4\xF3\xD6\xB5";      // 最大值
const char* const kMin = "\xD7\xEE\xD0\xA1\xD6\xB5";      // 最小值
const char* const kDuty = "\xD5\xBC\xBF\xD5\xB1\xC8";     // 占空比
// Indexed by switchWaveFlag, so the order is that of the kind numbers.
const char* const kKinds[4] = {
    "\xD5\xFD\xCF\xD2\xB2\xA8",  // 正弦波
    "\xBE\xE2\xB3\xDD\xB2\xA8",  // 锯齿波
    "\xC8\xFD\xBD\xC7\xB2\xA8",  // 三角波
    "\xBE\xD8\xD0\xCE\xB2\xA8",  // 矩形波
};
const char* const kPrecisions[3] = {"\xB8\xDF", "\xD6\xD0", "\xB5\xCD"};  // 高 中 低

// Indexed by the power of ten and padded to a fixed three cells, four on the PWM page, so that a
// short label covers what a longer one left behind.
const char* const waveLabels[] = {"1  ", "10 ", "100", "1k ", "10k"};
const char* const pwmLabels[] = {"1   ", "10  ", "100 ", "1k  ", "10k ", "100k", "1M  "};

std::string rightAligned(unsigned v, unsigned width) {
    std::string s = std::to_string(v);
    // Keeps the low digits when the number is too long, which also stops the unsigned subtraction
    // below from wrapping.
    if (s.size() > width) s = s.substr(s.size() - width);
    return std::string(width - s.size(), ' ') + s;
}

// Level 40 is zero and a step is a tenth of a volt: 25 gives 15 tenths below, "-1.5", and 77 gives
// " 3.7". A space takes the place of the minus so that the text stays four cells wide.
std::string level(unsigned v) {
    const unsigned a = v < 40 ? 40 - v : v - 40;
    return std::string(v < 40 ? "-" : " ") + std::to_string(a / 10) + "." + std::to_string(a % 10);
}

class Screen : public ::testing::Test {
protected:
    void SetUp() override {
        bench::reset_keys();
        board.run([] {
            Wave_Init_Num();
            switchWaveFlag = 0;
            LCD_Fill(0, 0, 240, 240, BLACK);
        });
        // The same state a page change leaves behind: refresh and labels requested, nothing
        // selected. The first menu() call therefore draws a whole page.
        menuSwitch[0] = 1;
        menuSwitch[1] = 0;
        menuSwitch[2] = 0;
        changeflag2 = 1;
        board.clearTraffic();
    }
    // Drops earlier traffic first, so the windows read afterwards belong to this drawing alone.
    // The frame is kept, which lets tests look for leftovers of earlier drawings.
    template <typename F>
    void draw(F&& f) {
        board.clearTraffic();
        board.run(std::forward<F>(f));
    }
    // Reads the selection at the time of the check, so a test must not change menuSwitch[2]
    // between drawing and checking.
    std::uint16_t bg(unsigned item) const { return menuSwitch[2] == item ? LIGHTBLUE : BLACK; }

    // The title of the page in view is on blue and the other on black; expectPwmLabels has them
    // exchanged. "PWM" is three 16-pixel cells, so its glyph follows at 140 + 48 = 188.
    void expectWaveLabels() {
        EXPECT_TRUE(cellsAreChinese(board, 12, 0, kArbWave, WHITE, BLUE));
        EXPECT_TRUE(textIs(board, 140, 0, "PWM", WHITE, BLACK, 32));
        EXPECT_TRUE(cellsAreChinese(board, 188, 0, kWave, WHITE, BLACK));
        EXPECT_TRUE(regionIs(board, 0, 33, 240, 34, WHITE));
        EXPECT_TRUE(cellsAreChinese(board, 10, 34, kShape, WHITE, BLACK));
        EXPECT_TRUE(cellsAreChinese(board, 10, 68, kFreq, WHITE, BLACK));
        EXPECT_TRUE(cellsAreChinese(board, 10, 102, kPrecision, WHITE, BLACK));
        EXPECT_TRUE(cellsAreChinese(board, 10, 136, kMax, WHITE, BLACK));
        EXPECT_TRUE(cellsAreChinese(board, 10, 170, kMin, WHITE, BLACK));
    }
    void expectPwmLabels() {
        EXPECT_TRUE(cellsAreChinese(board, 12, 0, kArbWave, WHITE, BLACK));
        EXPECT_TRUE(textIs(board, 140, 0, "PWM", WHITE, BLUE, 32));
        EXPECT_TRUE(cellsAreChinese(board, 188, 0, kWave, WHITE, BLUE));
        EXPECT_TRUE(regionIs(board, 0, 33, 240, 34, WHITE));
        EXPECT_TRUE(cellsAreChinese(board, 10, 34, kFreq, WHITE, BLACK));
        EXPECT_TRUE(cellsAreChinese(board, 10, 68, kDuty, WHITE, BLACK));
    }
    // Every value of the waveform page from the current settings.
    void expectWaveValues() {
        // The kind and precision tables are indexed unchecked, so call this only with a kind up to
        // 3 and a precision up to 2.
        EXPECT_TRUE(cellsAreChinese(board, 84, 34, kKinds[switchWaveFlag], WHITE, bg(1)));
        // Six 16-pixel cells end at 84 + 96 = 180, where the X begins; the X is 8 wide, so the
        // multiplier starts at 188.
        EXPECT_TRUE(textIs(board, 84, 68, rightAligned(waveData.freq, 6), WHITE, bg(2), 32));
        EXPECT_TRUE(textIs(board, 180, 68, "X", WHITE, BLACK, 16));
        // An exponent without a label is expected as a blank field, still with the selection's
        // background.
        EXPECT_TRUE(textIs(board, 188, 68, waveData.freqScale < 5 ? waveLabels[waveData.freqScale] : "   ", WHITE,
                           bg(3), 16));
        EXPECT_TRUE(cellsAreChinese(board, 94, 102, kPrecisions[waveData.precision], WHITE, bg(4)));
        EXPECT_TRUE(textIs(board, 126, 136, level(waveData.maxVal), WHITE, bg(5), 32));
        EXPECT_TRUE(textIs(board, 200, 136, "V", WHITE, BLACK, 32));
        EXPECT_TRUE(textIs(board, 126, 170, level(waveData.minVal), WHITE, bg(6), 32));
        EXPECT_TRUE(textIs(board, 200, 170, "V", WHITE, BLACK, 32));
    }
    void expectPwmValues() {
        EXPECT_TRUE(textIs(board, 84, 34, rightAligned(pwmData.freq, 6), WHITE, bg(1), 32));
        EXPECT_TRUE(textIs(board, 180, 34, "X", WHITE, BLACK, 16));
        EXPECT_TRUE(textIs(board, 188, 34, pwmData.freqScale < 7 ? pwmLabels[pwmData.freqScale] : "    ", WHITE,
                           bg(2), 16));
        EXPECT_TRUE(textIs(board, 126, 68, rightAligned(pwmData.duty, 3), WHITE, bg(3), 32));
    }

    bench::Bench board;
};

TEST_F(Screen, FirstPassDrawsTheWholeWaveformPage) {
    draw([] { menu(); });
    EXPECT_EQ(changeflag2, 0);
    EXPECT_EQ(menuSwitch[0], 0);
    expectWaveLabels();
    expectWaveValues();
    // Literal texts, because the checks above build theirs with rightAligned and level and would
    // share a mistake in them.
    EXPECT_TRUE(textIs(board, 84, 68, "     5", WHITE, BLACK, 32));
    EXPECT_TRUE(textIs(board, 188, 68, "100", WHITE, BLACK, 16));
    EXPECT_TRUE(textIs(board, 126, 136, " 4.0", WHITE, BLACK, 32));
    EXPECT_TRUE(textIs(board, 126, 170, "-4.0", WHITE, BLACK, 32));
}

TEST_F(Screen, PwmPageShowsItsLabelsAndValues) {
    menuSwitch[1] = 1;
    // Zero and a one-digit duty show that the padding is drawn too.
    pwmData.freq = 0;
    pwmData.duty = 5;
    draw([] { menu(); });
    expectPwmLabels();
    expectPwmValues();
    EXPECT_TRUE(textIs(board, 84, 34, "     0", WHITE, BLACK, 32));
    EXPECT_TRUE(textIs(board, 126, 68, "  5", WHITE, BLACK, 32));
}

TEST_F(Screen, SelectedItemIsOnLightBlueAndNothingElse) {
    // Each item is drawn over the frame of the one before, so the old highlight has to be painted
    // back to black as well. Item 0 stands for no selection.
    for (std::uint8_t item = 0; item <= 6; ++item) {
        menuSwitch[2] = item;
        draw([] { mainmenu(); });
        SCOPED_TRACE("waveform item " + std::to_string(item));
        expectWaveValues();
    }
    for (std::uint8_t item = 0; item <= 3; ++item) {
        menuSwitch[1] = 1;
        menuSwitch[2] = item;
        draw([] { mainmenu2(); });
        SCOPED_TRACE("PWM item " + std::to_string(item));
        expectPwmValues();
    }
}

TEST_F(Screen, LevelsReadInVoltsWithOneDecimal) {
    const struct {
        std::uint8_t v;
        const char* text;
    } cases[] = {{39, "-0.1"}, {40, " 0.0"}, {41, " 0.1"}, {0, "-4.0"}, {80, " 4.0"}, {25, "-1.5"}, {77, " 3.7"}};
    // With the upper level selected, the same text must appear on light blue in one row and on
    // black in the other.
    menuSwitch[2] = 5;
    for (const auto& c : cases) {
        waveData.maxVal = c.v;
        waveData.minVal = c.v;
        draw([] { mainmenu(); });
        EXPECT_TRUE(textIs(board, 126, 136, c.text, WHITE, LIGHTBLUE, 32)) << unsigned{c.v};
        EXPECT_TRUE(textIs(board, 126, 170, c.text, WHITE, BLACK, 32)) << unsigned{c.v};
        EXPECT_TRUE(textIs(board, 200, 136, "V", WHITE, BLACK, 32));
    }
}

TEST_F(Screen, MultiplierLabelRepaintsItsWholeField) {
    const std::uint8_t exponents[] = {0, 1, 2, 3, 4, 5, 6, 7, 255};
    for (std::uint8_t e : exponents) {
        SCOPED_TRACE("exponent " + std::to_string(e));
        // waveform page, 3 cells; drawn over the widest label
        menuSwitch[1] = 0;
        menuSwitch[2] = 3;
        // Draws "10k", which fills all three cells, so that a label failing to cover its field
        // would leave parts of it visible.
        waveData.freqScale = 4;
        draw([] { mainmenu(); });
        waveData.freqScale = e;
        draw([] { mainmenu(); });
        EXPECT_TRUE(textIs(board, 188, 68, e < 5 ? waveLabels[e] : "   ", WHITE, LIGHTBLUE, 16));
        // Moving the selection away must bring the whole field back to black, blank labels
        // included.
        menuSwitch[2] = 4;
        draw([] { mainmenu(); });
        EXPECT_TRUE(textIs(board, 188, 68, e < 5 ? waveLabels[e] : "   ", WHITE, BLACK, 16));
        // PWM page, 4 cells
        menuSwitch[1] = 1;
        menuSwitch[2] = 2;
        // "100k" fills all four cells of the PWM field.
        pwmData.freqScale = 5;
        draw([] { mainmenu2(); });
        pwmData.freqScale = e;
        draw([] { mainmenu2(); });
        EXPECT_TRUE(textIs(board, 188, 34, e < 7 ? pwmLabels[e] : "    ", WHITE, LIGHTBLUE, 16));
    }
}

TEST_F(Screen, KindOrPrecisionOutOfRangeLeavesTheFieldAsItWas) {
    switchWaveFlag = 1;
    waveData.precision = 1;
    draw([] { mainmenu(); });
    // Both are one past the last valid value. Item 1 is selected as well, yet the kind field stays
    // on black: with no text to draw, its highlight is not drawn either.
    switchWaveFlag = 4;
    waveData.precision = 3;
    menuSwitch[2] = 1;
    draw([] { mainmenu(); });
    EXPECT_TRUE(cellsAreChinese(board, 84, 34, kKinds[1], WHITE, BLACK));
    EXPECT_TRUE(cellsAreChinese(board, 94, 102, kPrecisions[1], WHITE, BLACK));
    // The frame alone cannot tell an untouched field from one repainted with the same pixels, so
    // the windows are checked too. The kind field spans x 84 to 179.
    for (const auto& w : bench::windows(board.traffic())) {
        EXPECT_FALSE(w.y0 == 34 && w.x0 >= 84 && w.x0 < 180) << "kind field drawn at x " << w.x0;
        EXPECT_FALSE(w.y0 == 102) << "precision field drawn at x " << w.x0;
    }
}

// A refresh alone draws the value fields and nothing else: per pass 24 cells
// (12 800 pixels) on the waveform page, 14 cells (5 248 pixels) on the PWM page.
TEST_F(Screen, RefreshWithoutLabelsDrawsOnlyTheValueFields) {
    // A 32-pixel glyph has 1024 pixels, a large character 512, a small one 128. The PWM page has 6
    // + 3 large and 1 + 4 small: 4608 + 640 = 5248.
    const struct {
        std::uint8_t page;
        std::size_t windows, pixels;
    } cases[] = {{0, 24, 12800}, {1, 14, 5248}};
    for (const auto& c : cases) {
        menuSwitch[0] = 1;
        menuSwitch[1] = c.page;
        changeflag2 = 0;
        draw([] { menu(); });
        const auto w = bench::windows(board.traffic());
        EXPECT_EQ(w.size(), c.windows) << "page " << unsigned{c.page};
        EXPECT_EQ(bench::pixelCount(board.traffic()), c.pixels) << "page " << unsigned{c.page};
        for (const auto& win : w) {
            // Labels start at x 10 and the titles at y 0, so a window from either would fail one
            // of these bounds.
            EXPECT_GE(win.y0, 34u);
            EXPECT_GE(win.x0, 84u);
        }
    }
}

TEST_F(Screen, NoRequestNoDrawing) {
    changeflag2 = 0;
    menuSwitch[0] = 0;
    draw([] { menu(); });
    EXPECT_TRUE(board.traffic().empty());
}

TEST_F(Screen, HoldingUpOnThePwmPageRedrawsOnlyItsValuesEveryPass) {
    menuSwitch[1] = 1;
    draw([] { menu(); });  // labels and values
    menuSwitch[2] = 3;
    // The held key steps the duty within menu() itself, before the values are drawn, so the final
    // check finds 55 in the frame.
    Key[4].state = 2;  // up held
    for (unsigned pass = 1; pass <= 5; ++pass) {
        draw([] { menu(); });
        EXPECT_EQ(pwmData.duty, 50u + pass);
        EXPECT_EQ(bench::windows(board.traffic()).size(), 14u);
        EXPECT_EQ(bench::pixelCount(board.traffic()), 5248u);
    }
    expectPwmLabels();
    expectPwmValues();
}

TEST_F(Screen, PageKeyPassClearsAndDrawsTheOtherPage) {
    draw([] { menu(); });  // waveform page
    Key[0].state = 1;
    Key[0].handled = 0;
    // One pass does it all: the key is handled, the screen cleared, then labels and values of the
    // new page are drawn.
    draw([] { menu(); });
    const auto w = bench::windows(board.traffic());
    ASSERT_FALSE(w.empty());
    EXPECT_EQ(w[0].pixels.size(), 57600u);  // the clear comes first
    EXPECT_EQ(menuSwitch[1], 1);
    expectPwmLabels();
    expectPwmValues();
    // what only the waveform page had is gone
    EXPECT_TRUE(regionIs(board, 0, 102, 240, 240, BLACK));
    // The gap between the end of the duty label, 10 + 96 = 106, and its value at 126. The waveform
    // page had frequency digits there, and from 174 on its last digits and multiplier.
    EXPECT_TRUE(regionIs(board, 106, 68, 126, 100, BLACK));
    EXPECT_TRUE(regionIs(board, 174, 68, 240, 100, BLACK));
}

TEST_F(Screen, UnknownPageGetsPwmLabelsAndNoValues) {
    // Neither page number in use. The refresh request is still consumed, so the drawing is not
    // tried again in the next pass.
    menuSwitch[1] = 2;
    draw([] { menu(); });
    expectPwmLabels();
    EXPECT_EQ(menuSwitch[0], 0);
    EXPECT_TRUE(regionIs(board, 106, 34, 240, 240, BLACK));
}

}  // namespace
