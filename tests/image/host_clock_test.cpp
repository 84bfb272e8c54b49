// The host run keeps the image's time across the settings: the passes that
// refresh the page while a key is held last as long on both runners, the
// start-up (reset to the DAC streaming) too, with and without faults, and
// taps and holds shorter than the repeat delay end in the same state. The
// points are the grid's corners (bench/host_vs_image.py sweeps it all).
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <algorithm>
#include <fstream>
#include <regex>
#include <sstream>

#include "tests/support/run_process.hpp"

namespace {

using testing_support::file_exists;
using testing_support::run_program;
using testing_support::TempDir;
using testing_support::write_file;

const std::string sim = testing_support::sim_program;
const std::string emu = testing_support::emu_program;
const std::string image = testing_support::chip_image;

struct Settings {
    std::uint8_t kind = 0;
    std::uint16_t freq = 5;
    std::uint8_t scale = 2;
    std::uint8_t precision = 0;
    std::uint16_t pwm = 5;
    std::uint8_t pwm_scale = 2;
};

// The store's bytes for the settings: the marker, the waveform block, the PWM block.
std::string eeprom_for(const Settings& s) {
    std::string b(256, '\xFF');
    b[0] = 3;
    const unsigned char wave[7] = {s.kind, std::uint8_t(s.freq >> 8), std::uint8_t(s.freq), s.scale, s.precision, 80, 0};
    const unsigned char pwm[4] = {std::uint8_t(s.pwm >> 8), std::uint8_t(s.pwm), s.pwm_scale, 50};
    for (int i = 0; i < 7; ++i) b[6 + i] = static_cast<char>(wave[i]);
    for (int i = 0; i < 4; ++i) b[16 + i] = static_cast<char>(pwm[i]);
    return b;
}

std::vector<std::string> runner(bool emulated) {
    return emulated ? std::vector<std::string>{"--image", image} : std::vector<std::string>{};
}

const char* name_of(bool emulated) { return emulated ? "emulated" : "host"; }

// Median length of the passes that refreshed the page, from --profile.
double refresh_median(bool emulated, const Settings& s, const std::string& keys) {
    const TempDir dir;
    write_file(dir / "eeprom.bin", eeprom_for(s));
    write_file(dir / "keys", keys);
    auto args = runner(emulated);
    args.insert(args.end(), {"--eeprom", dir / "eeprom.bin", "--eeprom-readonly", "--keys", dir / "keys", "--profile"});
    const auto r = run_program(emulated ? emu : sim, args);
    EXPECT_EQ(r.status, 0) << r.err;
    std::smatch m;
    if (!std::regex_search(r.err, m, std::regex(R"(menu \(refreshing passes\)\s+(\d+)\s+[\d,]+\s+([\d,]+))"))) {
        ADD_FAILURE() << name_of(emulated) << " run printed no refreshing passes:\n" << r.err;
        return 0;
    }
    std::string median = m[2];
    median.erase(std::remove(median.begin(), median.end(), ','), median.end());
    return std::stod(median);
}

// Nothing selected: the held key refreshes the page on every pass and changes nothing.
const std::string wave_hold = "wait 3000\nhold up 3000\n";
const std::string pwm_hold = "wait 3000\ntap page\nwait 600\nhold up 3000\n";
// On the precision item: the first press steps the stored precision 1 to 2 (60 samples).
const std::string precision_2_hold = "wait 3000\ntap next\ntap next\ntap next\ntap next\nhold up 3000\n";

struct PassCase {
    const char* name;
    Settings settings;
    const std::string* keys;
};
void PrintTo(const PassCase& c, std::ostream* os) { *os << c.name; }

class HostClockPasses : public ::testing::TestWithParam<PassCase> {
protected:
    void SetUp() override {
        REQUIRE_IMAGE();
    }
};

TEST_P(HostClockPasses, LastAsLongAsOnTheImage) {
    const PassCase& c = GetParam();
    const double host = refresh_median(false, c.settings, *c.keys);
    const double target = refresh_median(true, c.settings, *c.keys);
    ASSERT_GT(target, 0);
    EXPECT_NEAR(host / target, 1.0, 0.02) << "host " << host << ", image " << target;
}

INSTANTIATE_TEST_SUITE_P(
    Grid, HostClockPasses,
    ::testing::Values(
        // The slowest output and the fastest (12 kHz at 256 samples: 3.1 M samples/s).
        PassCase{"SineAt1Hz", {.freq = 1, .scale = 0}, &wave_hold},
        PassCase{"RectangleAt12kHzPrecision0", {.kind = 3, .freq = 12, .scale = 3}, &wave_hold},
        // 60 samples, and the period's long pow from 10^3 on.
        PassCase{"TriangleAt12kHzPrecision2", {.kind = 2, .freq = 12, .scale = 3, .precision = 1}, &precision_2_hold},
        PassCase{"SawtoothAt500Hz", {.kind = 1}, &wave_hold},
        // The PWM page at its slowest prescaler, its fastest output and its longest period calculation.
        PassCase{"PwmPageAt0Hz", {.pwm = 0, .pwm_scale = 0}, &pwm_hold},
        PassCase{"PwmPageAt60kHz", {.pwm = 60000, .pwm_scale = 0}, &pwm_hold},
        PassCase{"PwmPageAt0x1M", {.pwm = 0, .pwm_scale = 6}, &pwm_hold}),
    [](const ::testing::TestParamInfo<PassCase>& i) { return std::string(i.param.name); });

// Virtual time (ns) of the first DAC voltage other than 0 V in the run's VCD; 0 when none.
std::uint64_t dac_start_ns(bool emulated, const std::vector<std::string>& faults, unsigned ms) {
    const TempDir dir;
    auto args = runner(emulated);
    args.insert(args.end(), {"--no-eeprom", "--ms", std::to_string(ms), "--vcd", dir / "run.vcd"});
    for (const auto& f : faults) args.insert(args.end(), {"--fault", f});
    const auto r = run_program(emulated ? emu : sim, args);
    EXPECT_EQ(r.status, 0) << r.err;
    std::ifstream in(dir / "run.vcd");
    std::string code;
    std::uint64_t t = 0;
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("$var", 0) == 0 && line.find("PA4_DAC") != std::string::npos) {
            std::istringstream words(line);
            std::string w;
            for (int i = 0; i < 4; ++i) words >> w;
            code = w;
        } else if (!line.empty() && line[0] == '#') {
            t = std::stoull(line.substr(1));
        } else if (!code.empty() && line.size() > code.size() + 1 && line[0] == 'r' &&
                   line.compare(line.size() - code.size() - 1, std::string::npos, " " + code) == 0) {
            if (std::stod(line.substr(1)) != 0.0) return t;
        }
    }
    ADD_FAILURE() << name_of(emulated) << " run: the DAC never streamed within " << ms << " ms";
    return 0;
}

struct StartCase {
    const char* name;
    std::vector<std::string> faults;
    unsigned ms;  // past the start on both runners
};
void PrintTo(const StartCase& c, std::ostream* os) { *os << c.name; }

class HostClockStartUp : public ::testing::TestWithParam<StartCase> {
protected:
    void SetUp() override {
        REQUIRE_IMAGE();
    }
};

TEST_P(HostClockStartUp, TakesAsLongAsOnTheImage) {
    const StartCase& c = GetParam();
    const double host = double(dac_start_ns(false, c.faults, c.ms));
    const double target = double(dac_start_ns(true, c.faults, c.ms));
    ASSERT_GT(target, 0);
    EXPECT_NEAR(host / target, 1.0, 0.01) << "host " << host / 1e6 << " ms, image " << target / 1e6 << " ms";
}

INSTANTIATE_TEST_SUITE_P(
    Faults, HostClockStartUp,
    ::testing::Values(StartCase{"NoFault", {}, 1900},
                      // Every transfer gives up on the out-of-line path.
                      StartCase{"SpiStalledFromReset", {"spi-stall:0"}, 4000},
                      // The 8 MHz clock: no flash wait state.
                      StartCase{"Hsi48Dead", {"hsi48-dead"}, 2400},
                      StartCase{"I2cStuckFromReset", {"i2c-stuck:0"}, 3900},
                      StartCase{"AllThree", {"spi-stall:0", "hsi48-dead", "i2c-stuck:0"}, 7100}),
    [](const ::testing::TestParamInfo<StartCase>& i) { return std::string(i.param.name); });

// Taps and holds shorter than the repeat delay (about 500 ms), at the
// settings where the output rates once set the host's pace apart: the same
// settings, menu, outputs and screen on both runners.
struct ShortCase {
    const char* name;
    Settings settings;
    const char* keys;
};
void PrintTo(const ShortCase& c, std::ostream* os) { *os << c.name; }

class HostClockShortPresses : public ::testing::TestWithParam<ShortCase> {
protected:
    void SetUp() override {
        REQUIRE_IMAGE();
    }
};

nlohmann::json end_state(bool emulated, const ShortCase& c) {
    const TempDir dir;
    write_file(dir / "eeprom.bin", eeprom_for(c.settings));
    write_file(dir / "keys", c.keys);
    auto args = runner(emulated);
    args.insert(args.end(), {"--eeprom", dir / "eeprom.bin", "--keys", dir / "keys", "--state"});
    const auto r = run_program(emulated ? emu : sim, args);
    EXPECT_EQ(r.status, 0) << r.err;
    if (r.status != 0) return {};
    return nlohmann::json::parse(r.out);
}

TEST_P(HostClockShortPresses, EndInTheSameState) {
    const ShortCase& c = GetParam();
    const nlohmann::json host = end_state(false, c), target = end_state(true, c);
    ASSERT_FALSE(host.is_null());
    ASSERT_FALSE(target.is_null());
    for (const char* key : {"settings", "menu", "store", "eeprom", "dac_out", "pwm_out", "panel"})
        EXPECT_EQ(host[key], target[key]) << key << "\nhost: " << host[key].dump().substr(0, 400)
                                          << "\nemu:  " << target[key].dump().substr(0, 400);
}

INSTANTIATE_TEST_SUITE_P(
    Grid, HostClockShortPresses,
    ::testing::Values(
        // Up on the mantissa at the fastest output, held for less than the delay, then taps.
        ShortCase{"MantissaAt3MSamplesPerSecond",
                  {.freq = 12, .scale = 3},
                  "wait 3000\ntap next\ntap next\nhold down 450\nwait 100\ntap down\ntap down\nhold up 300\nwait 500\n"},
        // Kind and precision taps, each table rebuilt at a high rate.
        ShortCase{"KindAndPrecisionAt12kHz",
                  {.freq = 12, .scale = 3, .precision = 1},
                  "wait 3000\ntap next\ntap up\ntap up\ntap next\ntap next\ntap next\nhold up 400\nwait 500\n"},
        // The PWM page at 60 kHz: the mantissa down and the duty up by taps.
        ShortCase{"PwmAt60kHz",
                  {.pwm = 60000, .pwm_scale = 0},
                  "wait 3000\ntap page\nwait 600\ntap next\nhold down 450\ntap down\ntap next\ntap next\ntap up\n"
                  "hold up 300\nwait 500\n"},
        // The slowest output: levels by short holds.
        ShortCase{"LevelsAt0Hz",
                  {.freq = 0, .scale = 0},
                  "wait 3000\ntap next\ntap next\ntap next\ntap next\ntap next\nhold down 480\ntap next\ntap up\n"
                  "hold up 250\nwait 500\n"}),
    [](const ::testing::TestParamInfo<ShortCase>& i) { return std::string(i.param.name); });

}  // namespace
