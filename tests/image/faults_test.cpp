// Faults the chip would take as a HardFault end the emulated run with exit
// status 3 and a one-line report naming the instruction's function.
#include <gtest/gtest.h>

#include <algorithm>

#include "tests/image/fixture_runs.hpp"

using image_test::fixture_path;
using image_test::run_image;

namespace {

// Runs images that end in a fault and checks the exit status, the text on stderr and the simulated
// time at which the run stopped. Each row of the table pairs an image with the message and
// function its report must contain, and the parameterised test runs once per row. A separate test
// covers one more image, without asking for a function name.
struct FaultCase {
    const char* image;
    const char* what;      // the fault, as reported
    const char* function;  // where it happened
};

class FaultImage : public testing::TestWithParam<FaultCase> {};

TEST_P(FaultImage, EndsRunWithStatus3AndOneLineReportNamingTheFunction) {
    const FaultCase& c = GetParam();
    const auto r = run_image(fixture_path(c.image), 50);
    // A failed load leaves engine and board null, so the test stops here before u32() and
    // board->now() dereference them.
    ASSERT_TRUE(r.engine);
    EXPECT_EQ(r.status, 3);
    const std::string& err = r.stderr_text;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    // rfind from position 0 can match only at the start, which makes this a prefix test.
    EXPECT_EQ(err.rfind("wavegen-emu: ", 0), 0u) << err;
    EXPECT_NE(err.find(c.what), std::string::npos) << err;
    EXPECT_NE(err.find(std::string("(") + c.function), std::string::npos) << err;
    // The fault came after the code before it had run, and ended the run at once.
    EXPECT_EQ(r.u32("before_fault"), 1u);
    // The run was allowed 50 ms, so stopping below 5 ms shows that the fault ended it, not the
    // time limit.
    EXPECT_LT(r.board->now(), 5 * sim::ticks_per_ms);
}

// Code addresses are cut to their leading digits, so a fault may move within that range without
// breaking its row. The image name doubles as the test name, so it must be unique and hold only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Faults, FaultImage,
    testing::Values(FaultCase{"fault_thumb2", "hard fault: Thumb-2 instruction 0xf8d00000 at 0x080", "thumb2_instruction"},
                    FaultCase{"fault_unaligned", "hard fault: unaligned access at 0x080", "unaligned_load"},
                    FaultCase{"fault_flash_write", "hard fault: write to flash 0x080", "flash_write"},
                    FaultCase{"fault_unmapped", "read of unmapped address 0x60000000", "unmapped_read"},
                    FaultCase{"fault_peripheral", "read of unmapped peripheral address 0x40009000",
                              "unmapped_peripheral"},
                    FaultCase{"fault_undefined", "hard fault: invalid instruction 0xde01", "undefined_instruction"},
                    FaultCase{"fault_unhandled_irq", "unhandled interrupt: IRQ 5 (exception 21) reached Default_Handler, interrupting 0x080",
                              "fixture_main"},
                    FaultCase{"fault_stack_overflow", "stack overflow: SP 0x200037", "deep_call"}),
    [](const testing::TestParamInfo<FaultCase>& i) { return std::string(i.param.image); });

TEST(FaultImageWithoutSymbols, StillEndsAtItsHardFaultVector) {
    const auto r = run_image(fixture_path("fault_stripped"), 50);
    ASSERT_TRUE(r.engine);
    EXPECT_EQ(r.status, 3);
    EXPECT_NE(r.stderr_text.find("hard fault: Thumb-2 instruction 0xf8d00000 at 0x080"), std::string::npos)
        << r.stderr_text;
    EXPECT_LT(r.board->now(), 5 * sim::ticks_per_ms);
}

}  // namespace
