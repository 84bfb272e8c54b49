// The host runner's command line: refusals, EEPROM file handling, defaults.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "tests/support/run_process.hpp"

using testing_support::ProcessResult;
using testing_support::read_file;
using testing_support::run_program;
using testing_support::temp_dir;
using testing_support::write_file;

namespace {

const std::string sim = WAVEGEN_BINARY_DIR "/wavegen-sim";

int lines(const std::string& s) {
    int n = 0;
    for (char c : s) n += c == '\n';
    return n;
}

struct Refusal {
    const char* name;
    std::vector<std::string> args;
    const char* script;  // written to a file and passed with --keys when not null
    const char* message;  // part of the one-line message
};

class RunnerRefuses : public ::testing::TestWithParam<Refusal> {};

TEST_P(RunnerRefuses, WithOneLineAndStatusTwoBeforeRunning) {
    const Refusal& c = GetParam();
    const std::string dir = temp_dir();
    const std::string screen = dir + "/screen.png";
    std::vector<std::string> args = {"--screen", screen};
    if (c.script) {
        write_file(dir + "/keys", c.script);
        args.push_back("--keys");
        args.push_back(dir + "/keys");
    }
    args.insert(args.end(), c.args.begin(), c.args.end());
    const ProcessResult r = run_program(sim, args);
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_EQ(lines(r.err), 1) << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_TRUE(r.out.empty());
    EXPECT_TRUE(read_file(screen).empty()) << "nothing may run after a refusal";
}

INSTANTIATE_TEST_SUITE_P(
    BadInput, RunnerRefuses,
    ::testing::Values(
        Refusal{"UnknownOption", {"--frobnicate"}, nullptr, "unknown option '--frobnicate'"},
        Refusal{"MissingValue", {"--ms"}, nullptr, "--ms needs"},
        Refusal{"BadMs", {"--ms", "12x"}, nullptr, "--ms: '12x'"},
        Refusal{"ZeroMs", {"--ms", "0"}, nullptr, "--ms: '0'"},
        Refusal{"BothEepromOptions", {"--eeprom", "/tmp/x.bin", "--no-eeprom"}, nullptr, "exclude each other"},
        Refusal{"ImageOnHostRun", {"--image", "x.elf"}, nullptr, "unknown option '--image'"},
        Refusal{"MissingScript", {"--keys", "/nonexistent/keys"}, nullptr, "cannot read /nonexistent/keys"},
        Refusal{"UnknownKey", {}, "wait 3000\ntap select\n", "line 2: unknown key 'select'"},
        Refusal{"UnknownStep", {}, "press up\n", "line 1: unknown step 'press'"},
        Refusal{"BadWait", {}, "wait soon\n", "line 1: 'soon' is not a number"},
        Refusal{"BadRepeat", {}, "tap up*0\n", "line 1: '0' is not a repeat count"},
        Refusal{"HoldWithoutTime", {}, "hold up\n", "line 1: hold takes a key and a number"}),
    [](const ::testing::TestParamInfo<Refusal>& i) { return std::string(i.param.name); });

TEST(RunnerEeprom, RefusesFileOfWrongSizeAndLeavesItAlone) {
    const std::string dir = temp_dir();
    const std::string path = dir + "/eeprom.bin";
    const std::string short_file(100, '\x03');
    write_file(path, short_file);
    const ProcessResult r = run_program(sim, {"--eeprom", path});
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("has 100 bytes, expected 256"), std::string::npos) << r.err;
    EXPECT_EQ(read_file(path), short_file);
}

TEST(RunnerEeprom, UnreadableFileIsRefused) {
    const std::string dir = temp_dir();
    // A directory cannot be read as an EEPROM image.
    const ProcessResult r = run_program(sim, {"--eeprom", dir});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(lines(r.err), 1) << r.err;
}

TEST(RunnerEeprom, MissingFileStartsBlankAndReceivesTheDefaults) {
    const std::string dir = temp_dir();
    const std::string path = dir + "/eeprom.bin";
    const ProcessResult r = run_program(sim, {"--eeprom", path, "--ms", "3000", "--state"});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string bytes = read_file(path);
    ASSERT_EQ(bytes.size(), 256u);
    const unsigned char expect[20] = {3, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 5, 2, 0, 80, 0, 0xFF, 0xFF, 0xFF, 0, 5, 2, 50};
    for (int i = 0; i < 20; ++i) EXPECT_EQ(static_cast<unsigned char>(bytes[i]), expect[i]) << "address " << i;
    for (int i = 20; i < 256; ++i) EXPECT_EQ(static_cast<unsigned char>(bytes[i]), 0xFF) << "address " << i;
    // No temporary file is left behind.
    const ProcessResult ls = run_program("/bin/ls", {"-A", dir});
    EXPECT_EQ(ls.out, "eeprom.bin\n");
    const auto state = nlohmann::json::parse(r.out);
    EXPECT_EQ(state["eeprom"].get<std::string>().substr(0, 40), "03ffffffffff000005020050" "00ffffff00050232");
}

TEST(RunnerState, DefaultsAtTheOutputsAndOnThePanel) {
    const ProcessResult r = run_program(sim, {"--no-eeprom", "--state"});
    ASSERT_EQ(r.status, 0) << r.err;
    const auto s = nlohmann::json::parse(r.out);
    EXPECT_NEAR(s["t_ms"].get<double>(), 3000.0, 1.0);
    EXPECT_EQ(s["settings"]["wave"]["freq"], 5);
    EXPECT_EQ(s["settings"]["wave"]["codeNum"], 256);
    EXPECT_EQ(s["menu"]["page"], 0);
    EXPECT_EQ(s["menu"]["item"], 0);
    EXPECT_NE(s["store"]["atcworkflag"], 0);
    EXPECT_TRUE(s["eeprom"].is_null());
    EXPECT_EQ(s["dac_out"]["streaming"], true);
    EXPECT_EQ(s["dac_out"]["tim3_arr"], 374);
    EXPECT_EQ(s["dac_out"]["samples"], 256);
    EXPECT_EQ(s["dac_out"]["table"].size(), 256u);
    EXPECT_NEAR(s["dac_out"]["out_hz"].get<double>(), 500.0, 0.01);
    EXPECT_EQ(s["pwm_out"]["psc"], 959);
    EXPECT_EQ(s["pwm_out"]["arr"], 99);
    EXPECT_EQ(s["pwm_out"]["ccr"], 50);
    EXPECT_NEAR(s["pwm_out"]["out_hz"].get<double>(), 500.0, 0.01);
    EXPECT_NEAR(s["pwm_out"]["duty_pct"].get<double>(), 50.0, 0.01);
    EXPECT_EQ(s["panel"]["on"], true);
    EXPECT_EQ(s["panel"]["inverted"], true);
    EXPECT_TRUE(s["panel"]["rule_breaks"].empty()) << s["panel"]["rule_breaks"].dump();
    EXPECT_EQ(s["panel"]["frame_sha256"].get<std::string>().size(), 64u);
}

TEST(RunnerOutputs, WritesScreenScopeAndTrace) {
    const std::string dir = temp_dir();
    const ProcessResult r = run_program(sim, {"--no-eeprom", "--screen", dir + "/s.png", "--scale", "2", "--scope",
                                              dir + "/scope.png", "--trace", dir + "/t.csv"});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string png = read_file(dir + "/s.png");
    ASSERT_GT(png.size(), 24u);
    EXPECT_EQ(png.substr(1, 3), "PNG");
    // PNG header: width and height (big-endian) at bytes 16..23.
    auto be32 = [&](std::size_t o) {
        return (static_cast<unsigned char>(png[o]) << 24) | (static_cast<unsigned char>(png[o + 1]) << 16) |
               (static_cast<unsigned char>(png[o + 2]) << 8) | static_cast<unsigned char>(png[o + 3]);
    };
    EXPECT_EQ(be32(16), 480u);
    EXPECT_EQ(be32(20), 480u);
    EXPECT_EQ(read_file(dir + "/scope.png").substr(1, 3), "PNG");
    const std::string csv = read_file(dir + "/t.csv");
    EXPECT_EQ(csv.rfind("t_s,signal,code,volts\n", 0), 0u);
    EXPECT_NE(csv.find(",dac,"), std::string::npos);
    EXPECT_NE(csv.find(",pwm,1,3.3"), std::string::npos);
    EXPECT_NE(csv.find(",pwm,0,0.0"), std::string::npos);
}

}  // namespace
