#include "emu/fast_forward.hpp"

#include <unicorn/unicorn.h>

#include <algorithm>

namespace emu {

namespace {

// Register of mask bit n: r0..r12, SP, LR, and the flags at bit 15.
constexpr int reg_id[16] = {UC_ARM_REG_R0, UC_ARM_REG_R1, UC_ARM_REG_R2,  UC_ARM_REG_R3,
                            UC_ARM_REG_R4, UC_ARM_REG_R5, UC_ARM_REG_R6,  UC_ARM_REG_R7,
                            UC_ARM_REG_R8, UC_ARM_REG_R9, UC_ARM_REG_R10, UC_ARM_REG_R11,
                            UC_ARM_REG_R12, UC_ARM_REG_SP, UC_ARM_REG_LR, UC_ARM_REG_APSR_NZCV};

}  // namespace

int FastForward::read_regs(std::uint16_t mask, std::uint32_t* out) const {
    int ids[max_regs];
    void* ptrs[max_regs];
    int n = 0;
    for (int r = 0; r < max_regs; ++r) {
        if (!(mask & (1u << r))) continue;
        ids[n] = reg_id[r];
        out[n] = 0;
        ptrs[n] = &out[n];
        ++n;
    }
    if (n) uc_reg_read_batch(uc_, ids, ptrs, n);
    return n;
}

void FastForward::start(std::uint32_t addr, std::uint16_t writes, LoopHead& head, std::uint64_t now,
                        std::uint64_t limit) {
    mask_ = static_cast<std::uint16_t>(head.mask | writes);
    read_regs(mask_, saved_);
    head_ = addr;
    seen_ = writes;
    start_ = now;
    limit_ = limit;
    active_ = true;
}

std::uint64_t FastForward::confirm(LoopHead& head, std::uint64_t now) {
    auto miss = [&] {
        if (head.fails < 255) ++head.fails;
        return std::uint64_t{0};
    };
    const std::uint64_t period = now - start_;
    // Registers written that were not saved: learn them for the next attempt.
    if (seen_ & ~mask_) {
        head.mask = static_cast<std::uint16_t>(mask_ | seen_);
        return miss();
    }
    // An event may have fallen due during the pass: the state may have moved.
    if (period == 0 || now >= limit_) return miss();
    std::uint32_t regs[max_regs];
    const int n = read_regs(mask_, regs);
    if (!std::equal(regs, regs + n, saved_)) return miss();
    head.fails = 0;
    head.period = static_cast<std::uint16_t>(std::min<std::uint64_t>(period, 0xFFFF));
    // Whole passes that end before the event.
    const std::uint64_t passes = (limit_ - 1 - now) / period;
    skipped_passes_ += passes;
    skipped_cycles_ += passes * period;
    return passes * period;
}

}  // namespace emu
