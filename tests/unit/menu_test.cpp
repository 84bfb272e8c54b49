// Menu controller: key events into page changes, selection moves and edits.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "app/key.hpp"
#include "app/menu.hpp"
#include "app/wave.hpp"
#include "display/lcd.hpp"
#include "panel_check.hpp"

namespace {

// Indices into Key, with the same numbers as bench::KeyName. The tests write the key records
// directly instead of moving pins: set a record, run one menuKey pass, then read menuSwitch,
// changeflag2 and the settings back.
enum : unsigned { kPage = 0, kNext = 1, kDown = 2, kSpare = 3, kUp = 4 };

// State 1 is a fresh press. menuKey marks it used by setting handled to 1, so handled has to
// return to 0 here, or a second press of the same key in one test would be ignored.
void press(unsigned i) {
    Key[i].state = 1;
    Key[i].handled = 0;
}
// State 2 is a key kept down. With handled cleared, a hold that does nothing is being ignored for
// its state and not because an earlier press was already used up.
void hold(unsigned i) {
    Key[i].state = 2;
    Key[i].handled = 0;
}

// The editable settings, for comparing before and after.
struct Settings {
    // Plain unsigned although apply() narrows the values, because an 8-bit value sent to a stream
    // prints as a character. The order matters: current() and the case tables fill these fields by
    // position.
    unsigned kind, freq, scale, precision, codeNum, maxVal, minVal;
    unsigned pwmFreq, pwmScale, duty;
    bool operator==(const Settings&) const = default;
};
// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// Settings; otherwise a failed comparison prints raw bytes.
void PrintTo(const Settings& s, std::ostream* os) {
    *os << "{kind " << s.kind << ", freq " << s.freq << ", scale " << s.scale << ", precision " << s.precision
        << ", codeNum " << s.codeNum << ", max " << s.maxVal << ", min " << s.minVal << ", pwm freq " << s.pwmFreq
        << ", pwm scale " << s.pwmScale << ", duty " << s.duty << "}";
}
// Takes all ten settings at once, so comparing the result also catches an edit that disturbs a
// setting other than the selected one.
Settings current() {
    return {switchWaveFlag, waveData.freq, waveData.freqScale, waveData.precision, waveData.codeNum,
            waveData.maxVal, waveData.minVal, pwmData.freq, pwmData.freqScale, pwmData.duty};
}
// Writes past the menu's guards, so a case can start where the keys would not lead, such as 9 x
// 10^4 Hz at precision 0. The casts cut silently: table values must fit 16 bits for the
// frequencies and codeNum, 8 bits for the rest.
void apply(const Settings& s) {
    switchWaveFlag = static_cast<std::uint8_t>(s.kind);
    waveData.freq = static_cast<std::uint16_t>(s.freq);
    waveData.freqScale = static_cast<std::uint8_t>(s.scale);
    waveData.precision = static_cast<std::uint8_t>(s.precision);
    waveData.codeNum = static_cast<std::uint16_t>(s.codeNum);
    waveData.maxVal = static_cast<std::uint8_t>(s.maxVal);
    waveData.minVal = static_cast<std::uint8_t>(s.minVal);
    pwmData.freq = static_cast<std::uint16_t>(s.pwmFreq);
    pwmData.freqScale = static_cast<std::uint8_t>(s.pwmScale);
    pwmData.duty = static_cast<std::uint8_t>(s.duty);
}

// Sine, 5 x 10^2 = 500 Hz, precision 0 with its 256 samples, levels 80 and 0, PWM at 500 Hz and 50
// % duty.
const Settings defaults{0, 5, 2, 0, 256, 80, 0, 5, 2, 50};

class MenuKey : public ::testing::Test {
protected:
    // GoogleTest builds a new fixture, and so a new board, for each test, but keys, menu state and
    // settings are globals that outlive it. They are put back here so that no test depends on
    // which one ran before.
    void SetUp() override {
        bench::reset_keys();
        menuSwitch[0] = 0;
        menuSwitch[1] = 0;
        menuSwitch[2] = 0;
        changeflag2 = 0;
        apply(defaults);
    }
    // Jumps straight to a page and item without key presses, so a test of one key does not rely on
    // the page and next keys working.
    void select(std::uint8_t page, std::uint8_t item) {
        menuSwitch[1] = page;
        menuSwitch[2] = item;
    }
    // Runs one menuKey call on the board. The refresh request is cleared first, so a 1 in
    // menuSwitch[0] afterwards was set by this pass and is not left over.
    void pass() {
        menuSwitch[0] = 0;
        board.run([] { menuKey(); });
    }
    bench::Bench board;
};

// Item 0 means nothing is selected; the first press moves on to item 1 and also asks for a
// refresh.
TEST_F(MenuKey, FirstNextPressAfterPowerUpSelectsItemOne) {
    press(kNext);
    pass();
    EXPECT_EQ(menuSwitch[2], 1);
    EXPECT_EQ(menuSwitch[0], 1);
    EXPECT_EQ(Key[kNext].handled, 1);
}

// Page 0 has six items and page 1 has three. Past the last one the selection returns to 1, not to
// 0, so the next key cannot deselect: 6 becomes 1 on page 0, 3 becomes 1 on page 1.
TEST_F(MenuKey, NextKeyWrapsAtTheLastItemOfEachPage) {
    const struct {
        std::uint8_t page, item, after;
    } cases[] = {{0, 0, 1}, {0, 5, 6}, {0, 6, 1}, {1, 0, 1}, {1, 2, 3}, {1, 3, 1}};
    for (const auto& c : cases) {
        select(c.page, c.item);
        // Arms the key again for this row; the pass of the row before left it handled.
        press(kNext);
        pass();
        EXPECT_EQ(menuSwitch[2], c.after) << "page " << unsigned{c.page} << " item " << unsigned{c.item};
        EXPECT_EQ(menuSwitch[1], c.page);
    }
}

TEST_F(MenuKey, PageKeyClearsTheScreenAndShowsTheOtherPageWithNothingSelected) {
    // Painted white first, so that black pixels later prove a clear and not just an untouched
    // frame. The traffic of this fill is then dropped, leaving the page key's own drawing to be
    // counted.
    board.run([] { LCD_Fill(0, 0, 240, 240, WHITE); });
    board.clearTraffic();
    // A non-zero item, so that the selection falling back to 0 is visible.
    select(0, 4);
    press(kPage);
    pass();
    EXPECT_EQ(menuSwitch[1], 1);
    EXPECT_EQ(menuSwitch[2], 0);
    EXPECT_EQ(menuSwitch[0], 1);
    // The request to draw the labels as well as the values, needed because the clear wiped them.
    EXPECT_EQ(changeflag2, 1);
    const auto w = bench::windows(board.traffic());
    // An assertion that stops the test, since w[0] is read next. One window of 240 x 240 = 57600
    // pixels means one full-screen fill.
    ASSERT_EQ(w.size(), 1u);
    EXPECT_EQ(w[0].pixels.size(), 57600u);
    EXPECT_TRUE(bench::regionIs(board, 0, 0, 240, 240, BLACK));

    // There are two pages, so a second press leads back to the first.
    press(kPage);
    pass();
    EXPECT_EQ(menuSwitch[1], 0);
}

TEST_F(MenuKey, PressIsActedOnOnceAndHoldingPageOrNextDoesNothingMore) {
    select(1, 3);
    press(kUp);
    pass();
    // The second pass sees the same press with handled already 1. Were it acted on again, the duty
    // would be 52 and not 51.
    pass();
    EXPECT_EQ(pwmData.duty, 51u);

    // Both keys are held with handled at 0, and still neither page, selection, refresh request nor
    // wire traffic changes. The up key's used press is still in its record and stays silent too.
    hold(kPage);
    hold(kNext);
    board.clearTraffic();
    pass();
    EXPECT_EQ(menuSwitch[1], 1);
    EXPECT_EQ(menuSwitch[2], 3);
    EXPECT_EQ(menuSwitch[0], 0);
    EXPECT_TRUE(board.traffic().empty());
}

TEST_F(MenuKey, SpareKeyIsNeverLookedAt) {
    // An item that up and down can edit is selected, so a spare key taken for either would move
    // the mantissa from 5. Its handled flag staying 0 shows that the press is not even consumed.
    select(0, 2);
    press(kSpare);
    pass();
    EXPECT_EQ(Key[kSpare].handled, 0);
    EXPECT_EQ(menuSwitch[0], 0);
    EXPECT_EQ(current(), defaults);
}

// The page key clears the selection before up is looked at, so up has no item to edit. Up is still
// marked handled, so the press is spent and cannot take effect on the new page in a later pass.
TEST_F(MenuKey, PageKeyActsBeforeTheEditKeysOfTheSamePass) {
    select(0, 2);
    press(kPage);
    press(kUp);
    pass();
    EXPECT_EQ(menuSwitch[1], 1);
    EXPECT_EQ(current(), defaults);  // the up key found nothing selected
    EXPECT_EQ(Key[kUp].handled, 1);
}

// One press of the down or up key on a selected item.
struct EditCase {
    const char* what;
    std::uint8_t page, item;
    unsigned key;
    // Complete settings on both sides, so a refused step is written as two equal sets and side
    // effects show: precision 1 to 2 also takes codeNum from 128 to 60, while a refused precision
    // step leaves even an odd 99 alone.
    Settings before, after;
};

// Adds the parameter through WithParamInterface because MenuKey already derives from Test;
// TestWithParam would bring in a second Test base.
class MenuEdit : public MenuKey, public ::testing::WithParamInterface<EditCase> {};

// Mantissa and exponent are guarded differently. Mantissa up tests the present frequency: at
// precision 0, 29 x 10^2 is below 3000 Hz and steps to 30, which then stays; a coarse step may
// overshoot, as 1 x 10^4 to 2 x 10^4 at precision 2. Exponent up tests the result, which must stay
// below the limit: 3 x 10^2 is refused as it would reach 3000, 2 x 10^2 is allowed. The PWM page
// does the same around 60000 Hz. Down steps stop at 0 or, for the upper level, at the lower one.
TEST_P(MenuEdit, AppliesTheGuardedStepAndAlwaysRequestsARefresh) {
    const EditCase& c = GetParam();
    apply(c.before);
    select(c.page, c.item);
    press(c.key);
    pass();
    EXPECT_EQ(current(), c.after) << c.what;
    // Expected even where the guard refused the step or nothing was selected: the request follows
    // the key, not a change of value.
    EXPECT_EQ(menuSwitch[0], 1) << c.what;
    EXPECT_EQ(Key[c.key].handled, 1) << c.what;
    EXPECT_EQ(menuSwitch[2], c.item);
}

// Settings are {kind, freq, scale, precision, codeNum, max, min, pwmFreq, pwmScale, duty}.
INSTANTIATE_TEST_SUITE_P(
    Rules, MenuEdit,
    ::testing::Values(
        EditCase{"kind down at sine", 0, 1, kDown, {0, 5, 2, 0, 256, 80, 0, 5, 2, 50}, {0, 5, 2, 0, 256, 80, 0, 5, 2, 50}},
        EditCase{"kind down", 0, 1, kDown, {3, 5, 2, 0, 256, 80, 0, 5, 2, 50}, {2, 5, 2, 0, 256, 80, 0, 5, 2, 50}},
        EditCase{"kind up", 0, 1, kUp, {2, 5, 2, 0, 256, 80, 0, 5, 2, 50}, {3, 5, 2, 0, 256, 80, 0, 5, 2, 50}},
        EditCase{"kind up at rectangle", 0, 1, kUp, {3, 5, 2, 0, 256, 80, 0, 5, 2, 50}, {3, 5, 2, 0, 256, 80, 0, 5, 2, 50}},
        EditCase{"mantissa up to the limit", 0, 2, kUp, {0, 29, 2, 0, 256, 80, 0, 5, 2, 50}, {0, 30, 2, 0, 256, 80, 0, 5, 2, 50}},
        EditCase{"mantissa up at the limit", 0, 2, kUp, {0, 30, 2, 0, 256, 80, 0, 5, 2, 50}, {0, 30, 2, 0, 256, 80, 0, 5, 2, 50}},
        EditCase{"mantissa 2999 at 10^0", 0, 2, kUp, {0, 2999, 0, 0, 256, 80, 0, 5, 2, 50}, {0, 3000, 0, 0, 256, 80, 0, 5, 2, 50}},
        EditCase{"mantissa 3000 at 10^0", 0, 2, kUp, {0, 3000, 0, 0, 256, 80, 0, 5, 2, 50}, {0, 3000, 0, 0, 256, 80, 0, 5, 2, 50}},
        EditCase{"mantissa passes the limit at 10^4", 0, 2, kUp, {0, 1, 4, 2, 60, 80, 0, 5, 2, 50}, {0, 2, 4, 2, 60, 80, 0, 5, 2, 50}},
        EditCase{"mantissa above the limit at 10^4", 0, 2, kUp, {0, 2, 4, 2, 60, 80, 0, 5, 2, 50}, {0, 2, 4, 2, 60, 80, 0, 5, 2, 50}},
        EditCase{"mantissa at 10 kHz after precision lowered to 1", 0, 2, kUp, {0, 10, 3, 1, 128, 80, 0, 5, 2, 50}, {0, 10, 3, 1, 128, 80, 0, 5, 2, 50}},
        EditCase{"mantissa with no limit for precision 3", 0, 2, kUp, {0, 1, 0, 3, 256, 80, 0, 5, 2, 50}, {0, 1, 0, 3, 256, 80, 0, 5, 2, 50}},
        EditCase{"mantissa down", 0, 2, kDown, {0, 1, 2, 0, 256, 80, 0, 5, 2, 50}, {0, 0, 2, 0, 256, 80, 0, 5, 2, 50}},
        EditCase{"mantissa down at 0", 0, 2, kDown, {0, 0, 2, 0, 256, 80, 0, 5, 2, 50}, {0, 0, 2, 0, 256, 80, 0, 5, 2, 50}},
        EditCase{"mantissa down above the limit", 0, 2, kDown, {0, 9, 4, 0, 256, 80, 0, 5, 2, 50}, {0, 8, 4, 0, 256, 80, 0, 5, 2, 50}},
        EditCase{"exponent up that would reach the limit", 0, 3, kUp, {0, 3, 2, 0, 256, 80, 0, 5, 2, 50}, {0, 3, 2, 0, 256, 80, 0, 5, 2, 50}},
        EditCase{"exponent up below the limit", 0, 3, kUp, {0, 2, 2, 0, 256, 80, 0, 5, 2, 50}, {0, 2, 3, 0, 256, 80, 0, 5, 2, 50}},
        EditCase{"exponent up at precision 1", 0, 3, kUp, {0, 5, 2, 1, 128, 80, 0, 5, 2, 50}, {0, 5, 3, 1, 128, 80, 0, 5, 2, 50}},
        EditCase{"exponent up with mantissa 0 wraps", 0, 3, kUp, {0, 0, 255, 0, 256, 80, 0, 5, 2, 50}, {0, 0, 0, 0, 256, 80, 0, 5, 2, 50}},
        EditCase{"exponent up with no limit for precision 3", 0, 3, kUp, {0, 0, 1, 3, 256, 80, 0, 5, 2, 50}, {0, 0, 1, 3, 256, 80, 0, 5, 2, 50}},
        EditCase{"exponent down", 0, 3, kDown, {0, 5, 4, 0, 256, 80, 0, 5, 2, 50}, {0, 5, 3, 0, 256, 80, 0, 5, 2, 50}},
        EditCase{"exponent down at 0", 0, 3, kDown, {0, 5, 0, 0, 256, 80, 0, 5, 2, 50}, {0, 5, 0, 0, 256, 80, 0, 5, 2, 50}},
        EditCase{"precision up", 0, 4, kUp, {0, 5, 2, 1, 128, 80, 0, 5, 2, 50}, {0, 5, 2, 2, 60, 80, 0, 5, 2, 50}},
        EditCase{"precision up at 2", 0, 4, kUp, {0, 5, 2, 2, 60, 80, 0, 5, 2, 50}, {0, 5, 2, 2, 60, 80, 0, 5, 2, 50}},
        EditCase{"precision down keeps 10 kHz", 0, 4, kDown, {0, 10, 3, 2, 60, 80, 0, 5, 2, 50}, {0, 10, 3, 1, 128, 80, 0, 5, 2, 50}},
        EditCase{"precision down at 0", 0, 4, kDown, {0, 5, 2, 0, 99, 80, 0, 5, 2, 50}, {0, 5, 2, 0, 99, 80, 0, 5, 2, 50}},
        EditCase{"upper down onto the lower", 0, 5, kDown, {0, 5, 2, 0, 256, 31, 30, 5, 2, 50}, {0, 5, 2, 0, 256, 30, 30, 5, 2, 50}},
        EditCase{"upper down at the lower", 0, 5, kDown, {0, 5, 2, 0, 256, 30, 30, 5, 2, 50}, {0, 5, 2, 0, 256, 30, 30, 5, 2, 50}},
        EditCase{"upper up at equal levels", 0, 5, kUp, {0, 5, 2, 0, 256, 30, 30, 5, 2, 50}, {0, 5, 2, 0, 256, 31, 30, 5, 2, 50}},
        EditCase{"upper up at 80", 0, 5, kUp, {0, 5, 2, 0, 256, 80, 0, 5, 2, 50}, {0, 5, 2, 0, 256, 80, 0, 5, 2, 50}},
        EditCase{"upper down at 0", 0, 5, kDown, {0, 5, 2, 0, 256, 0, 0, 5, 2, 50}, {0, 5, 2, 0, 256, 0, 0, 5, 2, 50}},
        EditCase{"lower up at equal levels", 0, 6, kUp, {0, 5, 2, 0, 256, 30, 30, 5, 2, 50}, {0, 5, 2, 0, 256, 30, 30, 5, 2, 50}},
        EditCase{"lower down at equal levels", 0, 6, kDown, {0, 5, 2, 0, 256, 30, 30, 5, 2, 50}, {0, 5, 2, 0, 256, 30, 29, 5, 2, 50}},
        EditCase{"lower up to 80", 0, 6, kUp, {0, 5, 2, 0, 256, 80, 79, 5, 2, 50}, {0, 5, 2, 0, 256, 80, 80, 5, 2, 50}},
        EditCase{"lower down at 0", 0, 6, kDown, {0, 5, 2, 0, 256, 80, 0, 5, 2, 50}, {0, 5, 2, 0, 256, 80, 0, 5, 2, 50}},
        EditCase{"nothing selected, up", 0, 0, kUp, {0, 5, 2, 0, 256, 80, 0, 5, 2, 50}, {0, 5, 2, 0, 256, 80, 0, 5, 2, 50}},
        EditCase{"nothing selected on PWM, down", 1, 0, kDown, {0, 5, 2, 0, 256, 80, 0, 5, 2, 50}, {0, 5, 2, 0, 256, 80, 0, 5, 2, 50}},
        EditCase{"PWM mantissa up at 60 kHz", 1, 1, kUp, {0, 5, 2, 0, 256, 80, 0, 6, 4, 50}, {0, 5, 2, 0, 256, 80, 0, 6, 4, 50}},
        EditCase{"PWM mantissa 59999", 1, 1, kUp, {0, 5, 2, 0, 256, 80, 0, 59999, 0, 50}, {0, 5, 2, 0, 256, 80, 0, 60000, 0, 50}},
        EditCase{"PWM mantissa 60000", 1, 1, kUp, {0, 5, 2, 0, 256, 80, 0, 60000, 0, 50}, {0, 5, 2, 0, 256, 80, 0, 60000, 0, 50}},
        EditCase{"PWM mantissa down at 0", 1, 1, kDown, {0, 5, 2, 0, 256, 80, 0, 0, 2, 50}, {0, 5, 2, 0, 256, 80, 0, 0, 2, 50}},
        EditCase{"PWM exponent up at 60 kHz", 1, 2, kUp, {0, 5, 2, 0, 256, 80, 0, 6, 4, 50}, {0, 5, 2, 0, 256, 80, 0, 6, 4, 50}},
        EditCase{"PWM exponent up to 60 kHz", 1, 2, kUp, {0, 5, 2, 0, 256, 80, 0, 6, 3, 50}, {0, 5, 2, 0, 256, 80, 0, 6, 3, 50}},
        EditCase{"PWM exponent up to 50 kHz", 1, 2, kUp, {0, 5, 2, 0, 256, 80, 0, 5, 3, 50}, {0, 5, 2, 0, 256, 80, 0, 5, 4, 50}},
        EditCase{"PWM exponent up with mantissa 0 wraps", 1, 2, kUp, {0, 5, 2, 0, 256, 80, 0, 0, 255, 50}, {0, 5, 2, 0, 256, 80, 0, 0, 0, 50}},
        EditCase{"PWM exponent down at 0", 1, 2, kDown, {0, 5, 2, 0, 256, 80, 0, 5, 0, 50}, {0, 5, 2, 0, 256, 80, 0, 5, 0, 50}},
        EditCase{"duty up to 100", 1, 3, kUp, {0, 5, 2, 0, 256, 80, 0, 5, 2, 99}, {0, 5, 2, 0, 256, 80, 0, 5, 2, 100}},
        EditCase{"duty up at 100", 1, 3, kUp, {0, 5, 2, 0, 256, 80, 0, 5, 2, 100}, {0, 5, 2, 0, 256, 80, 0, 5, 2, 100}},
        EditCase{"duty down at 0", 1, 3, kDown, {0, 5, 2, 0, 256, 80, 0, 5, 2, 0}, {0, 5, 2, 0, 256, 80, 0, 5, 2, 0}},
        EditCase{"duty down", 1, 3, kDown, {0, 5, 2, 0, 256, 80, 0, 5, 2, 1}, {0, 5, 2, 0, 256, 80, 0, 5, 2, 0}}));

TEST_F(MenuKey, HeldUpOnDutyStepsEveryPassAndStopsAt100) {
    select(1, 3);
    press(kUp);
    pass();
    EXPECT_EQ(pwmData.duty, 51u);
    hold(kUp);
    for (int i = 0; i < 60; ++i) {
        // The first held pass gives 52, so 100 is reached at i = 48. The remaining passes check
        // that the duty stays there while refreshes are still requested.
        pass();
        EXPECT_EQ(menuSwitch[0], 1);
        EXPECT_EQ(pwmData.duty, static_cast<unsigned>(std::min(52 + i, 100)));
    }
}

// Held passes repeat the step only for the items that repeat, but every held
// pass requests a refresh.
TEST_F(MenuKey, HeldKeyRepeatsOnlyRepeatingItems) {
    const struct {
        std::uint8_t page, item;
        unsigned key;
        Settings before;
        Settings afterThreePasses;
    } cases[] = {
        {0, 1, kUp, {0, 5, 2, 0, 256, 80, 0, 5, 2, 50}, {0, 5, 2, 0, 256, 80, 0, 5, 2, 50}},
        {0, 2, kUp, {0, 5, 2, 0, 256, 80, 0, 5, 2, 50}, {0, 8, 2, 0, 256, 80, 0, 5, 2, 50}},
        {0, 2, kDown, {0, 5, 2, 0, 256, 80, 0, 5, 2, 50}, {0, 2, 2, 0, 256, 80, 0, 5, 2, 50}},
        {0, 3, kDown, {0, 5, 2, 0, 256, 80, 0, 5, 2, 50}, {0, 5, 2, 0, 256, 80, 0, 5, 2, 50}},
        {0, 4, kUp, {0, 5, 2, 0, 256, 80, 0, 5, 2, 50}, {0, 5, 2, 0, 256, 80, 0, 5, 2, 50}},
        {0, 5, kDown, {0, 5, 2, 0, 256, 80, 0, 5, 2, 50}, {0, 5, 2, 0, 256, 77, 0, 5, 2, 50}},
        {0, 6, kUp, {0, 5, 2, 0, 256, 80, 0, 5, 2, 50}, {0, 5, 2, 0, 256, 80, 3, 5, 2, 50}},
        {1, 1, kDown, {0, 5, 2, 0, 256, 80, 0, 5, 2, 50}, {0, 5, 2, 0, 256, 80, 0, 2, 2, 50}},
        {1, 2, kUp, {0, 5, 2, 0, 256, 80, 0, 1, 2, 50}, {0, 5, 2, 0, 256, 80, 0, 1, 2, 50}},
        {1, 3, kDown, {0, 5, 2, 0, 256, 80, 0, 5, 2, 50}, {0, 5, 2, 0, 256, 80, 0, 5, 2, 47}},
        {0, 0, kUp, {0, 5, 2, 0, 256, 80, 0, 5, 2, 50}, {0, 5, 2, 0, 256, 80, 0, 5, 2, 50}},
    };
    // The mantissas, the levels and the duty repeat; kind, exponents and precision do not. The
    // starting values leave room for a step, so an unchanged result means no repeat and not a
    // limit: PWM 1 x 10^2 could rise to 10^3.
    for (const auto& c : cases) {
        apply(c.before);
        select(c.page, c.item);
        // Held without a press before it, so three passes make exactly three steps where the item
        // repeats, for example 5 to 8.
        hold(c.key);
        for (int i = 0; i < 3; ++i) {
            pass();
            EXPECT_EQ(menuSwitch[0], 1);
        }
        EXPECT_EQ(current(), c.afterThreePasses) << "page " << unsigned{c.page} << " item " << unsigned{c.item};
        // Released before the next row, which may use the other key; with both held, an up and a
        // down step would cancel out.
        Key[c.key].state = 0;
    }
}

TEST_F(MenuKey, HeldKindStepsOnceAtThePressOnly) {
    select(0, 1);
    press(kUp);
    pass();
    hold(kUp);
    // Kinds run up to 3, so a repeating item would have moved past 1 during these passes.
    for (int i = 0; i < 5; ++i) pass();
    EXPECT_EQ(switchWaveFlag, 1);
}

TEST_F(MenuKey, RepeatedExponentPressesWithMantissaZeroClimbThroughAll8BitValues) {
    // With mantissa 0 the frequency is 0 whatever the exponent, so the limit does not stop the
    // climb and the 8-bit exponent wraps: press 255 gives 255, press 256 gives 0.
    waveData.freq = 0;
    waveData.freqScale = 0;
    select(0, 3);
    for (int i = 1; i <= 256; ++i) {
        // A new press each time, because holding does not repeat the exponent.
        press(kUp);
        pass();
        ASSERT_EQ(waveData.freqScale, i % 256);
    }
}

}  // namespace
