// Fast-forward of polling loops on the emulated core.
//
// At the head of a loop of pure blocks (loads, register operations and
// branches: BlockCost::pure), the loop's passes are run by a small interpreter
// (loop_sim) instead of the engine: on the same registers, reading the same
// memory and only registers whose reads have no side effect and whose values
// only an event or a write can change (BoardMachine::peek_if_stable). Only whole
// passes that end before the next event are run so, each at the cycle cost the
// core would count; the pass that reaches the event, and a pass that leaves the
// loop, are left to the core. A pass that brings the registers back to where
// they were is a fixed point: the passes up to the event are then counted, not
// run. So the cycle count, the loop's exit and every interrupt come exactly as
// running the loop would give.
#pragma once
#include <cstdint>

#include "emu/core.hpp"
#include "emu/loop_sim.hpp"

namespace emu {

// What a block remembers as a loop head between attempts.
struct LoopHead {
    std::uint16_t mask = 0;    // registers the loop uses (0: not yet known)
    std::uint16_t period = 0;  // cycles of one pass last time (0: not yet known)
    std::uint8_t fails = 0;    // attempts in a row that ran no pass
    std::uint8_t wait = 0;     // after many fails: attempts left out
};

class FastForward {
public:
    struct BlockView {
        std::uint32_t size = 0;    // 0: not translated yet
        std::uint32_t cycles = 0;  // as the core counts it, branch not taken
        std::uint32_t taken = 0;   // added when its conditional branch is taken
        bool cond = false;
        bool pure = false;
        const LoopBlock* code = nullptr;  // decoded once; null: not one the interpreter runs
    };
    // The core's view of code and memory for the interpreter.
    class Env : public LoopMemory {
    public:
        virtual BlockView view(std::uint32_t addr) = 0;

    protected:
        ~Env() = default;
    };

    void attach(Core* core, Env* env) {
        core_ = core;
        env_ = env;
    }

    bool enabled = true;

    // At the entry of the block at addr, a pure block where a loop may begin
    // (Cpu::loop_candidate). now: the core's cycle count; limit: the count at which
    // the next event (or the end of the run) falls due. Returns the cycles of
    // the passes run (the registers are then those after them).
    std::uint64_t at_head(std::uint32_t addr, LoopHead& head, std::uint64_t now, std::uint64_t limit);

    // The room a try needs: two passes of the loop at a head last time, and no
    // less than min_room (a try costs about what the core spends running that
    // many cycles of a poll, so shorter waits are left to it).
    static constexpr std::uint64_t min_room = 256;
    static std::uint64_t need(const LoopHead& head) {
        const std::uint64_t two = head.period ? 2u * head.period : 8u;
        return two > min_room ? two : min_room;
    }

    std::uint64_t skipped_cycles() const { return skipped_cycles_; }
    std::uint64_t skipped_passes() const { return skipped_passes_; }

private:
    Core* core_ = nullptr;
    Env* env_ = nullptr;
    std::uint64_t skipped_cycles_ = 0, skipped_passes_ = 0;
};

}  // namespace emu
