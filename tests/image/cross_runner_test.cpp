// The same scenario on both runners — the firmware compiled for the host on the
// board model, and the real ARM image emulated on the same model — must end in
// the same settings, outputs, EEPROM bytes and screen.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>
#include <algorithm>
#include <regex>
#include <sstream>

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

enum class Eeprom { blank, stored, corrupt, absent };

struct Scenario {
    const char* name;
    const char* keys;
    Eeprom eeprom;
};

std::string eeprom_image(Eeprom kind) {
    std::string b(256, '\xFF');
    if (kind == Eeprom::stored) {
        // Triangle, 2 x 10^3 Hz, precision 1, +2.0 V .. -1.0 V; PWM 12 x 10^2 Hz at 30 %.
        const unsigned char wave[7] = {2, 0x00, 0x02, 3, 1, 60, 30};
        const unsigned char pwm[4] = {0x00, 0x0C, 2, 30};
        b[0] = 3;
        for (int i = 0; i < 7; ++i) b[6 + i] = static_cast<char>(wave[i]);
        for (int i = 0; i < 4; ++i) b[16 + i] = static_cast<char>(pwm[i]);
    } else if (kind == Eeprom::corrupt) {
        // A valid marker over fields that are out of range or never written.
        b[0] = 3;
        const unsigned char wave[7] = {9, 0x12, 0x34, 77, 5, 200, 90};
        const unsigned char pwm[4] = {0xFF, 0xFF, 9, 150};
        for (int i = 0; i < 7; ++i) b[6 + i] = static_cast<char>(wave[i]);
        for (int i = 0; i < 4; ++i) b[16 + i] = static_cast<char>(pwm[i]);
    }
    return b;
}

struct Outcome {
    nlohmann::json state;
    std::string profile;  // the emulated run's, without the lines that depend on the wall clock
    std::string eeprom;   // the file as written back
};

// fast_forward = false: the emulated run with --no-fast-forward, on Unicorn.
Outcome run(const std::string& program, const Scenario& s, bool emulated, bool fast_forward = true) {
    const TempDir dir;
    std::vector<std::string> args;
    if (emulated) args = {"--image", image};
    if (!fast_forward) args.insert(args.end(), {"--no-fast-forward", "--engine", "unicorn"});
    if (s.keys) {
        write_file(dir / "keys", s.keys);
        args.insert(args.end(), {"--keys", dir / "keys"});
    }
    if (s.eeprom == Eeprom::absent) {
        args.push_back("--no-eeprom");
    } else {
        write_file(dir / "eeprom.bin", eeprom_image(s.eeprom));
        args.insert(args.end(), {"--eeprom", dir / "eeprom.bin"});
    }
    args.push_back("--state");
    if (emulated) args.push_back("--profile");
    const auto r = run_program(program, args);
    EXPECT_EQ(r.status, 0) << program << ": " << r.err;
    if (r.status != 0) return {};
    // The state alone on stdout; the emulated run's profile on stderr.
    Outcome o;
    auto& j = o.state;
    j = nlohmann::json::parse(r.out);
    if (emulated) {
        std::istringstream lines(r.err);
        for (std::string line; std::getline(lines, line);)
            if (line.rfind("emulated speed", 0) != 0 && line.rfind("skipped by the fast-forward", 0) != 0)
                o.profile += line + "\n";
    }
    if (emulated) {
        std::smatch deepest, reserved;
        const bool found = std::regex_search(r.err, deepest, std::regex(R"(deepest stack\s+(\d+) bytes)")) &&
                           std::regex_search(r.err, reserved, std::regex(R"(stack reserved by the link\s+(\d+) bytes)"));
        EXPECT_TRUE(found) << r.err;
        if (found) {
            EXPECT_LT(std::stoi(deepest[1]), std::stoi(reserved[1])) << "the stack outgrew its reserve";
        }
    }
    // The EEPROM file written back must hold what the state reports.
    if (s.eeprom != Eeprom::absent) {
        o.eeprom = read_file(dir / "eeprom.bin");
        EXPECT_EQ(o.eeprom.size(), 256u);
    }
    return o;
}

void PrintTo(const Scenario& s, std::ostream* os) { *os << s.name; }

class BothRunners : public ::testing::TestWithParam<Scenario> {
protected:
    void SetUp() override {
        REQUIRE_IMAGE();
    }
};

TEST_P(BothRunners, EndInTheSameStateAndScreen) {
    const Scenario& s = GetParam();
    nlohmann::json host = run(sim, s, false).state;
    const Outcome emulated = run(emu, s, true);
    nlohmann::json target = emulated.state;
    ASSERT_FALSE(host.is_null());
    ASSERT_FALSE(target.is_null());
    EXPECT_NEAR(host["t_ms"].get<double>(), target["t_ms"].get<double>(), 1.0);
    host.erase("t_ms");
    target.erase("t_ms");
    EXPECT_TRUE(target["panel"]["rule_breaks"].empty()) << target["panel"]["rule_breaks"].dump();
    EXPECT_EQ(host["panel"]["frame_sha256"], target["panel"]["frame_sha256"]);
    for (const char* key : {"settings", "menu", "store", "eeprom", "dac_out", "pwm_out", "panel"}) {
        EXPECT_EQ(host[key], target[key]) << key << "\nhost: " << host[key].dump().substr(0, 600)
                                          << "\nemu:  " << target[key].dump().substr(0, 600);
    }
    // Our engine with the loop fast-forward changes no cycle, no state, no
    // frame, no EEPROM byte of Unicorn's run without it.
    const Outcome plain = run(emu, s, true, false);
    EXPECT_EQ(emulated.profile, plain.profile);
    EXPECT_EQ(emulated.state, plain.state);
    EXPECT_EQ(emulated.eeprom, plain.eeprom);
    EXPECT_NE(emulated.profile.find("start-up: reset to first menu entry"), std::string::npos) << emulated.profile;
}

// A pass of the main loop on the waveform page takes about 28 ms on the chip
// and a page change about 140 ms; the scripts still press for 200 ms ("hold
// KEY 200" is a short press) and wait after a page change, so that they do
// not depend on pass lengths. Held keys run until the value stops at its
// limit, so the number of passes that fit in a hold does not matter.
#define PRESS(key) "hold " key " 200\n"
#define PAGE "tap page\nwait 600\n"
INSTANTIATE_TEST_SUITE_P(
    Scenarios, BothRunners,
    ::testing::Values(
        Scenario{"Defaults", "wait 3500\n", Eeprom::blank},
        Scenario{"PwmPage", "wait 3000\n" PAGE, Eeprom::blank},
        Scenario{"BackToWaveformPage", "wait 3000\n" PAGE PAGE, Eeprom::blank},
        Scenario{"EveryWaveformItem",
                 "wait 3000\n" PRESS("next") PRESS("up") PRESS("up") PRESS("up") PRESS("next") PRESS("up") PRESS("up")
                 PRESS("next") PRESS("down") PRESS("next") PRESS("up") PRESS("up") PRESS("next") PRESS("down")
                 PRESS("down") PRESS("down") PRESS("next") PRESS("up") PRESS("up") PRESS("up") PRESS("up"),
                 Eeprom::blank},
        Scenario{"EveryPwmItem",
                 "wait 3000\n" PAGE PRESS("next") PRESS("down") PRESS("down") PRESS("next") PRESS("up") PRESS("next")
                 PRESS("down") PRESS("down") PRESS("down") PRESS("down") PRESS("down"),
                 Eeprom::blank},
        Scenario{"HeldDutyStopsAtHundred", "wait 3000\n" PAGE PRESS("next") PRESS("next") PRESS("next") "hold up 2500\n",
                 Eeprom::blank},
        Scenario{"HeldUpperLevelStopsAtLower",
                 "wait 3000\n" PRESS("next") PRESS("next") PRESS("next") PRESS("next") PRESS("next")
                 "hold down 12000\n" PRESS("next") "hold up 1500\n",
                 Eeprom::blank},
        Scenario{"HeldMantissaStopsAtLimit", "wait 3000\n" PRESS("next") PRESS("next") "hold up 4500\n", Eeprom::blank},
        Scenario{"StoredSettings", "wait 3000\n" PRESS("next"), Eeprom::stored},
        Scenario{"CorruptStore", "wait 3500\n", Eeprom::corrupt},
        Scenario{"NoEeprom", "wait 3000\n" PAGE PRESS("next") PRESS("up"), Eeprom::absent}),
    [](const ::testing::TestParamInfo<Scenario>& i) { return std::string(i.param.name); });
#undef PRESS
#undef PAGE

}  // namespace

namespace {

// Median length of the passes that refreshed the page, from --profile.
double refresh_pass_median(const std::string& program, const std::string& keys, bool emulated) {
    const testing_support::TempDir dir;
    testing_support::write_file(dir / "keys", keys);
    std::vector<std::string> args = {"--keys", dir / "keys", "--no-eeprom", "--profile"};
    if (emulated) args.insert(args.begin(), {"--image", image});
    const auto r = testing_support::run_program(program, args);
    EXPECT_EQ(r.status, 0) << r.err;
    std::smatch m;
    if (!std::regex_search(r.err, m, std::regex(R"(menu \(refreshing passes\)\s+(\d+)\s+[\d,]+\s+([\d,]+))"))) {
        ADD_FAILURE() << program << " printed no refreshing passes:\n" << r.err;
        return 0;
    }
    std::string median = m[2];
    median.erase(std::remove(median.begin(), median.end(), ','), median.end());
    return std::stod(median);
}

// The host run charges the image's table synthesis and its code around the
// pixels, so a held key repeats at the image's pace there too, within 2 %
// (the kinds differ by their synthesis).
TEST(HostClock, RefreshPassesLastAboutAsLongAsOnTheImage) {
    REQUIRE_IMAGE();
    for (const char* keys : {"wait 3500\nhold next 200\nhold up 1500\n",                       // sawtooth
                             "wait 3500\nhold next 200\nhold next 200\nhold up 1500\n",       // sine, mantissa
                             "wait 3500\ntap page\nwait 600\nhold next 200\nhold up 1500\n"}) {  // PWM page
        const double host = refresh_pass_median(sim, keys, false);
        const double target = refresh_pass_median(emu, keys, true);
        ASSERT_GT(target, 0);
        EXPECT_NEAR(host / target, 1.0, 0.02) << keys;
    }
}

}  // namespace
