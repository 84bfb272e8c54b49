// Faults on demand on both runners, the emulated image being the reference:
// what the firmware does when the EEPROM refuses or loses a write during
// first use, when the I2C bus sticks or the SPI stalls, when the DAC misses a
// DMA request, when HSI48 never starts and when the keys bounce.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "tests/support/run_process.hpp"

namespace {

using testing_support::read_file;
using testing_support::run_program;
using testing_support::TempDir;
using testing_support::write_file;

const std::string sim = testing_support::sim_program;
const std::string emu = testing_support::emu_program;
const std::string image = testing_support::chip_image;

using testing_support::file_exists;

std::string hex(const std::string& bytes) {
    static const char* digits = "0123456789abcdef";
    std::string h;
    for (unsigned char c : bytes) {
        h += digits[c >> 4];
        h += digits[c & 15];
    }
    return h;
}

// What a completed first use leaves on a blank EEPROM.
std::string default_image() {
    std::string b(256, '\xFF');
    const std::pair<int, int> fields[] = {{0, 3},   {6, 0},   {7, 0},  {8, 5},   {9, 2},  {10, 0},
                                          {11, 80}, {12, 0},  {16, 0}, {17, 5},  {18, 2}, {19, 50}};
    for (auto [a, v] : fields) b[a] = static_cast<char>(v);
    return b;
}

struct Outcome {
    int status = -1;
    std::string err;
    nlohmann::json state;  // null unless the run printed one
    std::string profile;   // the emulated run's --profile table
};

// One run of a runner with the state printed, optionally with faults, a key
// script and an EEPROM file.
Outcome run(bool emulated, const std::vector<std::string>& faults, const std::string& keys, std::uint64_t ms,
        const std::string& eeprom = "") {
    std::vector<std::string> args;
    if (emulated) args = {"--image", image, "--profile"};
    for (const auto& f : faults) args.insert(args.end(), {"--fault", f});
    const TempDir dir;
    if (!keys.empty()) {
        const std::string path = dir / "keys";
        write_file(path, keys);
        args.insert(args.end(), {"--keys", path});
    }
    if (!eeprom.empty()) args.insert(args.end(), {"--eeprom", eeprom});
    args.insert(args.end(), {"--ms", std::to_string(ms), "--state"});
    const auto r = run_program(emulated ? emu : sim, args);
    Outcome out;
    out.status = r.status;
    // The profile comes last on stderr, after the run's own messages.
    const auto table = r.err.find("profile of the emulated run");
    out.err = r.err.substr(0, table);
    out.profile = table == std::string::npos ? "" : r.err.substr(table);
    if (!r.out.empty() && r.out[0] == '{') out.state = nlohmann::json::parse(r.out);
    return out;
}

const char* name_of(bool emulated) { return emulated ? "wavegen-emu" : "wavegen-sim"; }

class BothRunners : public ::testing::Test {
protected:
    void SetUp() override {
        REQUIRE_IMAGE();
    }
};

// ---------------------------------------------------------------- first use

// A NACK at each byte of each of the twelve first-use writes, and a power cut
// inside each of their write cycles; then a start without faults.
struct FirstUseFault {
    unsigned write;  // 1..12
    int byte;        // 0..2, or -1 for the power cut
    std::string option() const {
        // Transfers 1 and 2 are the marker read (address phase, then the read).
        return byte < 0 ? "power-cut:write=" + std::to_string(write)
                        : "i2c-nack:" + std::to_string(2 + write) + ":" + std::to_string(byte);
    }
};

void PrintTo(const FirstUseFault& f, std::ostream* os) { *os << f.option(); }

std::vector<FirstUseFault> first_use_faults() {
    std::vector<FirstUseFault> v;
    for (unsigned w = 1; w <= 12; ++w)
        for (int b = -1; b <= 2; ++b) v.push_back({w, b});
    return v;
}

class FirstUseSweep : public BothRunners, public ::testing::WithParamInterface<FirstUseFault> {};

// First use ends at about 2 s on both runners.
constexpr std::uint64_t first_use_ms = 2300;

// On the image, and on the host runner where the run ends at the power cut.
TEST_P(FirstUseSweep, NextStartHasTheDefaultsAndTheCompleteDefaultImage) {
    const FirstUseFault f = GetParam();
    for (const bool emulated : {false, true}) {
        if (!emulated && f.byte >= 0) continue;
        SCOPED_TRACE(name_of(emulated));
        const TempDir dir;
        const std::string file = dir / "eeprom.bin";
        const Outcome hit = run(emulated, {f.option()}, "", first_use_ms, file);
        ASSERT_EQ(hit.status, 0) << hit.err;
        ASSERT_TRUE(hit.state.is_object());
        const std::string left = read_file(file);
        ASSERT_EQ(left.size(), 256u);
        EXPECT_EQ(hex(left), hit.state["eeprom"].get<std::string>()) << "the file holds what the device holds";
        if (f.byte >= 0) {
            EXPECT_NE(hit.state["store"]["atcworkflag"], 0) << "the refused write turns the store off";
            EXPECT_TRUE(hit.err.empty()) << hit.err;
        } else {
            EXPECT_NE(hit.err.find("power cut at"), std::string::npos) << hit.err;
            EXPECT_NE(hit.err.find("inside EEPROM write cycle " + std::to_string(f.write)), std::string::npos)
                << hit.err;
            EXPECT_LT(hit.state["t_ms"].get<double>(), double(first_use_ms)) << "the run ends at the cut";
        }
        EXPECT_TRUE(left[0] != 3 || left == default_image()) << "a marked image with a wrong field: " << hex(left);

        const Outcome next = run(emulated, {}, "", first_use_ms, file);
        ASSERT_EQ(next.status, 0) << next.err;
        ASSERT_TRUE(next.state.is_object());
        EXPECT_EQ(next.state["store"]["atcworkflag"], 0);
        const nlohmann::json defaults = {{"kind", 0},
                                         {"wave",
                                          {{"freq", 5},
                                           {"freqScale", 2},
                                           {"precision", 0},
                                           {"codeNum", 256},
                                           {"maxVal", 80},
                                           {"minVal", 0}}},
                                         {"pwm", {{"freq", 5}, {"freqScale", 2}, {"duty", 50}}}};
        EXPECT_EQ(next.state["settings"], defaults);
        EXPECT_EQ(hex(read_file(file)), hex(default_image()));
    }
}

INSTANTIATE_TEST_SUITE_P(EveryWrite, FirstUseSweep, ::testing::ValuesIn(first_use_faults()),
                         [](const ::testing::TestParamInfo<FirstUseFault>& i) {
                             return "Write" + std::to_string(i.param.write) +
                                    (i.param.byte < 0 ? std::string("PowerCut")
                                                      : "NackAtByte" + std::to_string(i.param.byte));
                         });

TEST_F(BothRunners, PowerCutAtATimeEndsTheRunThereWithTheFileAsTheDeviceHoldsIt) {
    for (const bool emulated : {false, true}) {
        SCOPED_TRACE(name_of(emulated));
        const TempDir dir;
        const std::string file = dir / "eeprom.bin";
        const Outcome r = run(emulated, {"power-cut:ms=2500"}, "wait 3000\nhold up 200\n", 4000, file);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_NEAR(r.state["t_ms"].get<double>(), 2500.0, 0.1);
        EXPECT_NE(r.err.find("power cut at 2500.0"), std::string::npos) << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        EXPECT_EQ(read_file(file), default_image());
    }
}

// ---------------------------------------------------------------- going on

// Two edits after start-up (which a stuck bus makes 2 s longer).
// The first press after an SPI stall waits out two 500 ms time-outs, so the
// script waits after it.
const char* const edits = "wait 5500\nhold next 200\nwait 1500\nhold next 200\nhold up 200\n";
constexpr std::uint64_t edits_ms = 8000;

struct GoesOn {
    const char* name;
    const char* fault;
    int atcworkflag;  // what the store says at the end
};

class FirmwareGoesOn : public BothRunners, public ::testing::WithParamInterface<GoesOn> {};

TEST_P(FirmwareGoesOn, ReachesItsMainLoopAndKeepsItsOutputsRight) {
    const GoesOn& c = GetParam();
    const Outcome reference = run(false, {}, edits, edits_ms);
    ASSERT_EQ(reference.status, 0) << reference.err;
    ASSERT_EQ(reference.state["settings"]["wave"]["freq"], 6) << "the edits themselves";
    for (const bool emulated : {false, true}) {
        SCOPED_TRACE(name_of(emulated));
        const Outcome r = run(emulated, {c.fault}, edits, edits_ms);
        ASSERT_EQ(r.status, 0) << r.err;
        if (emulated) {
            EXPECT_EQ(r.profile.find("first menu entry    not reached"), std::string::npos) << r.profile;
            EXPECT_NE(r.profile.find("start-up: reset to first menu entry"), std::string::npos) << r.profile;
        }
        for (const char* key : {"settings", "menu", "dac_out", "pwm_out"})
            EXPECT_EQ(r.state[key], reference.state[key]) << key << ": " << r.state[key].dump().substr(0, 300);
        EXPECT_EQ(r.state["store"]["atcworkflag"], c.atcworkflag);
    }
}

INSTANTIATE_TEST_SUITE_P(Faults, FirmwareGoesOn,
                         ::testing::Values(GoesOn{"BusStuckFromReset", "i2c-stuck:0", 2},
                                           GoesOn{"SpiStalledFromReset", "spi-stall:0", 0},
                                           GoesOn{"SpiStallsInTheMainLoop", "spi-stall:4000", 0}),
                         [](const ::testing::TestParamInfo<GoesOn>& i) { return std::string(i.param.name); });

TEST_F(BothRunners, MissedDmaRequestStopsTheStreamUntilTheNextRefresh) {
    for (const bool emulated : {false, true}) {
        SCOPED_TRACE(name_of(emulated));
        const Outcome stopped = run(emulated, {"dac-underrun:3500"}, "", 3700);
        ASSERT_EQ(stopped.status, 0) << stopped.err;
        EXPECT_FALSE(stopped.state["dac_out"]["streaming"]);
        EXPECT_EQ(stopped.state["dac_out"]["underruns"], 1);
        EXPECT_TRUE(stopped.state["pwm_out"]["running"]) << "the PWM is not concerned";

        // Any edit re-applies the channel: the stream runs again.
        const Outcome again = run(emulated, {"dac-underrun:3500"}, "wait 4000\nhold next 200\n", 5000);
        ASSERT_EQ(again.status, 0) << again.err;
        EXPECT_TRUE(again.state["dac_out"]["streaming"]);
        EXPECT_DOUBLE_EQ(again.state["dac_out"]["out_hz"].get<double>(), 500.0);
    }
}

TEST_F(BothRunners, DeadHsi48LeavesTheBoardAt8MHzWithOutputsASixthOfTheSettings) {
    // A pass of the main loop takes six times longer: long presses, on items
    // that do not repeat while held (the precision: 128 samples).
    const char* keys = "wait 8000\nhold next 1500\nhold next 1500\nhold next 1500\nhold next 1500\nhold up 1500\n";
    nlohmann::json states[2];
    for (const bool emulated : {false, true}) {
        SCOPED_TRACE(name_of(emulated));
        const Outcome r = run(emulated, {"hsi48-dead"}, keys, 17000);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.state["settings"]["wave"]["precision"], 1) << "the keys work";
        EXPECT_EQ(r.state["dac_out"]["samples"], 128);
        // Timers set for 48 MHz count 8 MHz: 500 Hz asked, 83.33 Hz out.
        EXPECT_NEAR(r.state["dac_out"]["out_hz"].get<double>(), 500.0 / 6, 0.01);
        EXPECT_NEAR(r.state["pwm_out"]["out_hz"].get<double>(), 500.0 / 6, 0.01);
        states[emulated] = r.state;
    }
    for (const char* key : {"settings", "menu", "dac_out", "pwm_out"}) EXPECT_EQ(states[0][key], states[1][key]) << key;
}

// ---------------------------------------------------------------- keys

// Two presses of next and six of up on the frequency: the mantissa goes from 5 to 11 however
// the contacts chatter, as long as it is over within the debounce.
TEST_F(BothRunners, BouncesUpToFourMillisecondsCountAsOnePress) {
    std::string keys = "wait 3000\nhold next 200\nhold next 200\n";
    for (int i = 0; i < 6; ++i) keys += "hold up 200\nwait 100\n";
    const std::pair<bool, const char*> runs[] = {
        {false, "bounce:4:1"}, {false, "bounce:4:2"}, {false, "bounce:3:3"}, {false, "bounce:1:4"}, {true, "bounce:4:5"}};
    for (const auto& [emulated, fault] : runs) {
        SCOPED_TRACE(std::string(name_of(emulated)) + " " + fault);
        const Outcome r = run(emulated, {fault}, keys, 6500);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.state["menu"]["item"], 2);
        EXPECT_EQ(r.state["settings"]["wave"]["freq"], 11);
    }
}

}  // namespace
