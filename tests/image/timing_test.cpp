// Time on the emulated core: cycles of the Cortex-M0 table per executed block,
// the flash wait state, and the measurements --profile reports.
#include <gtest/gtest.h>

#include "emu/cpu.hpp"
#include "emu/cycles.hpp"
#include "tests/image/fixture_runs.hpp"

using image_test::emulated_board;
using image_test::fixture_path;

namespace {

struct CyclesRun {
    std::vector<emu::CallRecord> calls;
    std::uint32_t lowest_sp = 0, initial_sp = 0, seeded = 0, done = 0;
    std::uint64_t cycles = 0;
    sim::Ticks now = 0;
};

CyclesRun run_cycles_image() {
    CyclesRun out;
    std::string error;
    auto image = emu::ElfImage::load(fixture_path("cycles"), error);
    EXPECT_TRUE(image) << error;
    if (!image) return out;
    sim::Board board(emulated_board());
    emu::BoardMachine machine(board);
    emu::Cpu cpu(*image, machine);
    EXPECT_EQ(cpu.error(), "");
    cpu.watch_function("spin", image->find("spin")->address);
    EXPECT_EQ(cpu.run(2 * sim::ticks_per_ms), 0) << cpu.report();
    out.calls = cpu.calls();
    out.lowest_sp = cpu.lowest_sp();
    out.initial_sp = cpu.initial_sp();
    out.cycles = cpu.cycles();
    out.now = board.now();
    cpu.read_memory(image->find("seeded")->address, &out.seeded, 4);
    cpu.read_memory(image->find("done")->address, &out.done, 4);
    return out;
}

TEST(EmulatedTiming, CountdownLoopCostsTableCyclesWithTakenBranchesAndWaitState) {
    const CyclesRun r = run_cycles_image();
    ASSERT_EQ(r.done, 1u);
    ASSERT_EQ(r.calls.size(), 1u);
    // 100 x (subs 1 + bne 1) + 99 taken x 2 + bx lr 3 at zero wait states;
    // at LATENCY 1 each of the 99 taken branches and the bx one more.
    EXPECT_EQ(r.calls[0].entries, 2u);
    EXPECT_EQ(r.calls[0].cycles.count(), 2u);
    EXPECT_EQ(r.calls[0].cycles.min(), 401u);
    EXPECT_EQ(r.calls[0].cycles.max(), 501u);
    EXPECT_EQ(r.calls[0].cycles.median(), 451u);
}

TEST(EmulatedTiming, ClockTicksSixPerCycleAtResetClock) {
    const CyclesRun r = run_cycles_image();
    // The image idles in its final loop until the end: the clock is the
    // cycle count at 8 MHz, within one sync interval.
    EXPECT_GE(r.now, 2 * sim::ticks_per_ms);
    EXPECT_LE(r.now, 2 * sim::ticks_per_ms + 6 * 1024);
    EXPECT_EQ(r.now, 6 * r.cycles);
}

TEST(EmulatedTiming, DeepestStackCountsEveryFrameOfTheRecursion) {
    const CyclesRun r = run_cycles_image();
    // Reset_Handler and fixture_main push 8 bytes each; dig(20) nests 21
    // frames of push {lr} + sub sp, #68.
    EXPECT_EQ(r.initial_sp, 0x20004000u);
    EXPECT_EQ(r.initial_sp - r.lowest_sp, 8u + 8u + 21u * 72u);
}

TEST(EmulatedImage, InitialisedDataIsLoadedAtItsFlashAddressAndCopied) {
    EXPECT_EQ(run_cycles_image().seeded, 0xC0FFEEu);
}

struct CostCase {
    const char* what;
    std::vector<std::uint16_t> code;
    unsigned base, flash_extra;
    bool cond;
    int sp_min;
};

class BlockCost : public testing::TestWithParam<CostCase> {};

TEST_P(BlockCost, MatchesCortexM0Table) {
    const CostCase& c = GetParam();
    std::vector<std::uint8_t> bytes;
    for (auto hw : c.code) {
        bytes.push_back(static_cast<std::uint8_t>(hw));
        bytes.push_back(static_cast<std::uint8_t>(hw >> 8));
    }
    const auto cost = emu::block_cost(bytes.data(), static_cast<std::uint32_t>(bytes.size()), true);
    EXPECT_EQ(cost.base, c.base);
    EXPECT_EQ(cost.flash_extra, c.flash_extra);
    EXPECT_EQ(cost.cond_branch, c.cond);
    EXPECT_EQ(cost.sp_min, c.sp_min);
}

INSTANTIATE_TEST_SUITE_P(
    Instructions, BlockCost,
    testing::Values(
        CostCase{"push_r4_r7_lr_then_pop_pc", {0xB5F0, 0xBDF0}, 6 + 9, 1, false, -20},
        CostCase{"literal_load_and_store", {0x4B02, 0x601A}, 4, 1, false, 0},
        CostCase{"bl", {0xF7FF, 0xFFEC}, 4, 1, false, 0},
        CostCase{"cmp_beq", {0x4288, 0xD000}, 2, 0, true, 0},
        CostCase{"b", {0xE7FE}, 3, 1, false, 0},
        CostCase{"bx_lr", {0x4770}, 3, 1, false, 0},
        CostCase{"mov_pc", {0x46F7}, 3, 1, false, 0},
        CostCase{"ldm_three", {0xC80E}, 4, 0, false, 0},
        CostCase{"sub_sp_add_sp", {0xB091, 0xB011}, 2, 0, false, -68},
        CostCase{"muls_adds", {0x4348, 0x1840}, 2, 0, false, 0},
        CostCase{"wfi", {0xBF30}, 2, 0, false, 0},
        CostCase{"dsb_isb", {0xF3BF, 0x8F4F, 0xF3BF, 0x8F6F}, 8, 0, false, 0}),
    [](const testing::TestParamInfo<CostCase>& i) { return std::string(i.param.what); });

}  // namespace

// Stores to SRAM skip the engine's code check only while no code runs there:
// code written, run, rewritten and run again runs as written each time.
TEST(EmulatedImage, CodeRewrittenInSramRunsAsWritten) {
    const image_test::FixtureRun r = image_test::run_image(fixture_path("ram_code"), 1);
    ASSERT_EQ(r.status, 0) << r.stderr_text;
    EXPECT_EQ(r.u32("first"), 11u);
    EXPECT_EQ(r.u32("second"), 22u);
    EXPECT_EQ(r.u32("third"), 33u);
    EXPECT_EQ(r.u32("sum"), 63u * 64u / 2u);
}
