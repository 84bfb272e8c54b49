// The exception and system layer of the core by small hand-written programs
// (tests/image/programs): each runs on both engines to its `done` label and
// is checked for its registers, both stack pointers, CONTROL, the frames it
// stacked, what it kept in SRAM and its cycles. Where Unicorn is not the
// chip (WFE, msr msp / psp / apsr), ours is checked alone.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "emu/cpu.hpp"
#include "emu/machine.hpp"
#include "sim/board.hpp"
#include "tests/image/fixture_runs.hpp"

namespace {

using emu::CoreKind;
using emu::Reg;

constexpr std::uint32_t res_base = 0x20000000;
constexpr std::uint32_t msp_top = 0x20003F00, psp_top = 0x20002000;
constexpr std::uint32_t handler = 0xFFFFFFF1, thread_msp = 0xFFFFFFF9, thread_psp = 0xFFFFFFFD;

std::string program_path(const std::string& name) {
    return std::string(WAVEGEN_BINARY_DIR) + "/fixtures/programs/" + name + ".elf";
}

// One program run to its end on one engine: what it left.
struct Ran {
    int status = -1;
    std::string report;
    std::uint32_t r[17] = {};  // r0..r15, xPSR (as the debugger reads them)
    std::uint32_t msp = 0, psp = 0, primask = 0, control = 0;
    std::uint64_t cycles = 0, idle = 0, exceptions = 0;
    std::vector<std::uint32_t> res;  // the program's result words
    std::vector<std::uint8_t> sram;
    std::uint32_t done = 0;           // the label's address
    std::uint32_t word(std::uint32_t addr) const {
        std::uint32_t v = 0;
        std::memcpy(&v, sram.data() + (addr - res_base), 4);
        return v;
    }
    std::uint32_t frame(std::uint32_t at, unsigned i) const { return word(at + 4 * i); }
};

struct Program {
    std::optional<emu::ElfImage> image;
    std::uint32_t symbol(const std::string& name) const {
        const emu::Symbol* s = image->find(name);
        EXPECT_NE(s, nullptr) << name;
        return s ? s->address : 0;
    }
};

Program load(const std::string& name) {
    Program p;
    std::string error;
    p.image = emu::ElfImage::load(program_path(name), error);
    EXPECT_TRUE(p.image) << error;
    return p;
}

Ran run(const Program& p, CoreKind kind, bool fast_forward = true, std::uint64_t ms = 5) {
    Ran out;
    if (!p.image) return out;
    sim::Board board(image_test::emulated_board());
    emu::BoardMachine machine(board);
    emu::Cpu cpu(*p.image, machine, kind);
    EXPECT_EQ(cpu.error(), "");
    out.done = p.symbol("done");
    cpu.add_stop_address(out.done, "done");
    cpu.add_stop_address(p.symbol("unexpected"), "unexpected");
    cpu.set_fast_forward(fast_forward);
    out.status = cpu.run(ms * sim::ticks_per_ms);
    out.report = cpu.report();
    for (unsigned i = 0; i < 17; ++i) out.r[i] = cpu.core_reg(i);
    out.msp = cpu.special_reg(Reg::msp);
    out.psp = cpu.special_reg(Reg::psp);
    out.primask = cpu.special_reg(Reg::primask);
    out.control = cpu.special_reg(Reg::control);
    out.cycles = cpu.cycles();
    out.idle = cpu.idle_cycles();
    out.exceptions = cpu.exceptions_taken();
    out.sram.resize(emu::sram_size);
    cpu.read_memory(res_base, out.sram.data(), emu::sram_size);
    for (unsigned i = 0; i < 16; ++i) out.res.push_back(out.word(res_base + 4 * i));
    return out;
}

// Both engines, with and without the fast-forward: the same end.
std::string differences(const Ran& a, const Ran& b) {
    std::string d;
    if (a.status != b.status || a.report != b.report) d += "report: " + a.report + " | " + b.report + "\n";
    for (unsigned i = 0; i < 17; ++i)
        if (a.r[i] != b.r[i]) d += "r" + std::to_string(i) + " differs\n";
    if (a.msp != b.msp || a.psp != b.psp || a.primask != b.primask || a.control != b.control)
        d += "special registers differ\n";
    if (a.cycles != b.cycles) d += "cycles " + std::to_string(a.cycles) + " | " + std::to_string(b.cycles) + "\n";
    if (a.sram != b.sram) d += "sram differs\n";
    return d;
}

// The run on our engine, checked against Unicorn and against itself without the fast-forward.
Ran run_checked(const std::string& name, bool with_unicorn = true) {
    const Program p = load(name);
    const Ran ours = run(p, CoreKind::thumb);
    EXPECT_EQ(differences(ours, run(p, CoreKind::thumb, false)), "") << name << ": without the fast-forward";
    if (with_unicorn) {
        EXPECT_EQ(differences(ours, run(p, CoreKind::unicorn)), "") << name << ": on Unicorn";
    }
    return ours;
}

// At `done` in thread mode; the report is the last fault taken, if any.
void expect_done(const Ran& r, const std::string& report = "done reached") {
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.report.rfind(report, 0), 0u) << r.report;
    EXPECT_EQ(r.r[15], r.done);
    EXPECT_EQ(r.r[16] & 0x1FF, 0u) << "thread mode at the end";
}

TEST(CorePrograms, SvcFromTheMainStack) {
    const Program p = load("svc_msp");
    const Ran r = run_checked("svc_msp");
    expect_done(r);
    EXPECT_EQ(r.res[0], thread_msp);          // LR in the handler
    EXPECT_EQ(r.res[1], 0u);                  // CONTROL there
    EXPECT_EQ(r.res[2], msp_top - 32);        // MSP there: the frame
    EXPECT_EQ(r.res[3], 0u);                  // PSP untouched
    EXPECT_EQ(r.res[4], 11u);                 // IPSR: SVCall
    const std::uint32_t f = msp_top - 32;
    const std::uint32_t expect[8] = {10, 11, 12, 13, 0x12121212, 0x0E0E0E0E, 0, 0x61000000};
    for (unsigned i = 0; i < 8; ++i) {
        if (i != 6) {
            EXPECT_EQ(r.frame(f, i), expect[i]) << "frame word " << i;
        }
    }
    EXPECT_EQ(r.frame(f, 6), p.symbol("after_svc")) << "the instruction after the svc";
    // Back in thread mode: the registers from the frame, the stack as before.
    EXPECT_EQ(r.r[1], 11u);
    EXPECT_EQ(r.r[3], 13u);
    EXPECT_EQ(r.r[12], 0x12121212u);
    EXPECT_EQ(r.r[14], 0x0E0E0E0Eu);
    EXPECT_EQ(r.res[5], 0u);
    EXPECT_EQ(r.res[6], msp_top);
    EXPECT_EQ(r.r[13], msp_top);
    EXPECT_EQ(r.msp, msp_top);
    EXPECT_EQ(r.control, 0u);
    EXPECT_EQ(r.exceptions, 1u);
    // 14 to the svc, 1 for it, 16 in, 30 in the handler, 16 out, 12 to done.
    EXPECT_EQ(r.cycles, 89u);
}

TEST(CorePrograms, SvcFromTheProcessStack) {
    const Ran r = run_checked("svc_psp");
    expect_done(r);
    EXPECT_EQ(r.res[7], psp_top);            // SP in thread mode: the process stack
    EXPECT_EQ(r.res[0], thread_psp);         // LR in the handler
    EXPECT_EQ(r.res[1], 0u);                 // SPSEL clear in handler mode
    EXPECT_EQ(r.res[2], msp_top);            // the handler's SP: the main stack, nothing on it
    EXPECT_EQ(r.res[3], psp_top - 32);       // the frame on the process stack
    EXPECT_EQ(r.frame(psp_top - 32, 0), 20u);
    EXPECT_EQ(r.frame(psp_top - 32, 1), 21u);
    EXPECT_EQ(r.frame(psp_top - 32, 7) & 0xFF0001FFu, 0x01000000u);
    EXPECT_EQ(r.word(msp_top - 32 + 24), 0u) << "nothing stacked on the main stack";
    EXPECT_EQ(r.res[5], 2u);                 // back on the process stack
    EXPECT_EQ(r.res[6], psp_top);
    EXPECT_EQ(r.res[8], msp_top);
    EXPECT_EQ(r.control, 2u);
    EXPECT_EQ(r.psp, psp_top);
    EXPECT_EQ(r.msp, msp_top);
    EXPECT_EQ(r.r[13], psp_top);
}

TEST(CorePrograms, FramesAlignToEightBytesOnBothStacks) {
    const Ran r = run_checked("align");
    expect_done(r);
    EXPECT_EQ(r.res[0], (msp_top - 4 - 32) & ~7u);
    EXPECT_EQ(r.res[1] & (1u << 9), 1u << 9) << "stacked xPSR bit 9";
    EXPECT_EQ(r.res[1] & (1u << 24), 1u << 24) << "stacked T bit";
    EXPECT_EQ(r.res[2], msp_top - 4);
    EXPECT_EQ(r.res[3], (psp_top - 4 - 32) & ~7u);
    EXPECT_EQ(r.res[4] & (1u << 9), 1u << 9);
    EXPECT_EQ(r.res[5], psp_top - 4);
    EXPECT_EQ(r.msp, msp_top - 4);
}

TEST(CorePrograms, SvcInsideSvcallEscalatesToHardFaultFromHandlerMode) {
    const Program p = load("nested");
    const Ran r = run_checked("nested");
    expect_done(r, "hard fault: svc with SVCall at or above the execution priority (0) at " +
                       p.image->describe(p.symbol("after_nested")));
    EXPECT_EQ(r.res[0], thread_msp);   // SVCall's LR
    EXPECT_EQ(r.res[1], handler);      // HardFault's: from handler mode
    EXPECT_EQ(r.res[2], 3u);
    EXPECT_EQ(r.res[4], msp_top - 64);  // two frames on the main stack
    EXPECT_EQ(r.res[5], p.symbol("after_nested"));
    EXPECT_EQ(r.res[3], thread_msp);   // back in SVCall, its LR from the frame
    EXPECT_EQ(r.res[6], 11u);
    EXPECT_EQ(r.res[9], 1u);
    EXPECT_EQ(r.msp, msp_top);
    EXPECT_EQ(r.exceptions, 2u);
}

TEST(CorePrograms, SvcWithPrimaskSetEscalates) {
    const Program p = load("primask_svc");
    const Ran r = run_checked("primask_svc");
    expect_done(r, "hard fault: svc with SVCall at or above the execution priority (0)");
    EXPECT_EQ(r.res[0], 0u) << "SVCall ran";
    EXPECT_EQ(r.res[1], thread_msp);
    EXPECT_EQ(r.res[2], 3u);
    EXPECT_EQ(r.res[3], 1u);
    EXPECT_EQ(r.primask, 1u);
    EXPECT_EQ(r.msp, msp_top);
}

TEST(CorePrograms, ReturnThroughAFrameBuiltOnTheProcessStack) {
    const Ran r = run_checked("exc_return_psp");
    expect_done(r);
    EXPECT_EQ(r.res[0], 2u);             // CONTROL: thread mode on the process stack
    EXPECT_EQ(r.res[1], psp_top);        // the frame popped
    EXPECT_EQ(r.res[2], msp_top - 32);   // the entry's frame left on the main stack
    EXPECT_EQ(r.res[3], 0u);
    EXPECT_EQ(r.r[1], 0x22u);
    EXPECT_EQ(r.r[2], 0x23u);
    EXPECT_EQ(r.r[3], 0x24u);
    EXPECT_EQ(r.r[12], 0x2Cu);
    EXPECT_EQ(r.r[14], 0x2Fu);
    EXPECT_EQ(r.r[16] & 0xF0000000u, 0x80000000u);  // the frame's flags
    EXPECT_EQ(r.psp, psp_top);
    EXPECT_EQ(r.control, 2u);
}

TEST(CorePrograms, ReturnByPopPc) {
    const Ran r = run_checked("pop_pc");
    expect_done(r);
    EXPECT_EQ(r.res[0], 11u);
    EXPECT_EQ(r.res[1], msp_top);
    EXPECT_EQ(r.res[2], 44u);
}

// Refused EXC_RETURN values take a HardFault in handler mode, the value
// stacked as the return address; the report names it.
TEST(CorePrograms, RefusedExcReturnValuesTakeAHardFault) {
    struct Case {
        const char* name;
        std::uint32_t value;
        std::uint32_t frame;  // the HardFault's frame
        const char* says;
    };
    const Case cases[] = {
        {"reserved_bx", 0xFFFFFFF5, msp_top - 64, "reserved EXC_RETURN 0xfffffff5"},
        {"reserved_pop", 0xFFFFFFE9, msp_top - 64, "reserved EXC_RETURN 0xffffffe9"},
        {"reserved_low", 0xF0000001, msp_top - 64, "reserved EXC_RETURN 0xf0000001"},
        {"handler_none", 0xFFFFFFF1, msp_top - 64, "with no other exception active"},
        {"thread_nested", 0xFFFFFFF9, msp_top - 96, "with exception 11 still active"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Ran r = run_checked(c.name);
        EXPECT_EQ(r.status, 3);
        EXPECT_NE(r.report.find(c.says), std::string::npos) << r.report;
        EXPECT_EQ(r.report.rfind("hard fault: exception return from exception", 0), 0u) << r.report;
        EXPECT_EQ(r.r[15], r.done);
        EXPECT_EQ(r.res[0], handler);
        EXPECT_EQ(r.res[1], 3u);
        EXPECT_EQ(r.res[2], c.frame);
        EXPECT_EQ(r.res[3], c.value & ~1u);
        EXPECT_EQ(r.r[16] & 0x1FF, 3u) << "still in HardFault";
    }
}

TEST(CorePrograms, VectorWithBitZeroClearIsAnInvstateHardFault) {
    const Program p = load("invstate");
    const Ran r = run_checked("invstate");
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.report.rfind("hard fault: invalid state (INVSTATE): the vector of exception 11", 0), 0u) << r.report;
    EXPECT_EQ(r.res[5], 0u) << "the handler ran";
    EXPECT_EQ(r.res[0], handler);
    EXPECT_EQ(r.res[1], 3u);
    EXPECT_EQ(r.res[2], p.symbol("arm_handler"));
    EXPECT_EQ(r.res[3], 11u) << "stacked xPSR: SVCall, T clear";
}

TEST(CorePrograms, FaultInsideHardFaultIsLockup) {
    const Program p = load("lockup");
    const Ran r = run_checked("lockup");
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.report.rfind("lockup: invalid instruction 0xde00 in the hard fault handler at ", 0), 0u) << r.report;
    char at[16];
    std::snprintf(at, sizeof at, "0x%08x", p.symbol("in_fault"));
    EXPECT_NE(r.report.find(at), std::string::npos) << r.report;
    EXPECT_EQ(r.res[0], 1u);
}

// Unicorn's wfe never sleeps: ours alone.
TEST(CorePrograms, WfeTakesTheEventRegisterWfiWakesWhileMasked) {
    const Ran r = run_checked("wfe", false);
    expect_done(r);
    EXPECT_EQ(r.res[0], 0u);  // sev; wfe ran on
    EXPECT_EQ(r.res[1], 1u);  // slept to the first tick
    EXPECT_EQ(r.res[2], 1u);  // ran on: the return set the event
    EXPECT_GT(r.res[3], 9000u) << "no sleep before the read";
    EXPECT_EQ(r.res[4], 1u);  // wfi woke, the tick held back
    EXPECT_EQ(r.res[5], 2u);  // taken at cpsie
    EXPECT_EQ(r.res[6], 2u);  // SEVONPEND woke wfe, the tick held back
    EXPECT_EQ(r.res[8], 3u);
    EXPECT_GT(r.idle, 2u * 9000u);
    EXPECT_LT(r.cycles, 4u * 10000u);
}

// Unicorn keeps bits 1:0 of MSP and PSP and sets Q: ours alone.
TEST(CorePrograms, MsrKeepsWhatTheCoreHas) {
    const Ran r = run_checked("msr", false);
    expect_done(r);
    EXPECT_EQ(r.res[0], 0x20003000u);
    EXPECT_EQ(r.res[1], 0x20001FFCu);
    EXPECT_EQ(r.res[2], 0xF0000000u);
    EXPECT_EQ(r.res[3], 0xF0000000u);
    EXPECT_EQ(r.res[4], 2u);
    EXPECT_EQ(r.control, 0u);
    EXPECT_EQ(r.msp, 0x20003000u);
}

TEST(CorePrograms, TakenConditionalBranchIsThreeCyclesWhereverItLands) {
    const Ran not_taken = run_checked("branch_not_taken");
    const Ran next = run_checked("branch_next");
    const Ran always = run_checked("branch_always");
    const Ran far = run_checked("branch_far");
    for (const Ran* r : {&not_taken, &next, &always, &far}) expect_done(*r);
    EXPECT_EQ(next.cycles, not_taken.cycles + 2);
    EXPECT_EQ(always.cycles, next.cycles);
    EXPECT_EQ(far.cycles, next.cycles - 2);  // two nops fewer
}

// The enable takes effect at the end of its str; SysTick wraps on the clock
// after and pends RELOAD clocks later. The b into the run takes 3 of them
// and each add one: RELOAD - 2 adds run, then the interrupt is taken.
TEST(CorePrograms, InterruptInAStraightRunIsTakenAtItsInstruction) {
    for (const auto& [name, reload] : {std::pair{"latency_100", 100u}, std::pair{"latency_201", 201u}}) {
        SCOPED_TRACE(name);
        const Program p = load(name);
        const Ran r = run_checked(name);
        expect_done(r);
        const std::uint32_t adds = reload - 2;
        EXPECT_EQ(r.res[0], adds);
        EXPECT_EQ(r.res[1], p.symbol("run") + 2 * adds);
        EXPECT_EQ(r.r[3], 300u);
        EXPECT_EQ(r.exceptions, 1u);
    }
}

// SysTick enabled after a clear wraps to RELOAD on the clock after the
// enable and counts down from there, on both engines; a read of its current
// value is the value at the end of the load (a register access takes effect
// at the end of its instruction). The enable's str ends at cycle E: the load
// right after ends at E + 2 and reads 999; a dozen nops later, E + 16, 985;
// in the next block (b, then the load), E + 21, 980.
TEST(CorePrograms, SysTickCountsFromTheClockAfterItsEnable) {
    const Ran r = run_checked("systick_enable");
    expect_done(r);
    EXPECT_EQ(r.res[0], 999u);
    EXPECT_EQ(r.res[1], 985u);
    EXPECT_EQ(r.res[2], 980u);
}

}  // namespace
