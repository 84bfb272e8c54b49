// The front panel end to end on the host run: buttons in, settings, outputs
// and the panel's frame out.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <set>
#include <string>

#include "tests/support/run_process.hpp"

namespace {

using nlohmann::json;
using testing_support::run_program;
using testing_support::TempDir;
using testing_support::write_file;

const std::string sim = testing_support::sim_program;

// Runs the script from reset with a blank EEPROM and returns the end state.
json runScript(const std::string& script) {
    // A new folder for each call means eeprom.bin doesn't exist yet, so settings saved by one
    // script can't reach the next and frames from two calls can be compared.
    const TempDir dir;
    write_file(dir / "keys", script);
    const auto r = run_program(sim, {"--keys", dir / "keys", "--eeprom", dir / "eeprom.bin", "--state"});
    EXPECT_EQ(r.status, 0) << r.err;
    // With the last argument false, bad JSON gives a discarded value instead of an exception, and
    // the check below can then print the raw output.
    json state = json::parse(r.out, nullptr, false);
    EXPECT_FALSE(state.is_discarded()) << r.out;
    return state;
}

// Both keys must be in the state: operator[] on a const json doesn't insert a missing one. Equal
// hashes stand for equal pictures.
std::string frame(const json& s) { return s["panel"]["frame_sha256"].get<std::string>(); }

// One script with the end state it must reach. Page 0 is the waveform page and 1 the PWM page;
// item 0 means nothing is selected.
struct Scenario {
    const char* name;
    const char* script;
    unsigned page, item;
    const char* path;  // a settings field: "wave/freq", "pwm/duty", "kind"
    unsigned value;
};

class FrontPanel : public ::testing::TestWithParam<Scenario> {};

TEST_P(FrontPanel, ButtonsEditTheSettingsWithinTheirLimits) {
    const Scenario& c = GetParam();
    const json s = runScript(c.script);
    EXPECT_EQ(s["menu"]["page"], c.page);
    EXPECT_EQ(s["menu"]["item"], c.item);
    // The added slash makes "wave/freq" the JSON pointer /wave/freq, so nested fields and the
    // top-level kind are read the same way.
    EXPECT_EQ(s["settings"][json::json_pointer(std::string("/") + c.path)], c.value);
    EXPECT_TRUE(s["panel"]["rule_breaks"].empty()) << s["panel"]["rule_breaks"].dump();
}

// Holds of 4 and 8 bracket the shortest press that counts. Eight presses of next on the waveform
// page select 1 to 6, then 1 and 2; five on the PWM page select 1, 2, 3, 1, 2. A held key steps
// the kind once but repeats on numbers, so those holds are long enough to run into the limit.
INSTANTIATE_TEST_SUITE_P(
    Scripts, FrontPanel,
    ::testing::Values(
        Scenario{"TooShortPressIsIgnored", "wait 3000\nhold next 4\n", 0, 0, "kind", 0},
        Scenario{"ShortPressIsConfirmed", "wait 3000\nhold next 8\n", 0, 1, "kind", 0},
        Scenario{"KindStepsOncePerPress", "wait 3000\ntap next\ntap up*5\n", 0, 1, "kind", 3},
        Scenario{"HeldKindStepsOnce", "wait 3000\ntap next\nhold up 1500\n", 0, 1, "kind", 1},
        Scenario{"HeldMantissaStopsAtTheLimit", "wait 3000\ntap next*2\nhold up 3000\n", 0, 2, "wave/freq", 30},
        Scenario{"ExponentRefusedAtTheLimit", "wait 3000\ntap next*3\ntap up\n", 0, 3, "wave/freqScale", 2},
        Scenario{"UpperLevelHeldDownStopsAtTheLower", "wait 3000\ntap next*5\nhold down 9000\n", 0, 5, "wave/maxVal", 0},
        Scenario{"PrecisionSetsTheSampleCount", "wait 3000\ntap next*4\ntap up*3\n", 0, 4, "wave/codeNum", 60},
        Scenario{"NextWrapsOnTheWaveformPage", "wait 3000\ntap next*8\n", 0, 2, "kind", 0},
        Scenario{"PageKeyDeselects", "wait 3000\ntap next*2\ntap page\n", 1, 0, "kind", 0},
        Scenario{"NextWrapsOnThePwmPage", "wait 3000\ntap page\ntap next*5\n", 1, 2, "kind", 0},
        Scenario{"HeldDutyStopsAt100", "wait 3000\ntap page\ntap next*3\nhold up 2500\n", 1, 3, "pwm/duty", 100},
        Scenario{"PwmExponentRefusedAt60kHz", "wait 3000\ntap page\ntap next*2\ntap up*4\n", 1, 2, "pwm/freqScale", 4}),
    [](const ::testing::TestParamInfo<Scenario>& p) { return std::string(p.param.name); });

// Three presses of next select the duty, and three of down take it from 50 to 47. The tolerance of
// 0.5 is less than one step, so an output left at 48 would fail.
TEST(FrontPanelOutputs, DutyEditReachesThePwmPin) {
    const json s = runScript("wait 3000\ntap page\ntap next*3\ntap down*3\n");
    EXPECT_EQ(s["settings"]["pwm"]["duty"], 47);
    EXPECT_NEAR(s["pwm_out"]["duty_pct"].get<double>(), 47.0, 0.5);
}

TEST(FrontPanelOutputs, KindEditReachesTheDacAtOnce) {
    const json s = runScript("wait 3000\ntap next\ntap up*3\n");
    EXPECT_EQ(s["settings"]["kind"], 3);
    // rectangle: two levels only
    std::set<unsigned> codes;
    // The set drops repeated codes, so its size is the number of distinct levels in the table.
    for (const auto& v : s["dac_out"]["table"]) codes.insert(v.get<unsigned>());
    EXPECT_EQ(codes.size(), 2u);
}

TEST(FrontPanelScreen, PageKeyTwiceRedrawsTheStartScreenExactly) {
    const json start = runScript("wait 3000\n");
    const json back = runScript("wait 3000\ntap page*2\n");
    EXPECT_EQ(back["menu"]["page"], 0);
    EXPECT_EQ(frame(back), frame(start));
    // The PWM page must hash differently; without this check, a frame that never changed would
    // pass the comparison above.
    const json pwm = runScript("wait 3000\ntap page\n");
    EXPECT_NE(frame(pwm), frame(start));
}

TEST(FrontPanelScreen, SpareKeyChangesNothing) {
    const json start = runScript("wait 3000\n");
    // Short presses and a long hold are both tried. Settings and menu are compared as well, since
    // a change there need not show in the frame.
    const json spare = runScript("wait 3000\ntap spare*3\nhold spare 1000\n");
    EXPECT_EQ(frame(spare), frame(start));
    EXPECT_EQ(spare["settings"], start["settings"]);
    EXPECT_EQ(spare["menu"], start["menu"]);
}

TEST(FrontPanelScreen, SameSelectionAndValuesGiveTheSameFrame) {
    // item 2 reached directly and after a full round of the six items
    const json direct = runScript("wait 3000\ntap next*2\n");
    // The presses select 1, 2, 3, 4, 5, 6, 1, 2, ending on the same item as two presses.
    const json round = runScript("wait 3000\ntap next*8\n");
    EXPECT_EQ(frame(round), frame(direct));
    // a value edited and edited back redraws to the same picture
    const json edited = runScript("wait 3000\ntap next*2\ntap up*3\ntap down*3\n");
    EXPECT_EQ(frame(edited), frame(direct));
    // One step up without the way back must change the picture, which proves that the frame shows
    // the edited value.
    const json other = runScript("wait 3000\ntap next*2\ntap up\n");
    EXPECT_NE(frame(other), frame(direct));
}

}  // namespace
