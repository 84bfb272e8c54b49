// Exception entry and return on the emulated core, driven by the board's
// SysTick and NVIC models (tests/image/fixtures/exceptions.c).
#include <gtest/gtest.h>

#include "tests/image/fixture_runs.hpp"

using image_test::fixture_path;
using image_test::run_image;

namespace {

class ExceptionImage : public testing::Test {
protected:
    static void SetUpTestSuite() { run_ = new image_test::FixtureRun(run_image(fixture_path("exceptions"), 20)); }
    static void TearDownTestSuite() {
        delete run_;
        run_ = nullptr;
    }
    static image_test::FixtureRun* run_;
};
image_test::FixtureRun* ExceptionImage::run_ = nullptr;

TEST_F(ExceptionImage, RunsWithoutFault) {
    ASSERT_EQ(run_->status, 0) << run_->stderr_text;
    EXPECT_EQ(run_->stderr_text, "");
}

TEST_F(ExceptionImage, SysTickHandlerCountsOncePerMillisecondOfExecutedCycles) {
    // 1 ms periods at the 8 MHz reset clock, enabled a few cycles after reset:
    // 19 complete periods in 20 ms.
    EXPECT_EQ(run_->u32("ticks"), 19u);
    EXPECT_GT(run_->u32("loops"), 100u);  // the thread ran in between
}

TEST_F(ExceptionImage, InterruptedThreadKeepsRegistersAndFlags) {
    EXPECT_GT(run_->engine->profile().exceptions, 19u);
    EXPECT_EQ(run_->u32("reg_errors"), 0u);
}

TEST_F(ExceptionImage, MoreUrgentIrqPreemptsHandlerAndLessUrgentTailChainsAfterBoth) {
    // S/s: SysTick handler (priority 2) in/out; A/a: IRQ0 (priority 0) pended
    // inside it, runs nested; B: IRQ1 (priority 3) pended inside IRQ0 runs
    // only after both returned.
    char text[16] = {};
    ASSERT_TRUE(run_->engine->read_symbol("log_text", 0, text, sizeof text - 1));
    EXPECT_STREQ(text, "SAasB");
    EXPECT_EQ(run_->u32("preempted"), 1u);
    EXPECT_EQ(run_->u32("irq1_count"), 1u);
}

TEST_F(ExceptionImage, PrimaskHoldsPendingIrqUntilCleared) {
    EXPECT_EQ(run_->u32("masked_held"), 1u);
    EXPECT_EQ(run_->u32("unmasked_taken"), 1u);
    EXPECT_EQ(run_->u32("irq0_count"), 2u);
}

TEST_F(ExceptionImage, WfiSleepsUntilTheNextSysTick) {
    // ticks 8 -> 12 waited out in wfi: one wake-up per tick, the time idle.
    EXPECT_EQ(run_->u32("wakeups"), 4u);
    EXPECT_GT(run_->engine->profile().idle_cycles, 3u * 7000u);
}

TEST_F(ExceptionImage, ClockAdvancesByExecutedCycles) {
    // At 8 MHz each core cycle is six 48 MHz ticks; the run ends at 20 ms.
    const auto& p = run_->engine->profile();
    EXPECT_GE(p.cycles, 160'000u);
    EXPECT_LE(p.cycles, 160'000u + 1024u);
    EXPECT_GE(run_->board->now(), 20 * sim::ticks_per_ms);
}

}  // namespace
