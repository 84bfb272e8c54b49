// The loop fast-forward's interpreter must compute what the engine computes:
// random blocks of the instructions it takes (register operations with their
// flags, literal loads, a closing conditional branch) run on both from the
// same random registers and flags, and must end with the same registers,
// flags and next address. Instructions it refuses are left out.
// The registers a decoded block says it uses must be the only ones it reads
// or writes.
#include <gtest/gtest.h>
#include <unicorn/unicorn.h>

#include <cstring>
#include <random>
#include <vector>

#include "emu/loop_sim.hpp"

namespace {

constexpr std::uint32_t base = 0x08000000;
constexpr std::uint32_t code_size = 0x1000;

const int regs[] = {UC_ARM_REG_R0, UC_ARM_REG_R1, UC_ARM_REG_R2,  UC_ARM_REG_R3,  UC_ARM_REG_R4,
                    UC_ARM_REG_R5, UC_ARM_REG_R6, UC_ARM_REG_R7,  UC_ARM_REG_R8,  UC_ARM_REG_R9,
                    UC_ARM_REG_R10, UC_ARM_REG_R11, UC_ARM_REG_R12, UC_ARM_REG_SP, UC_ARM_REG_LR};

// Flash as the interpreter reads it: literal pools in the code page.
class Flash final : public emu::LoopMemory {
public:
    explicit Flash(const std::vector<std::uint8_t>& code) : code_(code) {}
    bool load(std::uint32_t addr, unsigned bytes, std::uint32_t& value) override {
        if (addr < base || addr - base + bytes > code_.size()) return false;
        value = 0;
        std::memcpy(&value, code_.data() + (addr - base), bytes);
        return true;
    }

private:
    const std::vector<std::uint8_t>& code_;
};

TEST(LoopSim, MatchesTheEngineOnRandomBlocks) {
    std::mt19937 rng(20261219);
    uc_engine* uc = nullptr;
    ASSERT_EQ(uc_open(UC_ARCH_ARM, UC_MODE_THUMB, &uc), UC_ERR_OK);
    ASSERT_EQ(uc_ctl_set_cpu_model(uc, UC_CPU_ARM_CORTEX_M0), UC_ERR_OK);
    ASSERT_EQ(uc_mem_map(uc, base, code_size, UC_PROT_ALL), UC_ERR_OK);

    std::vector<std::uint8_t> code(code_size);
    for (auto& b : code) b = static_cast<std::uint8_t>(rng());
    Flash flash(code);
    int blocks = 0, instructions = 0, branches = 0;
    for (int trial = 0; trial < 3000; ++trial) {
        // A block at a random even offset of up to 6 taken instructions.
        const std::uint32_t at = base + 0x100 + (rng() % 0x600) * 2;
        std::vector<std::uint16_t> body;
        emu::ThumbState probe;
        while (body.size() < 1 + rng() % 6) {
            const auto hw = static_cast<std::uint16_t>(rng());
            if ((hw >> 11) == 0x1A || (hw >> 11) == 0x1B || (hw >> 11) == 0x1C) continue;  // branches end blocks
            std::uint8_t one[2] = {static_cast<std::uint8_t>(hw), static_cast<std::uint8_t>(hw >> 8)};
            std::uint32_t next = 0;
            std::uint16_t used = 0;
            emu::ThumbState s = probe;
            if (emu::run_block(one, at, 2, s, flash, next, used)) body.push_back(hw);
        }
        if (rng() % 2) {
            const unsigned cond = rng() % 14;
            body.push_back(static_cast<std::uint16_t>(0xD000 | (cond << 8) | (rng() % 256)));
            ++branches;
        }
        std::vector<std::uint8_t> block(body.size() * 2);
        for (std::size_t i = 0; i < body.size(); ++i) {
            block[2 * i] = static_cast<std::uint8_t>(body[i]);
            block[2 * i + 1] = static_cast<std::uint8_t>(body[i] >> 8);
        }
        std::memcpy(code.data() + (at - base), block.data(), block.size());
        ASSERT_EQ(uc_mem_write(uc, base, code.data(), code.size()), UC_ERR_OK);

        emu::ThumbState s;
        for (int r = 0; r < 15; ++r) s.r[r] = rng() % 4 == 0 ? rng() % 40 : static_cast<std::uint32_t>(rng());
        s.r[13] &= ~3u;
        s.nzcv = static_cast<std::uint32_t>(rng()) & 0xF0000000u;
        const emu::ThumbState start = s;
        for (int r = 0; r < 15; ++r) uc_reg_write(uc, regs[r], &s.r[r]);
        uc_reg_write(uc, UC_ARM_REG_APSR_NZCV, &s.nzcv);
        uc_ctl_remove_cache(uc, base, base + code_size);
        ASSERT_EQ(uc_emu_start(uc, at | 1u, 0, 0, body.size()), UC_ERR_OK) << "trial " << trial;

        std::uint32_t next = 0;
        std::uint16_t used = 0;
        ASSERT_TRUE(emu::run_block(block.data(), at, static_cast<std::uint32_t>(block.size()), s, flash, next, used));
        emu::ThumbState e;
        for (int r = 0; r < 15; ++r) uc_reg_read(uc, regs[r], &e.r[r]);
        uc_reg_read(uc, UC_ARM_REG_APSR_NZCV, &e.nzcv);
        std::uint32_t pc = 0;
        uc_reg_read(uc, UC_ARM_REG_PC, &pc);
        for (int r = 0; r < 15; ++r) EXPECT_EQ(s.r[r], e.r[r]) << "r" << r << ", trial " << trial;
        EXPECT_EQ(s.nzcv, e.nzcv & 0xF0000000u) << "flags, trial " << trial;
        EXPECT_EQ(next, pc & ~1u) << "next address, trial " << trial;

        // The fast-forward copies in and out only the registers the block says
        // it uses: the others must neither change nor matter.
        emu::LoopBlock decoded;
        ASSERT_TRUE(emu::decode_block(block.data(), at, static_cast<std::uint32_t>(block.size()), decoded));
        emu::ThumbState other = start;
        for (int r = 0; r < 15; ++r)
            if (!(used & (1u << r))) other.r[r] = static_cast<std::uint32_t>(rng());
        if (!(used & 0x8000)) other.nzcv = static_cast<std::uint32_t>(rng()) & 0xF0000000u;
        const emu::ThumbState other_start = other;
        std::uint32_t other_next = 0;
        ASSERT_TRUE(emu::run_decoded(decoded, other, flash, other_next));
        EXPECT_EQ(other_next, next) << "trial " << trial;
        for (int r = 0; r < 15; ++r) {
            if (used & (1u << r))
                EXPECT_EQ(other.r[r], s.r[r]) << "r" << r << " depends on an unused register, trial " << trial;
            else
                EXPECT_EQ(other.r[r], other_start.r[r]) << "unused r" << r << " changed, trial " << trial;
        }
        if (used & 0x8000)
            EXPECT_EQ(other.nzcv, s.nzcv) << "trial " << trial;
        else
            EXPECT_EQ(other.nzcv, other_start.nzcv) << "unused flags changed, trial " << trial;
        if (HasFailure()) {
            for (std::uint16_t hw : body) ADD_FAILURE() << std::hex << "instruction 0x" << hw;
            break;
        }
        ++blocks;
        instructions += static_cast<int>(body.size());
    }
    uc_close(uc);
    EXPECT_EQ(blocks, 3000);
    EXPECT_GT(instructions, 6000);
    EXPECT_GT(branches, 1000);
}

// What it must refuse: stores, stack and system instructions, calls, and
// loads it may not make.
TEST(LoopSim, RefusesWhatIsNotAPlainLoadOrRegisterOperation) {
    struct NoMemory final : emu::LoopMemory {
        bool load(std::uint32_t, unsigned, std::uint32_t&) override { return false; }
    } none;
    for (std::uint16_t hw : {0x6008, 0x8008, 0x7008, 0x5008, 0x9000, 0xB500, 0xBD00, 0xB082, 0xB672, 0xBF30,
                             0x4770, 0x4780, 0xDF00, 0xDE00, 0xBE00, 0x6808, 0xC901, 0x4685}) {
        std::uint8_t one[2] = {static_cast<std::uint8_t>(hw), static_cast<std::uint8_t>(hw >> 8)};
        emu::ThumbState s;
        s.r[1] = 0x20000000;
        std::uint32_t next = 0;
        std::uint16_t used = 0;
        EXPECT_FALSE(emu::run_block(one, base, 2, s, none, next, used)) << std::hex << "0x" << hw;
    }
    // An unaligned word load faults on the core: refused before memory is asked.
    struct Any final : emu::LoopMemory {
        int asked = 0;
        bool load(std::uint32_t, unsigned, std::uint32_t& v) override {
            ++asked;
            v = 0;
            return true;
        }
    } any;
    const std::uint8_t ldr[2] = {0x08, 0x68};  // ldr r0, [r1]
    emu::ThumbState s;
    s.r[1] = 0x20000002;
    std::uint32_t next = 0;
    std::uint16_t used = 0;
    EXPECT_FALSE(emu::run_block(ldr, base, 2, s, any, next, used));
    EXPECT_EQ(any.asked, 0);
    s.r[1] = 0x20000004;
    EXPECT_TRUE(emu::run_block(ldr, base, 2, s, any, next, used));
    EXPECT_EQ(any.asked, 1);
}

}  // namespace
