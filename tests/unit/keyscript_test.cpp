// Key scripts: the steps turn into press and release times from reset.
#include <gtest/gtest.h>

#include "sim/runner/runner.hpp"

namespace {

using runner::KeyEvent;
using runner::parse_key_script;
using sim::Key;

// Feeds short scripts to parse_key_script and checks the result: timed press and release events
// with the total length, or a refusal with a message. Event times are in simulator ticks and the
// script length is in milliseconds, so this helper converts the expected times.
constexpr sim::Ticks ms(std::uint64_t n) { return n * sim::ticks_per_ms; }

TEST(KeyScript, TapPressesForOneHundredMsThenWaitsOneHundredFifty) {
    std::string error;
    // The time runs on from step to step: the taps press at 3000 and 3250, each held for 100 and
    // followed by a pause of 150, so the hold begins at 3500. It ends at 4200, and the same pause
    // after it gives the length of 4350.
    auto s = parse_key_script("wait 3000\ntap next*2\nhold up 700\n", error);
    ASSERT_TRUE(s) << error;
    const std::vector<std::tuple<sim::Ticks, Key, bool>> expect = {
        {ms(3000), Key::next, true}, {ms(3100), Key::next, false}, {ms(3250), Key::next, true},
        {ms(3350), Key::next, false}, {ms(3500), Key::up, true},   {ms(4200), Key::up, false}};
    // A wrong count stops the test here, before the loop could index past the end of the events.
    ASSERT_EQ(s->events.size(), expect.size());
    for (std::size_t i = 0; i < expect.size(); ++i) {
        EXPECT_EQ(s->events[i].t, std::get<0>(expect[i])) << i;
        EXPECT_EQ(s->events[i].key, std::get<1>(expect[i])) << i;
        EXPECT_EQ(s->events[i].pressed, std::get<2>(expect[i])) << i;
    }
    EXPECT_EQ(s->length_ms, 4350u);
}

TEST(KeyScript, CommentsBlankLinesAndEveryKeyName) {
    std::string error;
    auto s = parse_key_script("# start\n\n  wait 10   # settle\ntap page\ntap down\ntap spare\n", error);
    ASSERT_TRUE(s) << error;
    ASSERT_EQ(s->events.size(), 6u);
    EXPECT_EQ(s->events[0].key, Key::page);
    // A tap yields two events, press then release, so the presses of the three taps sit at indexes
    // 0, 2 and 4.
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
        // rfind with position 0 matches at the start of the text only, so the message must begin
        // as listed but may go on with more detail.
        EXPECT_EQ(error.rfind(message, 0), 0u) << text << " gave: " << error;
    }
}

}  // namespace
