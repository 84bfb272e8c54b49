// Menu controller (key events into edits within limits) and the two pages.
#include "app/menu.hpp"

#include <cmath>

#include "app/key.hpp"
#include "app/wave.hpp"
#include "display/lcd.hpp"

// Turns debounced key states into edits of the waveform and PWM settings, applies the visible
// page's settings to its output and redraws that page. The main loop calls menu() over and over: a
// pass takes the key events, then paints the static labels if they are pending, then, if a refresh
// was requested, updates the output and after it the values. menuSwitch and changeflag2 carry
// these requests from the key step to the drawing steps. Item numbers link selection, edit
// switches, repeat rule and cell highlight, so renumbering an item means changing all four.
std::uint8_t menuSwitch[3];
// Starts at 1 so that the first menu() pass draws the labels without a page key press.
std::uint8_t changeflag2 = 1;

namespace {

// Subscripts into Key; 3 is left out because the spare key has no action here.
enum KeyIndex : unsigned { keyPage = 0, keyNext = 1, keyDown = 2, keyUp = 4 };

// Stays below 65536 because the PWM frequency argument is 16 bits wide and larger products would
// wrap.
constexpr double pwmLimitHz = 60000.0;

// Texts in GB2312.
const char* const textArbWave = "\xC8\xCE\xD2\xE2\xB2\xA8";  // 任意波
const char* const textWave = "\xB2\xA8";                     // 波
const char* const textShape = "\xB2\xA8\xD0\xCE";            // 波形
const char* const textFreq = "\xC6\xB5\xC2\xCA";             // 频率
const char* const textPrecision = "\xBE\xAB\xB6\xC8";        // 精度
const char* const textMax = "\xD7\xEE\xB4\xF3\xD6\xB5";      // 最大值
const char* const textMin = "\xD7\xEE\xD0\xA1\xD6\xB5";      // 最小值
const char* const textDuty = "\xD5\xBC\xBF\xD5\xB1\xC8";     // 占空比

// Indexed by switchWaveFlag, so the order must match the kinds in Set_Waveform12bit: sine,
// sawtooth, triangle, rectangle.
const char* const textKind[4] = {
    "\xD5\xFD\xCF\xD2\xB2\xA8",  // 正弦波
    "\xBE\xE2\xB3\xDD\xB2\xA8",  // 锯齿波
    "\xC8\xFD\xBD\xC7\xB2\xA8",  // 三角波
    "\xBE\xD8\xD0\xCE\xB2\xA8",  // 矩形波
};
// Indexed by precision: 0 (high) uses 256 samples per period, 1 uses 128 and 2 (low) uses 60.
const char* const textPrecisionValue[3] = {
    "\xB8\xDF",  // 高
    "\xD6\xD0",  // 中
    "\xB5\xCD",  // 低
};

// Multiplier labels by exponent.
const char* const waveScaleLabel[5] = {"1", "10", "100", "1k", "10k"};
const char* const pwmScaleLabel[7] = {"1", "10", "100", "1k", "10k", "100k", "1M"};

const std::uint8_t* bytes(const char* s) { return reinterpret_cast<const std::uint8_t*>(s); }

// Mantissa 5 with exponent 2 gives 500.0.
double requestedHz(std::uint16_t mantissa, std::uint8_t exponent) {
    return static_cast<double>(mantissa) * std::pow(10.0, static_cast<double>(exponent));
}

// Limit of the waveform channel for its precision; false when there is none.
bool waveLimitHz(double& limit) {
    // Shorter tables allow higher frequencies at a similar sample rate: 256 samples at 3000 Hz and
    // 128 at 6000 Hz both need 768000 samples per second, 60 at 12000 Hz need 720000.
    switch (waveData.precision) {
    case 0: limit = 3000.0; return true;
    case 1: limit = 6000.0; return true;
    case 2: limit = 12000.0; return true;
    default: return false;
    }
}

// A press not yet acted on: mark it handled and report it.
bool firstPress(unsigned i) {
    // The key scan clears handled whenever a key changes state, so a press is reported once
    // however many passes it lasts.
    if (Key[i].handled == 0 && Key[i].state == 1) {
        Key[i].handled = 1;
        return true;
    }
    return false;
}

// Ignores handled, so it stays true on each pass until release; that is what makes an edit repeat.
bool held(unsigned i) { return Key[i].state == 2; }

// Only wide-ranging values repeat: frequency and both levels on page 0, frequency and duty on page
// 1. Shape, precision and multipliers move one step per press.
bool itemRepeats(std::uint8_t page, std::uint8_t item) {
    if (page == 0) return item == 2 || item == 5 || item == 6;
    if (page == 1) return item == 1 || item == 3;
    return false;
}

void waveDown(std::uint8_t item) {
    switch (item) {
    case 1:
        if (switchWaveFlag > 0) --switchWaveFlag;
        break;
    case 2:
        if (waveData.freq > 0) --waveData.freq;
        break;
    case 3:
        if (waveData.freqScale > 0) --waveData.freqScale;
        break;
    case 4:
        if (waveData.precision > 0) {
            --waveData.precision;
            // codeNum must follow the precision before Wave_Updata runs, or the table would be
            // rebuilt with the old length.
            Wave_codeNum_Updata();
        }
        break;
    case 5:
        // The maximum may meet the minimum but not pass below it: with a minimum of 40, 41 drops
        // to 40 and stays there.
        if (waveData.maxVal > 0 && waveData.minVal < waveData.maxVal) --waveData.maxVal;
        break;
    case 6:
        if (waveData.minVal > 0) --waveData.minVal;
        break;
    default:
        break;
    }
}

void waveUp(std::uint8_t item) {
    double limit = 0;
    switch (item) {
    case 1:
        if (switchWaveFlag <= 2) ++switchWaveFlag;
        break;
    case 2:
        // Tests the value before the step, so the limit itself can be reached: at precision 0 and
        // exponent 2, 29 (2900 Hz) steps to 30 (3000 Hz) and stops.
        if (waveLimitHz(limit) && requestedHz(waveData.freq, waveData.freqScale) < limit) ++waveData.freq;
        break;
    case 3:
        // step first, undo when the new frequency reaches the limit
        if (waveLimitHz(limit)) {
            ++waveData.freqScale;
            // Equality is undone too: 2 x 100 may become 2 x 1000, but 3 x 100 falls back because
            // 3000 is the limit at precision 0.
            if (requestedHz(waveData.freq, waveData.freqScale) >= limit) --waveData.freqScale;
        }
        break;
    case 4:
        if (waveData.precision != 2) {
            ++waveData.precision;
            Wave_codeNum_Updata();
        }
        break;
    case 5:
        if (waveData.maxVal <= 79) ++waveData.maxVal;
        break;
    case 6:
        if (waveData.minVal <= 79 && waveData.maxVal > waveData.minVal) ++waveData.minVal;
        break;
    default:
        break;
    }
}

void pwmDown(std::uint8_t item) {
    switch (item) {
    case 1:
        if (pwmData.freq > 0) --pwmData.freq;
        break;
    case 2:
        if (pwmData.freqScale > 0) --pwmData.freqScale;
        break;
    case 3:
        if (pwmData.duty > 0) --pwmData.duty;
        break;
    default:
        break;
    }
}

void pwmUp(std::uint8_t item) {
    switch (item) {
    case 1:
        if (requestedHz(pwmData.freq, pwmData.freqScale) < pwmLimitHz) ++pwmData.freq;
        break;
    case 2:
        // Same trial step as for the waveform multiplier: 5 x 1000 may become 5 x 10000, while 6 x
        // 1000 falls back at 60000.
        ++pwmData.freqScale;
        if (requestedHz(pwmData.freq, pwmData.freqScale) >= pwmLimitHz) --pwmData.freqScale;
        break;
    case 3:
        // Tops out at 100; MX_TIM2_Pwm_Change ignores a larger duty.
        if (pwmData.duty <= 99) ++pwmData.duty;
        break;
    default:
        break;
    }
}

// The down or up action of the selected item; on a held pass only for the
// items that repeat.
void editSelected(bool up, bool heldPass) {
    const std::uint8_t page = menuSwitch[1];
    const std::uint8_t item = menuSwitch[2];
    // Item 0, nothing selected, passes here on a first press but matches no case in the edit
    // switches, so nothing changes.
    if (heldPass && !itemRepeats(page, item)) return;
    if (page == 0) {
        up ? waveUp(item) : waveDown(item);
    } else if (page == 1) {
        up ? pwmUp(item) : pwmDown(item);
    }
}

// Items count from 1, so a selection of 0 highlights no cell.
std::uint16_t cellBg(std::uint8_t item) { return menuSwitch[2] == item ? LIGHTBLUE : BLACK; }

void showText(std::uint16_t x, std::uint16_t y, const char* s, std::uint16_t bg, std::uint8_t size) {
    LCD_ShowString(x, y, bytes(s), WHITE, bg, size, 0);
}

void showChinese(std::uint16_t x, std::uint16_t y, const char* s, std::uint16_t bg) {
    LCD_ShowChinese(x, y, bytes(s), WHITE, bg, 32, 0);
}

// The multiplier label, left-aligned in a field of blanks so that the whole
// field is repainted.
void showScaleLabel(std::uint16_t x, std::uint16_t y, std::uint8_t exponent, const char* const* labels,
                    unsigned count, unsigned width, std::uint16_t bg) {
    // Holds four characters and the terminator, so width must not exceed 4.
    char field[5];
    for (unsigned i = 0; i < width; ++i) field[i] = ' ';
    field[width] = '\0';
    // An exponent beyond the labels leaves the field blank instead of reading past the array.
    if (exponent < count) {
        for (unsigned i = 0; labels[exponent][i] != '\0' && i < width; ++i) field[i] = labels[exponent][i];
    }
    showText(x, y, field, bg, 16);
}

// A level 0..80 as volts (v - 40) / 10 with one decimal, e.g. "-0.1 V".
void showLevel(std::uint16_t y, std::uint8_t v, std::uint16_t bg) {
    // The sign is split off first so the unsigned digits stay valid: 39 gives 1, shown as "-0.1";
    // 80 gives 40, shown as " 4.0". The synthesis maps the same 0..80 to 0..3.3 V, so the figure
    // shown is not the voltage it computes.
    const unsigned a = v < 40 ? 40u - v : v - 40u;
    showText(126, y, v < 40 ? "-" : " ", bg, 32);
    LCD_ShowIntNum(142, y, static_cast<std::uint16_t>(a / 10), 1, WHITE, bg, 32);
    showText(158, y, ".", bg, 32);
    LCD_ShowIntNum(174, y, static_cast<std::uint16_t>(a % 10), 1, WHITE, bg, 32);
    showText(200, y, "V", BLACK, 32);
}

// Paints over what is there without clearing; the page key blanks the screen beforehand.
void drawLabels(std::uint8_t page) {
    const bool wave = page == 0;
    showChinese(12, 0, textArbWave, wave ? BLUE : BLACK);
    showText(140, 0, "PWM", wave ? BLACK : BLUE, 32);
    showChinese(188, 0, textWave, wave ? BLACK : BLUE);
    LCD_DrawLine(0, 33, 240, 33, WHITE);
    if (wave) {
        showChinese(10, 34, textShape, BLACK);
        showChinese(10, 68, textFreq, BLACK);
        showChinese(10, 102, textPrecision, BLACK);
        showChinese(10, 136, textMax, BLACK);
        showChinese(10, 170, textMin, BLACK);
    } else {
        showChinese(10, 34, textFreq, BLACK);
        showChinese(10, 68, textDuty, BLACK);
    }
}

}  // namespace

// The page key comes first, so other keys taken in the same pass act on the new page with its
// selection already reset.
void menuKey(void) {
    if (firstPress(keyPage)) {
        LCD_Fill(0, 0, 240, 240, BLACK);
        menuSwitch[1] = menuSwitch[1] == 1 ? 0 : 1;
        changeflag2 = 1;
        menuSwitch[2] = 0;
        menuSwitch[0] = 1;
    }
    if (firstPress(keyNext)) {
        if (menuSwitch[1] == 0) {
            menuSwitch[0] = 1;
            // Wraps from 6 to 1, not to 0; only a page change deselects.
            menuSwitch[2] = menuSwitch[2] == 6 ? 1 : static_cast<std::uint8_t>(menuSwitch[2] + 1);
        } else if (menuSwitch[1] == 1) {
            menuSwitch[0] = 1;
            menuSwitch[2] = menuSwitch[2] == 3 ? 1 : static_cast<std::uint8_t>(menuSwitch[2] + 1);
        }
    }
    if (firstPress(keyDown)) {
        menuSwitch[0] = 1;
        editSelected(false, false);
    }
    // One step per menu() pass, so the repeat speed depends on how long the output update and
    // redraw take.
    if (held(keyDown)) {
        menuSwitch[0] = 1;
        editSelected(false, true);
    }
    if (firstPress(keyUp)) {
        menuSwitch[0] = 1;
        editSelected(true, false);
    }
    if (held(keyUp)) {
        menuSwitch[0] = 1;
        editSelected(true, true);
    }
}

void menu(void) {
    menuKey();
    if (changeflag2 == 1) {
        changeflag2 = 0;
        drawLabels(menuSwitch[1]);
    }
    if (menuSwitch[0] == 1) {
        // Cleared before the work, so one request gives one update.
        menuSwitch[0] = 0;
        if (menuSwitch[1] == 0) {
            // Stops the DAC stream, rebuilds the table from the edited settings and restarts it,
            // before the values are drawn.
            Wave_Updata();
            mainmenu();
        } else if (menuSwitch[1] == 1) {
            pwm_Updata();
            mainmenu2();
        }
    }
}

void mainmenu(void) {
    // The bound protects the four-entry name table; a larger value would leave the old text
    // standing.
    if (switchWaveFlag <= 3) showChinese(84, 34, textKind[switchWaveFlag], cellBg(1));
    LCD_ShowIntNum(84, 68, waveData.freq, 6, WHITE, cellBg(2), 32);
    showText(180, 68, "X", BLACK, 16);
    showScaleLabel(188, 68, waveData.freqScale, waveScaleLabel, 5, 3, cellBg(3));
    if (waveData.precision <= 2) showChinese(94, 102, textPrecisionValue[waveData.precision], cellBg(4));
    showLevel(136, waveData.maxVal, cellBg(5));
    showLevel(170, waveData.minVal, cellBg(6));
}

void mainmenu2(void) {
    LCD_ShowIntNum(84, 34, pwmData.freq, 6, WHITE, cellBg(1), 32);
    showText(180, 34, "X", BLACK, 16);
    showScaleLabel(188, 34, pwmData.freqScale, pwmScaleLabel, 7, 4, cellBg(2));
    LCD_ShowIntNum(126, 68, pwmData.duty, 3, WHITE, cellBg(3), 32);
}
