// The start-up phases as the board sees them on the host run: a blank wait
// with the panel in reset, the panel initialised, a white screen during which
// the store and both outputs start, then a black screen and the first page.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>

#include "tests/support/run_process.hpp"

namespace {

using nlohmann::json;
using testing_support::run_program;
using testing_support::TempDir;

const std::string sim = testing_support::sim_program;

// SHA-256 of the panel memory filled with one colour (240 x 240 RGB565).
const std::string allWhite = "232b3c7c123b8981abf423a8b3b87bf44264694b88002b5402f18d29601dba47";
const std::string allBlack = "d8b443032200e143b1c49820b6d78c32d519553a3f63a38f48e8bc31da084f0a";

// The state at `ms` after reset, from a blank EEPROM.
json stateAt(unsigned ms) {
    const TempDir dir;
    const auto r = run_program(sim, {"--eeprom", dir / "eeprom.bin", "--ms", std::to_string(ms), "--state"});
    EXPECT_EQ(r.status, 0) << r.err;
    json s = json::parse(r.out, nullptr, false);
    EXPECT_FALSE(s.is_discarded()) << r.out;
    return s;
}

std::string frame(const json& s) { return s["panel"]["frame_sha256"].get<std::string>(); }
bool blankEeprom(const json& s) { return s["eeprom"].get<std::string>() == std::string(512, 'f'); }

TEST(StartUp, BlankWaitThenPanelThenWhiteWithStoreAndOutputsThenBlackPage) {
    // Within the first second: the panel is still held in reset, nothing runs.
    const json wait = stateAt(900);
    EXPECT_FALSE(wait["panel"]["on"].get<bool>());
    EXPECT_EQ(frame(wait), allBlack) << "nothing drawn yet";
    EXPECT_FALSE(wait["dac_out"]["streaming"].get<bool>());
    EXPECT_FALSE(wait["pwm_out"]["running"].get<bool>());
    EXPECT_TRUE(blankEeprom(wait));

    // Panel initialised, the half-second wait before the white fill.
    const json ready = stateAt(1300);
    EXPECT_TRUE(ready["panel"]["on"].get<bool>());
    EXPECT_TRUE(ready["panel"]["inverted"].get<bool>());
    EXPECT_EQ(frame(ready), allBlack);
    EXPECT_TRUE(blankEeprom(ready));
    EXPECT_FALSE(ready["dac_out"]["streaming"].get<bool>());

    // White screen: the blank EEPROM has received the defaults and both outputs run.
    const json white = stateAt(2200);
    EXPECT_EQ(frame(white), allWhite);
    EXPECT_EQ(white["eeprom"].get<std::string>().substr(0, 2), "03");
    EXPECT_TRUE(white["dac_out"]["streaming"].get<bool>());
    EXPECT_EQ(white["dac_out"]["tim3_arr"], 374);
    EXPECT_TRUE(white["pwm_out"]["running"].get<bool>());
    EXPECT_EQ(white["pwm_out"]["psc"], 959);

    // Then black and the waveform page drawn by the first pass of the loop.
    const json page = stateAt(3000);
    EXPECT_NE(frame(page), allWhite);
    EXPECT_NE(frame(page), allBlack);
    EXPECT_TRUE(page["dac_out"]["streaming"].get<bool>());
    EXPECT_TRUE(page["panel"]["rule_breaks"].empty()) << page["panel"]["rule_breaks"].dump();
}

}  // namespace
