// Key scripts: the steps turn into press and release times from reset.
#include <gtest/gtest.h>

#include "sim/runner/runner.hpp"

namespace {

using runner::KeyEvent;
using runner::parse_key_script;
using sim::Key;

// Scripts count in milliseconds while event and check times are in simulator ticks, so expected
// times go through this conversion. Lengths such as length_ms stay in milliseconds and are
// compared without it.
constexpr sim::Ticks ms(std::uint64_t n) { return n * sim::ticks_per_ms; }

// Traces one running time through three kinds of step. The wait moves it to 3000 ms, and each of
// the two taps adds 100 ms pressed and 150 ms released, so the second press falls at 3250 ms and
// the hold starts at 3500 ms.
TEST(KeyScript, TapPressesForOneHundredMsThenWaitsOneHundredFifty) {
    std::string error;
    auto s = parse_key_script("wait 3000\ntap next*2\nhold up 700\n", error);
    // A fatal check, because the lines below dereference the result; the parser's own message is
    // printed on failure.
    ASSERT_TRUE(s) << error;
    const std::vector<std::tuple<sim::Ticks, Key, bool>> expect = {
        {ms(3000), Key::next, true}, {ms(3100), Key::next, false}, {ms(3250), Key::next, true},
        {ms(3350), Key::next, false}, {ms(3500), Key::up, true},   {ms(4200), Key::up, false}};
    // The sizes must match before the loop indexes both lists by the same i.
    ASSERT_EQ(s->events.size(), expect.size());
    for (std::size_t i = 0; i < expect.size(); ++i) {
        EXPECT_EQ(s->events[i].t, std::get<0>(expect[i])) << i;
        EXPECT_EQ(s->events[i].key, std::get<1>(expect[i])) << i;
        EXPECT_EQ(s->events[i].pressed, std::get<2>(expect[i])) << i;
    }
    // 3000 + 2 * 250 + 700 + 150 = 4350: a hold is followed by the same 150 ms gap as a tap, so
    // the script ends later than its last release at 4200 ms.
    EXPECT_EQ(s->length_ms, 4350u);
}

// The script mixes a full-line comment, an empty line, an indented step and a comment after a
// step. None of these may add an event or disturb the step beside it.
TEST(KeyScript, CommentsBlankLinesAndEveryKeyName) {
    std::string error;
    auto s = parse_key_script("# start\n\n  wait 10   # settle\ntap page\ntap down\ntap spare\n", error);
    ASSERT_TRUE(s) << error;
    // Three taps give a press and a release each, so the presses sit at the even indexes 0, 2 and
    // 4 read below.
    ASSERT_EQ(s->events.size(), 6u);
    EXPECT_EQ(s->events[0].key, Key::page);
    EXPECT_EQ(s->events[2].key, Key::down);
    EXPECT_EQ(s->events[4].key, Key::spare);
    EXPECT_EQ(s->events[0].t, ms(10));
}

TEST(KeyScript, RefusesMalformedStepsNamingTheLine) {
    const std::vector<std::pair<const char*, const char*>> cases = {
        {"wait\n", "line 1: wait takes one number"},
        {"wait -5\n", "line 1: '-5' is not a number"},
        {"wait 10\ntap\n", "line 2: tap takes one key"},
        {"tap up*x\n", "line 1: 'x' is not a repeat count"},
        {"tap left\n", "line 1: unknown key 'left'"},
        {"hold up 10 20\n", "line 1: hold takes a key and a number"},
        {"hold up long\n", "line 1: 'long' is not a number"},
        {"jump\n", "line 1: unknown step 'jump'"},
        {"wait 99999999999\n", "line 1: script runs longer than 24 hours"},
    };
    for (const auto& [text, message] : cases) {
        std::string error;
        EXPECT_FALSE(parse_key_script(text, error)) << text;
        // Searching backwards from position 0 can only match at the very start, so this is a
        // prefix test: the parser may add more text after the expected message.
        EXPECT_EQ(error.rfind(message, 0), 0u) << text << " gave: " << error;
    }
}

}  // namespace

namespace {

using runner::Check;
using runner::CompareOp;
using runner::Expected;

// Valid expectation lines: what each becomes.
TEST(KeyScript, ExpectationLines) {
    // The columns follow the fields of the parsed check. For a boolean or a word, number is
    // expected to stay 0, so those rows pin the kind of value but not its content.
    struct Case {
        const char* line;
        Check::Kind kind;
        const char* path;
        CompareOp op;
        Expected::Kind value;
        double number, tolerance;
        bool pct;
    };
    // In the ~ rows the percent sign ends up in pct and not in the number: 0.5% gives tolerance
    // 0.5 with pct true, while a plain 2 gives pct false. The last number of a wait-until row is
    // its time-out, which this test does not compare.
    const Case cases[] = {
        {"expect settings.wave.freq == 100", Check::Kind::expect, "settings.wave.freq", CompareOp::eq, Expected::Kind::number, 100, 0, false},
        {"expect menu.item != 2", Check::Kind::expect, "menu.item", CompareOp::ne, Expected::Kind::number, 2, 0, false},
        {"expect pwm_out.duty_pct < 50.5", Check::Kind::expect, "pwm_out.duty_pct", CompareOp::lt, Expected::Kind::number, 50.5, 0, false},
        {"expect t_ms <= 1e4", Check::Kind::expect, "t_ms", CompareOp::le, Expected::Kind::number, 1e4, 0, false},
        {"expect settings.wave.minVal > -3", Check::Kind::expect, "settings.wave.minVal", CompareOp::gt, Expected::Kind::number, -3, 0, false},
        {"expect store.atcworkflag >= 0", Check::Kind::expect, "store.atcworkflag", CompareOp::ge, Expected::Kind::number, 0, 0, false},
        {"expect panel.on == true", Check::Kind::expect, "panel.on", CompareOp::eq, Expected::Kind::boolean, 0, 0, false},
        {"expect eeprom != null", Check::Kind::expect, "eeprom", CompareOp::ne, Expected::Kind::word, 0, 0, false},
        {"expect dac_out.out_hz ~ 1000 0.5%", Check::Kind::expect, "dac_out.out_hz", CompareOp::near, Expected::Kind::number, 1000, 0.5, true},
        {"expect dac_out.out_hz ~ 1000 2", Check::Kind::expect, "dac_out.out_hz", CompareOp::near, Expected::Kind::number, 1000, 2, false},
        {"expect pwm_out.out_hz ~ 0 0", Check::Kind::expect, "pwm_out.out_hz", CompareOp::near, Expected::Kind::number, 0, 0, false},
        {"wait-until menu.page == 1 600", Check::Kind::wait_until, "menu.page", CompareOp::eq, Expected::Kind::number, 1, 0, false},
        {"wait-until dac_out.out_hz ~ 500 1% 2000", Check::Kind::wait_until, "dac_out.out_hz", CompareOp::near, Expected::Kind::number, 500, 1, true},
    };
    for (const Case& c : cases) {
        std::string error;
        auto s = parse_key_script(std::string("wait 5\n") + c.line + "\n", error);
        ASSERT_TRUE(s) << c.line << ": " << error;
        ASSERT_EQ(s->checks.size(), 1u) << c.line;
        const Check& k = s->checks[0];
        EXPECT_EQ(k.kind, c.kind) << c.line;
        EXPECT_EQ(k.line, 2u) << c.line;
        EXPECT_EQ(k.t, ms(5)) << c.line;
        EXPECT_EQ(k.condition.path, c.path) << c.line;
        EXPECT_EQ(k.condition.op, c.op) << c.line;
        EXPECT_EQ(k.condition.value.kind, c.value) << c.line;
        // Exact comparison of doubles works here because the numbers in the table, such as 50.5
        // and 0.5, have exact binary values.
        EXPECT_EQ(k.condition.value.number, c.number) << c.line;
        EXPECT_EQ(k.condition.tolerance, c.tolerance) << c.line;
        EXPECT_EQ(k.condition.tolerance_pct, c.pct) << c.line;
    }
}

TEST(KeyScript, PicturesAndSetUp) {
    std::string error;
    // The set-up lines come first, since eeprom and fault are refused once a step has been given.
    auto s = parse_key_script("eeprom none\nfault dac-underrun:4000\n# a comment\nwait 10\nscreenshot a.png\n"
                              "expect-screen refs/a.png\nexpect-screen b.png 8\n",
                              error);
    ASSERT_TRUE(s) << error;
    EXPECT_TRUE(s->setup.no_eeprom);
    EXPECT_EQ(s->setup.eeprom_line, 1u);
    ASSERT_EQ(s->setup.faults.size(), 1u);
    ASSERT_EQ(s->checks.size(), 3u);
    EXPECT_EQ(s->checks[0].kind, Check::Kind::screenshot);
    EXPECT_EQ(s->checks[0].file, "a.png");
    EXPECT_EQ(s->checks[1].kind, Check::Kind::expect_screen);
    // Without a number after the file name, the picture must match with a tolerance of 0.
    EXPECT_EQ(s->checks[1].channel_tolerance, 0u);
    EXPECT_EQ(s->checks[2].channel_tolerance, 8u);
    // Still 10 ms after two earlier picture steps: taking or comparing a picture adds no script
    // time.
    EXPECT_EQ(s->checks[2].t, ms(10));
    auto f = parse_key_script("eeprom stored.bin\n", error);
    ASSERT_TRUE(f) << error;
    // The fallback to an empty string turns a missing file name into a plain mismatch instead of
    // reading an empty optional.
    EXPECT_EQ(f->setup.eeprom_file.value_or(""), "stored.bin");
}

// A wait-until ends a segment: the steps after it run from the moment it held.
TEST(KeyScript, WaitUntilStartsASegment) {
    std::string error;
    auto s = parse_key_script("wait 100\ntap page\nwait-until menu.page == 1 700\ntap next\nexpect menu.item == 1\n", error);
    ASSERT_TRUE(s) << error;
    ASSERT_EQ(s->segment_ms.size(), 2u);
    // 100 ms of waiting plus 250 ms for the tap. The time-out is not part of either segment's
    // length.
    EXPECT_EQ(s->segment_ms[0], 350u);
    EXPECT_EQ(s->segment_ms[1], 250u);
    // The total counts the wait-until at its full 700 ms, giving 1300 ms, the longest the script
    // can take if the condition holds within its time-out.
    EXPECT_EQ(s->length_ms, 350u + 700u + 250u);
    ASSERT_EQ(s->events.size(), 4u);
    // Events 0 and 1 are the press and release of page, so event 2 is the press of next. Its time
    // is 0 because times restart with the segment.
    EXPECT_EQ(s->events[2].segment, 1u);
    EXPECT_EQ(s->events[2].t, 0u);
    // Check 0 is the wait-until itself; check 1 is the expect, due 250 ms into the new segment,
    // once the tap and its gap are over.
    EXPECT_EQ(s->checks[1].segment, 1u);
    EXPECT_EQ(s->checks[1].t, ms(250));
}

TEST(KeyScript, RefusesMalformedExpectationsNamingTheLine) {
    // An empty message marks a script that must be accepted. Among the refused rows, an expect
    // already counts as a first step, so a fault after it comes too late even though no time has
    // passed. The tolerance rows try 256, just above the 0..255 range, and -1, just below it.
    const std::vector<std::pair<const char*, const char*>> cases = {
        {"expect\n", "line 1: expect needs PATH OP VALUE"},
        {"expect menu.item ==\n", "line 1: expect needs PATH OP VALUE"},
        {"expect menu..item == 1\n", "line 1: expect 'menu..item' is not a state path"},
        {"expect .menu == 1\n", "line 1: expect '.menu' is not a state path"},
        {"expect menu/item == 1\n", "line 1: expect 'menu/item' is not a state path"},
        {"expect menu.item = 1\n", "line 1: expect unknown comparison '='"},
        {"expect menu.item =< 1\n", "line 1: expect unknown comparison '=<'"},
        {"expect menu.item < high\n", "line 1: expect < compares numbers: 'high' is not a number"},
        {"expect panel.on >= true\n", "line 1: expect >= compares numbers: 'true' is not a number"},
        {"expect menu.item == 1 2\n", "line 1: expect takes PATH OP VALUE, or PATH ~ VALUE TOL: '2' is one word too many"},
        {"expect dac_out.out_hz ~ 1000\n", "line 1: expect ~ needs a tolerance"},
        {"expect dac_out.out_hz ~ 1000 -1\n", "line 1: expect '-1' is not a tolerance"},
        {"expect dac_out.out_hz ~ 1000 x%\n", "line 1: expect 'x%' is not a tolerance"},
        {"expect dac_out.out_hz ~ 1000 %\n", "line 1: expect '%' is not a tolerance"},
        {"expect dac_out.out_hz ~ fast 1\n", "line 1: expect ~ compares numbers: 'fast' is not a number"},
        {"expect dac_out.out_hz ~ 1000 1% 5\n", "line 1: expect takes PATH OP VALUE, or PATH ~ VALUE TOL: '5' is one word too many"},
        {"expect menu.item == inf\n", ""},  // a word, refused only against the state (a number)
        {"wait-until menu.page == 1\n", "line 1: wait-until takes a condition and a time-out"},
        {"wait-until menu.page == 1 0\n", "line 1: '0' is not a time-out in milliseconds"},
        {"wait-until menu.page == 1 soon\n", "line 1: 'soon' is not a time-out in milliseconds"},
        {"wait-until menu.page == 1 99999999999\n", "line 1: script runs longer than 24 hours"},
        {"screenshot\n", "line 1: screenshot takes one PNG file name"},
        {"screenshot a.png b.png\n", "line 1: screenshot takes one PNG file name"},
        {"expect-screen\n", "line 1: expect-screen takes a PNG file name"},
        {"expect-screen a.png 256\n", "line 1: '256' is not a tolerance per colour channel (0..255)"},
        {"expect-screen a.png -1\n", "line 1: '-1' is not a tolerance per colour channel"},
        {"wait 10\neeprom none\n", "line 2: eeprom sets up the run: it goes before the first step"},
        {"expect menu.item == 0\nfault dac-underrun:5\n", "line 2: fault sets up the run: it goes before the first step"},
        {"eeprom\n", "line 1: eeprom takes none or one file name"},
        {"eeprom none\neeprom a.bin\n", "line 2: eeprom is given twice (line 1)"},
        {"fault bogus\n", "line 1: --fault 'bogus':"},
        {"expects menu.item == 0\n", "line 1: unknown step 'expects' (steps: wait, tap, hold, expect, wait-until"},
    };
    for (const auto& [text, message] : cases) {
        std::string error;
        const bool ok = parse_key_script(text, error).has_value();
        // Accepted rows must leave the loop body here, as the check below expects a refusal.
        if (*message == '\0') {
            EXPECT_TRUE(ok) << text << " gave: " << error;
            continue;
        }
        EXPECT_FALSE(ok) << text;
        EXPECT_EQ(error.rfind(message, 0), 0u) << text << " gave: " << error;
    }
}

}  // namespace
