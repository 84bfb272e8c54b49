// --vcd and --vcd-from on wavegen-sim: refusals before anything runs, a file
// GTKWave's vcd2fst takes as it is, true times, and a bounded size.
#include "tests/support/vcd_cli.hpp"
#include "tests/support/run_process.hpp"

namespace vcd_cli {

std::string vcd_runner() { return testing_support::sim_program; }

INSTANTIATE_TEST_SUITE_P(Sim, VcdRefused, vcd_refusals(), refusal_name);
INSTANTIATE_TEST_SUITE_P(Sim, VcdFile, ::testing::Values(0));

// A long run dumps only its end: 100 ms of a 20 s run stay small, where the
// whole start-up alone takes tens of megabytes.
TEST(VcdLongRun, DumpFromLateInTheRunStaysSmall) {
    const TempDir dir;
    const std::string vcd = dir / "late.vcd";
    const ProcessResult r = run_program(vcd_runner(), {"--vcd", vcd, "--vcd-from", "19900", "--ms", "20000"});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string text = read_file(vcd);
    EXPECT_LT(text.size(), 1'000'000u);
    const vcd_tools::Dump d = vcd_tools::read_dump(text);
    EXPECT_GE(d.first, 19'899'900'000u);
    EXPECT_GE(d.last, 20'000'000'000u);
    EXPECT_GT(d.changes.size(), 1000u) << "the outputs keep changing";
}

}  // namespace vcd_cli
