// What the runners say about themselves: --help lists every option the parser
// takes (the table behind both), --version, the hint on a refusal, and
// standard output that carries only the data asked for.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <regex>

#include "sim/runner/help.hpp"
#include "tests/support/run_process.hpp"

using runner::Program;
using testing_support::file_exists;
using testing_support::run_program;
using testing_support::TempDir;
using testing_support::write_file;

namespace {

}  // namespace

namespace runner {
// Lives in namespace runner because GoogleTest finds PrintTo by argument-dependent lookup, which
// looks in the namespace of Program. Failure messages then name the program instead of printing a
// raw value.
void PrintTo(Program p, std::ostream* os) { *os << program_name(p); }
}  // namespace runner

namespace {

// The macro is joined to "/" by literal concatenation, so the build has to define it as a quoted
// string.
std::string path_of(Program p) { return std::string(WAVEGEN_BINARY_DIR "/") + runner::program_name(p); }

class EachProgram : public ::testing::TestWithParam<Program> {
protected:
    // GTEST_SKIP in SetUp keeps the test body from running, so a runner left out of this build
    // shows as skipped, not failed.
    void SetUp() override {
        if (!file_exists(path_of(GetParam()))) GTEST_SKIP() << path_of(GetParam()) << " is not built here";
    }
};

TEST_P(EachProgram, HelpListsEveryOptionItTakes) {
    const Program p = GetParam();
    const auto help = run_program(path_of(p), {"--help"});
    ASSERT_EQ(help.status, 0) << help.err;
    EXPECT_EQ(help.err, "");
    // rfind with position 0 can match at the very start alone, which makes this a starts-with
    // check.
    EXPECT_EQ(help.out.rfind("Usage: ", 0), 0u) << help.out;
    EXPECT_NE(help.out.find("Exit status:"), std::string::npos);
    unsigned listed = 0;
    // Walks the shared option table and checks both directions for this program: the help text
    // shows the option, and the parser accepts it.
    for (const runner::OptionHelp& o : runner::option_table()) {
        if (!runner::has_option(p, o.name)) continue;
        ++listed;
        // An empty arg string marks an option without a value, so arg must not be null. With name
        // "--x" and arg "N" the head is "  --x N"; without a value it is "  --x".
        std::string head = std::string("  ") + o.name + (*o.arg ? std::string(" ") + o.arg : "");
        EXPECT_NE(help.out.find(head), std::string::npos) << head;
        // The parser takes the option (and its value): --help after it still answers.
        std::vector<std::string> args = {o.name};
        if (*o.arg) args.push_back(o.example);
        // --help and --version answer by themselves. The others get --help appended, so that the
        // run ends with status 0 instead of starting a simulation.
        if (std::string(o.name) != "--help" && std::string(o.name) != "--version") args.push_back("--help");
        const auto r = run_program(path_of(p), args);
        EXPECT_EQ(r.status, 0) << o.name << ": " << r.err;
    }
    // Guards against a has_option that rejects nearly everything, which would let the loop pass
    // with next to nothing checked.
    EXPECT_GT(listed, 2u);
}

TEST_P(EachProgram, VersionNamesTheProgramVersionAndCommit) {
    const auto r = run_program(path_of(GetParam()), {"--version"});
    ASSERT_EQ(r.status, 0) << r.err;
    // Matches for example "wavegen-sim 1.2.3 (commit 0123abc-dirty)" and a newline. The hash has
    // at least seven lower-case hex digits, and "unknown" takes no -dirty suffix.
    const std::regex line(std::string(runner::program_name(GetParam())) +
                          R"( [0-9]+\.[0-9]+\.[0-9]+ \(commit ([0-9a-f]{7,}(-dirty)?|unknown)\)\n)");
    EXPECT_TRUE(std::regex_match(r.out, line)) << r.out;
}

TEST_P(EachProgram, RefusalsPointToHelp) {
    for (const std::vector<std::string>& args : {std::vector<std::string>{"--no-such-option"},
                                                 std::vector<std::string>{"stray"}}) {
        const auto r = run_program(path_of(GetParam()), args);
        EXPECT_EQ(r.status, 2) << args[0];
        EXPECT_EQ(r.out, "");
        const std::string hint = " (see --help)\n";
        // Must stop the test here: with a shorter text the unsigned subtraction below would wrap
        // and substr would throw.
        ASSERT_GE(r.err.size(), hint.size()) << r.err;
        EXPECT_EQ(r.err.substr(r.err.size() - hint.size()), hint) << r.err;
        // Together with the hint's own newline at the end, one newline means that the whole
        // refusal is a single line.
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    }
}

// GoogleTest accepts only letters, digits and underscores in these suffixes, so the program names
// with their hyphens cannot serve.
std::string name_of(const ::testing::TestParamInfo<Program>& p) {
    return p.param == Program::sim ? "Sim" : p.param == Program::emu ? "Emu" : "Robust";
}
INSTANTIATE_TEST_SUITE_P(Runners, EachProgram, ::testing::Values(Program::sim, Program::emu, Program::robust), name_of);

// --state is one JSON object on stdout, also with --profile (on stderr).
TEST(OutputHygiene, StateAloneOnStdoutBesideTheProfile) {
    for (const Program p : {Program::sim, Program::emu}) {
        const std::string prog = path_of(p);
        // A runner that is not built is passed over, so the other one is still checked; the
        // emulator also needs its chip image.
        if (!file_exists(prog) || (p == Program::emu && !file_exists(testing_support::chip_image))) continue;
        std::vector<std::string> args = {"--no-eeprom", "--ms", "3000", "--state", "--profile"};
        if (p == Program::emu) args.insert(args.end(), {"--image", testing_support::chip_image});
        const auto r = run_program(prog, args);
        ASSERT_EQ(r.status, 0) << r.err;
        ASSERT_FALSE(r.out.empty());
        // One newline in total: the object is printed on one line with nothing before or after it.
        // The profile text is looked for on stderr below.
        EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1) << r.out;
        EXPECT_TRUE(nlohmann::json::accept(r.out)) << r.out;
        EXPECT_NE(r.err.find("refreshing passes"), std::string::npos) << r.err;
    }
}

// The script waits 3000 ms and its tap ends at 3250 ms. A limit of 3100 ms cuts the tap short and
// must be reported, yet the status stays 0; 3300 ms lets it finish and stderr stays empty.
TEST(OutputHygiene, RunShorterThanItsKeyScriptSaysSo) {
    const std::string sim = path_of(Program::sim);
    const TempDir dir;
    write_file(dir / "keys", "wait 3000\ntap page\n");  // ends at 3250 ms
    const auto cut = run_program(sim, {"--no-eeprom", "--keys", dir / "keys", "--ms", "3100"});
    EXPECT_EQ(cut.status, 0) << cut.err;
    EXPECT_NE(cut.err.find("3250 ms"), std::string::npos) << cut.err;
    const auto whole = run_program(sim, {"--no-eeprom", "--keys", dir / "keys", "--ms", "3300"});
    EXPECT_EQ(whole.status, 0) << whole.err;
    EXPECT_EQ(whole.err, "");
}

TEST(OutputHygiene, ScaleWithoutScreenIsRefused) {
    const auto r = run_program(path_of(Program::sim), {"--no-eeprom", "--scale", "2"});
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("--scale needs --screen"), std::string::npos) << r.err;
}

}  // namespace
