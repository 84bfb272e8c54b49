// The interpreter, the cycle table and the loop fast-forward decode through one
// decoder and compute on one ALU; what each makes of an encoding must still
// agree. Every 16-bit encoding the fast-forward's interpreter takes must run
// there as on the core's interpreter (registers, flags, where it goes on) and
// be pure in the cycle table, and it may refuse no pure register operation or
// load of the cycle table but the few it leaves to the core on purpose.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "emu/core.hpp"
#include "emu/cycles.hpp"
#include "emu/loop_sim.hpp"
#include "emu/memory_map.hpp"
#include "emu/thumb_decode.hpp"

namespace {

using emu::Reg;

constexpr std::uint32_t at = emu::flash_base + 0x4000;  // the instruction under test
constexpr std::uint16_t udf = 0xDE00;

// Hooks that stop the run when anything but code happens, or at the third
// block (a branch to itself).
class Quiet final : public emu::CoreHooks {
public:
    emu::Core* core = nullptr;
    unsigned blocks = 0;
    void on_block(std::uint32_t, std::uint32_t) override {
        if (++blocks > 2) core->stop();
    }
    void on_interrupt(std::uint32_t) override { core->stop(); }
    std::uint64_t on_mmio_read(std::uint32_t, unsigned) override {
        core->stop();
        return 0;
    }
    std::uint64_t on_mmio_peek(std::uint32_t, unsigned) override { return 0; }
    void on_mmio_write(std::uint32_t, unsigned, std::uint64_t) override { core->stop(); }
    bool on_bad_access(emu::BadAccess, std::uint32_t, int) override { return false; }
    void on_debug_code(std::uint32_t) override {}
    void on_breakpoint(std::uint32_t) override {}
    void on_watch(bool, std::uint32_t, int) override {}
};

// Flash full of udf (so that every way out of the instruction stops the core
// at once) and the loop interpreter's view of the same memory.
class Flash final : public emu::LoopMemory {
public:
    std::vector<std::uint8_t> bytes = std::vector<std::uint8_t>(emu::flash_size);
    std::vector<std::uint8_t> sram = std::vector<std::uint8_t>(emu::sram_size);
    bool load(std::uint32_t addr, unsigned n, std::uint32_t& value) override {
        const emu::Place p = emu::place(addr, n);
        if (!p) return false;
        value = 0;
        std::memcpy(&value, (p.in_flash() ? bytes : sram).data() + p.offset, n);
        return true;
    }
};

struct Taken {
    bool ok = false;
    emu::LoopBlock block;
};

Taken loop_takes(std::uint16_t hw, std::uint32_t addr, bool last) {
    // Not last: a nop follows, so that only a final branch is taken.
    const std::uint8_t code[4] = {static_cast<std::uint8_t>(hw), static_cast<std::uint8_t>(hw >> 8), 0x00, 0xBF};
    Taken t;
    t.ok = emu::decode_block(code, addr, last ? 2 : 4, t.block);
    return t;
}

TEST(Decoder, WhatTheLoopInterpreterTakesRunsAsOnTheCore) {
    Flash mem;
    for (std::size_t i = 0; i < mem.bytes.size(); i += 2) std::memcpy(&mem.bytes[i], &udf, 2);
    std::mt19937 rng(20270103);
    for (auto& b : mem.sram) b = static_cast<std::uint8_t>(rng());
    for (std::size_t i = 0x100; i < 0x200; ++i) mem.bytes[i] = static_cast<std::uint8_t>(rng());  // literals
    Quiet hooks;
    auto core = emu::make_thumb_core({mem.bytes.data(), mem.sram.data()}, hooks);
    hooks.core = core.get();
    int taken = 0, compared = 0;
    for (unsigned hw = 0; hw < 0xE800; ++hw) {
        const Taken t = loop_takes(static_cast<std::uint16_t>(hw), at, true);
        if (!t.ok) continue;
        ++taken;
        std::memcpy(&mem.bytes[at - emu::flash_base], &hw, 2);
        core->code_changed(at, 2);
        for (int trial = 0; trial < 6; ++trial) {
            // Random values, small ones (shifts, zero results) and addresses a load may use.
            emu::ThumbState s;
            for (auto& r : s.r) {
                const unsigned k = rng() % 3;
                r = k == 0   ? static_cast<std::uint32_t>(rng())
                    : k == 1 ? rng() % 40
                             : (trial & 1 ? emu::sram_base : emu::flash_base + 0x100) + (rng() % 64) * 4;
            }
            s.nzcv = static_cast<std::uint32_t>(rng()) & 0xF0000000u;
            for (unsigned r = 0; r < 15; ++r) core->set_reg(static_cast<Reg>(r), s.r[r]);
            core->set_reg(Reg::xpsr, s.nzcv | 1u << 24);
            hooks.blocks = 0;
            const emu::Core::Result res = core->start(at);
            std::uint32_t next = 0;
            emu::ThumbState loop = s;
            const bool ran = emu::run_decoded(t.block, loop, mem, next);
            // Both stop on the udf after it, or on the udf the branch goes to;
            // a trap, a register access or a branch to itself is not compared.
            if (res == emu::Core::Result::stopped) continue;
            if (res != emu::Core::Result::invalid_instruction) {
                EXPECT_FALSE(ran) << std::hex << "0x" << hw << ": the loop ran what faults on the core";
                continue;
            }
            ASSERT_TRUE(ran) << std::hex << "0x" << hw << ": refused what the core ran";
            ++compared;
            for (unsigned r = 0; r < 15; ++r)
                EXPECT_EQ(loop.r[r], core->reg(static_cast<Reg>(r))) << std::hex << "0x" << hw << ", r" << std::dec << r;
            EXPECT_EQ(loop.nzcv, core->reg(Reg::apsr)) << std::hex << "0x" << hw << ": flags";
            EXPECT_EQ(next, core->reg(Reg::pc)) << std::hex << "0x" << hw << ": where it goes on";
        }
        if (HasFailure()) return;
    }
    EXPECT_GT(taken, 30000);  // most of the register operations and loads
    EXPECT_GT(compared, 6 * 25000);
}

TEST(Decoder, TheLoopInterpreterAndTheCycleTableAgreeOnWhatIsPure) {
    for (unsigned hw = 0; hw < 0xE800; ++hw) {
        const std::uint16_t h = static_cast<std::uint16_t>(hw);
        const std::uint8_t code[2] = {static_cast<std::uint8_t>(hw), static_cast<std::uint8_t>(hw >> 8)};
        const emu::BlockCost cost = emu::block_cost(code, 2, true);
        const emu::Insn d = emu::decode16(h, at);
        if (loop_takes(h, at, true).ok) {
            EXPECT_TRUE(cost.pure) << std::hex << "0x" << hw << ": taken by the loop, not pure";
            continue;
        }
        if (!cost.pure) continue;
        // Pure, yet left to the core: stack loads and ldm, the branches that
        // read a register or PC, bl's halves, the forms reading PC as an
        // operand, and the encodings the core refuses.
        const bool left = d.k == emu::k_pop || d.k == emu::k_pop_pc || d.k == emu::k_ldm || d.k == emu::k_bx ||
                          d.k == emu::k_blx || d.k == emu::k_bx_i || d.k == emu::k_setlr || d.k == emu::k_udf ||
                          d.k == emu::k_cmp_ir || (d.flags & emu::Insn::pc_operand);
        EXPECT_TRUE(left) << std::hex << "0x" << hw << ": pure, but the loop refuses it";
    }
}

}  // namespace
