// The command-line tests of --vcd and --vcd-from for one runner: a test file
// including this defines vcd_runner() and instantiates VcdRefused with
// vcd_refusals(), and VcdFile with one value.
#pragma once
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tests/support/run_process.hpp"
#include "tests/support/vcd_tools.hpp"

namespace vcd_cli {

using testing_support::ProcessResult;
using testing_support::read_file;
using testing_support::run_program;
using testing_support::TempDir;

std::string vcd_runner();  // the path of the runner under test

inline bool exists(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

struct Refusal {
    const char* name;
    std::vector<std::string> args;  // "VCD" stands for a file in a fresh directory
    const char* message;
};

class VcdRefused : public ::testing::TestWithParam<Refusal> {};

TEST_P(VcdRefused, WithOneLineAndStatusTwoBeforeRunning) {
    const Refusal& c = GetParam();
    const std::string runner = vcd_runner();
    const TempDir dir;
    const std::string vcd = dir / "out.vcd", screen = dir / "screen.png";
    std::vector<std::string> args = {"--screen", screen};
    for (const std::string& a : c.args) args.push_back(a == "VCD" ? vcd : a);
    const ProcessResult r = run_program(runner, args);
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_FALSE(exists(screen)) << "nothing may run after a refusal";
    EXPECT_FALSE(exists(vcd)) << "no dump is begun after a refusal";
}

inline auto vcd_refusals() {
    return ::testing::Values(
            Refusal{"MissingFile", {"--vcd"}, "--vcd needs a VCD file name"},
            Refusal{"FromWithoutDump", {"--vcd-from", "100"}, "--vcd-from needs --vcd FILE"},
            Refusal{"FromNotANumber", {"--vcd", "VCD", "--vcd-from", "2s"}, "--vcd-from: '2s'"},
            Refusal{"FromNegative", {"--vcd", "VCD", "--vcd-from", "-5"}, "--vcd-from: '-5'"},
            Refusal{"FromMissing", {"--vcd", "VCD", "--vcd-from"}, "--vcd-from needs"},
            Refusal{"FromAtTheEnd", {"--vcd", "VCD", "--vcd-from", "3000", "--ms", "3000"},
                    "--vcd-from: 3000 ms is not before the end of the run (3000 ms)"},
            Refusal{"FromPastScript", {"--vcd", "VCD", "--vcd-from", "99999"}, "not before the end of the run"},
            Refusal{"UnwritableFile", {"--vcd", "/nonexistent-dir/out.vcd"},
                    "--vcd: cannot write '/nonexistent-dir/out.vcd'"},
            Refusal{"EmptyFileName", {"--vcd", ""}, "--vcd: empty file name"},
            Refusal{"FileIsAFolder", {"--vcd", "/tmp"}, "--vcd: cannot write '/tmp'"});
}
inline std::string refusal_name(const ::testing::TestParamInfo<Refusal>& i) { return i.param.name; }

// The last 10 ms of a start-up: vcd2fst converts it without a word, and what
// fst2vcd reads back is every change we wrote; the dump spans the window; PWM
// and DAC keep their programmed periods (500 Hz, 256 samples a period).
// Instantiated once per test file, under the runner's name.
class VcdFile : public ::testing::TestWithParam<int> {};

TEST_P(VcdFile, ConvertsSilentlyWithTrueTimes) {
    const TempDir dir;
    const std::string vcd = dir / "w.vcd", fst = dir / "w.fst";
    const ProcessResult r = run_program(vcd_runner(), {"--vcd", vcd, "--vcd-from", "2980", "--ms", "3000"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(r.out.empty());

    const ProcessResult conv = run_program("vcd2fst", {vcd, fst});
    EXPECT_EQ(conv.status, 0);
    EXPECT_EQ(conv.out + conv.err, "");
    const ProcessResult back = run_program("fst2vcd", {fst});
    ASSERT_EQ(back.status, 0) << back.err;

    using vcd_tools::Dump;
    const Dump ours = vcd_tools::read_dump(read_file(vcd));
    const Dump theirs = vcd_tools::read_dump(back.out);
    EXPECT_EQ(ours.names.size(), size_t(runner::VcdWriter::signal_count));
    EXPECT_EQ(ours.initial.size(), size_t(runner::VcdWriter::signal_count));
    const auto written = vcd_tools::timeline(ours), read_back = vcd_tools::timeline(theirs);
    EXPECT_GT(written.size(), 1000u);
    EXPECT_TRUE(written == read_back) << written.size() << " changes written, " << read_back.size() << " read back";

    EXPECT_LE(ours.first, 2'980'000'000u);
    EXPECT_GE(ours.first, 2'979'900'000u) << "begins at --vcd-from, or at most one bus phase earlier";
    EXPECT_GE(ours.last, 3'000'000'000u);
    EXPECT_LT(ours.last, 3'000'100'000u);

    const auto pwm = vcd_tools::rising_edges(ours, runner::VcdWriter::name(runner::VcdWriter::pwm));
    EXPECT_GE(pwm.size(), 9u);
    EXPECT_EQ(vcd_tools::usual_interval(pwm), 2'000'000u);  // 500 Hz
    std::vector<std::uint64_t> dac;
    double lo = 10, hi = -10;
    for (const auto& [t, name, v] : ours.changes) {
        if (name != runner::VcdWriter::name(runner::VcdWriter::dac)) continue;
        dac.push_back(t);
        lo = std::min(lo, std::stod(v));
        hi = std::max(hi, std::stod(v));
    }
    const std::uint64_t step = vcd_tools::usual_interval(dac);
    EXPECT_TRUE(step == 7812 || step == 7813) << step << " ns between DAC samples (7812.5)";
    EXPECT_NEAR(lo, 0.0, 0.01);  // the full range of the default sine, in volts
    EXPECT_NEAR(hi, 3.3, 0.01);
}

}  // namespace vcd_cli
