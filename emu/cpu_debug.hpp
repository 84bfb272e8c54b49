// The core's state while a debugger is attached: breakpoints, watchpoints,
// the step in progress and why the core halted latest (see Cpu::debug_run).
#pragma once
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <vector>

#include "emu/cpu.hpp"

namespace emu {

struct CpuDebug {
    std::function<bool()> interrupt_requested;
    std::chrono::steady_clock::time_point next_poll{};

    struct Breakpoint {
        bool hardware = false;
    };
    std::map<std::uint32_t, Breakpoint> breakpoints;
    struct Watchpoint {
        std::uint32_t addr, len;
        char kind;  // 'w', 'r', 'a'
        std::uint32_t from, to;  // the range the engine watches
    };
    std::vector<Watchpoint> watchpoints;
    bool have_code_hook = false;  // every instruction traced: steps (and watchpoint stops with Unicorn)
    bool stop_at_access = true;   // the engine stops after the instruction from the watch hook
    bool running = false;         // the core runs on while the debugger looks

    // The run in progress.
    bool stepping = false, step_started = false;
    std::uint32_t step_from = 0;
    bool watch_hit = false;
    char hit_kind = 0;
    std::uint32_t hit_addr = 0;
    std::optional<std::uint32_t> skip_breakpoint;  // the resumed instruction
    std::optional<std::uint32_t> skip_handler;     // a handler stop resumed from

    // Why and where the core halted latest.
    Cpu::DebugStop stop;
    std::uint32_t stop_pc = 0;
    bool charged = false;          // the block at stop_pc was charged but did not run
    std::uint64_t credit = 0;      // then: its cycles charged from stop_pc on (to its end or its cut)
    bool fault_reported = false;   // the pending fault was shown to the debugger
    bool fault_taken = false;      // and is to be taken now
    bool locked = false;
};

}  // namespace emu
