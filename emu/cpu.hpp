// The Cortex-M0 of the STM32F072CB on an instruction engine (core.hpp): memory,
// exception entry and return as the core does them, faults, and time from the
// cycles of the code run.
#pragma once
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "emu/core.hpp"
#include "emu/cycle_stats.hpp"
#include "emu/cycles.hpp"
#include "emu/elf_image.hpp"
#include "emu/fast_forward.hpp"
#include "emu/machine.hpp"
#include "emu/memory_map.hpp"

namespace emu {

// Cycles per call of one watched function, interrupts during the call included.
struct CallRecord {
    std::string name;
    std::uint32_t address = 0;
    std::uint64_t entries = 0;
    std::optional<std::uint64_t> first_entry;  // cycle count at the first entry
    CycleStats cycles;                         // the completed calls
    // Calls during which one of the marker functions was entered.
    CycleStats marked_cycles;
};

class Cpu;
struct CpuDebug;  // cpu_debug.hpp

// Told of exception entries and returns and of the watched calls (--timeline).
class CpuListener {
public:
    virtual void exception_entered(int n) = 0;
    virtual void exception_returned(int n) = 0;
    // start: the cycle count at the call's entry, which names the call.
    virtual void call_entered(std::size_t watched, std::uint64_t start) = 0;
    virtual void call_returned(std::size_t watched, std::uint64_t start) = 0;

protected:
    ~CpuListener() = default;
};

// The DMA's view of memory: flash (and its alias) and SRAM.
class CoreMemoryPort final : public sim::MemoryPort {
public:
    explicit CoreMemoryPort(const Cpu& cpu) : sim::MemoryPort(true), cpu_(cpu) {}
    bool read(std::uint32_t addr, unsigned bytes, std::uint32_t& value) override;
    sim::MemoryView view(std::uint32_t addr) override;

private:
    const Cpu& cpu_;
};

class Cpu final : public CoreHooks, private FastForward::Env {
public:
    // Maps memory, loads the image and sets the reset state. Check error().
    Cpu(const ElfImage& image, BoardMachine& machine, CoreKind engine = CoreKind::thumb);
    ~Cpu();
    Cpu(const Cpu&) = delete;
    Cpu& operator=(const Cpu&) = delete;
    const std::string& error() const { return error_; }

    // Runs until the machine's clock reaches end. 0, or 3 when the firmware
    // faulted / reached its fault handler (see report()).
    int run(sim::Ticks end);
    // From a board event during run(): the run ends at the machine's time now,
    // and a later run() (the debugger's next continue) ends there too.
    void end_now() {
        end_ = cap_ = m_.now();
        set_budget(0, 0);
        loud_at_ = no_loud;
    }
    const std::string& report() const { return report_; }

    // Memory as the core sees it (flash, its alias at 0, SRAM).
    bool read_memory(std::uint32_t addr, void* out, std::uint32_t bytes) const;
    // The flash, its alias or the SRAM around addr: both engines run on these
    // arrays, which stay where they are for the core's life.
    sim::MemoryView memory_view(std::uint32_t addr) const;

    // ---- measurements
    // Watch calls of the function at `address`; returns its index in calls().
    // With markers, calls during which a marker function ran are also kept apart.
    std::size_t watch_function(const std::string& name, std::uint32_t address);
    void add_marker(std::size_t watched, std::size_t marker);
    const std::vector<CallRecord>& calls() const { return calls_; }
    std::uint64_t cycles() const { return synced_ + clk_.pend; }   // since reset, idle included
    std::uint64_t idle_cycles() const { return idle_; }
    std::uint32_t lowest_sp() const { return lowest_sp_; }
    std::uint32_t initial_sp() const { return initial_sp_; }
    std::uint64_t exceptions_taken() const { return exceptions_; }
    double wall_seconds() const { return wall_s_; }

    // Polling loops skipped up to the next event (on unless switched off).
    void set_fast_forward(bool on) {
        ff_.enabled = on;
        update_loop_tries();
    }
    const FastForward& fast_forward() const { return ff_; }
    // Turns of counted polls the engine counted instead of running, and their cycles.
    std::uint64_t poll_turns() const { return clk_.poll_turns; }
    std::uint64_t poll_cycles() const { return clk_.poll_cycles; }
    // The lowest address the stack may use: going below it ends the run as a
    // fault (the link reserves only so much above the static data).
    void set_stack_floor(std::uint32_t floor) { stack_floor_ = floor; }

    // Called once for each block the first time it runs (its start and size),
    // for --coverage. Unset, nothing of it runs.
    void on_first_run(std::function<void(std::uint32_t, std::uint32_t)> f) { first_run_ = std::move(f); }
    void set_listener(CpuListener* l) { listener_ = l; }
    // The machine's time with the cycles run since its last update.
    sim::Ticks now_ticks() const { return m_.now() + clk_.pend * ticks_per_cycle(); }

    // Handlers whose entry ends the run (HardFault_Handler, Default_Handler).
    void add_stop_address(std::uint32_t address, std::string name);

    // ---- debugging (the GDB server); nothing of it is active until enable_debug()
    struct DebugStop {
        enum class Why { end, breakpoint, watchpoint, step, interrupt, trap, fault, handler, lockup };
        Why why = Why::end;
        int signal = 0;               // as gdb numbers signals (5 SIGTRAP, 11 SIGSEGV, ...)
        bool hardware = false;        // breakpoint: set as a hardware breakpoint
        char watch = 0;               // watchpoint: 'w' write, 'r' read, 'a' access
        std::uint32_t data_addr = 0;  // watchpoint: the address accessed
        std::string what;             // fault, handler, lockup: the one-line report
    };
    // interrupt_requested is polled while the target runs (a debugger's Ctrl-C).
    void enable_debug(std::function<bool()> interrupt_requested);
    void disable_debug();
    // Runs until end, a stop for the debugger or a lockup; with step, one
    // instruction. A fault reported at the latest halt is taken when deliver is
    // set (the core enters HardFault), else dropped (the instruction runs again).
    DebugStop debug_run(sim::Ticks end, bool step, bool deliver);
    bool set_breakpoint(std::uint32_t addr, bool hardware, bool insert);
    // Watchpoints on any mapped address (flash, SRAM, a register of the board).
    bool set_watchpoint(std::uint32_t addr, std::uint32_t len, char kind, bool insert);
    std::size_t breakpoint_count() const;
    bool has_breakpoint(std::uint32_t addr) const;
    std::size_t watchpoint_count() const;
    bool has_watchpoint(std::uint32_t addr, std::uint32_t len, char kind) const;
    // Whether the core runs on while the debugger looks (DHCSR's halt bits).
    void set_debug_running(bool running);
    // 0..12 r0..r12, 13 sp, 14 lr, 15 pc, 16 xpsr.
    std::uint32_t core_reg(unsigned n) const;
    void set_core_reg(unsigned n, std::uint32_t v);
    // The special registers: Reg::msp, psp, primask or control. CONTROL keeps
    // SPSEL alone; written in handler mode it stays 0. MSP and PSP keep bits 31:2.
    std::uint32_t special_reg(Reg r) const;
    void set_special_reg(Reg r, std::uint32_t v);
    // The core as at reset: no exception active (the board's NVIC told so),
    // no fault pending, r0..r12 and PSP zero, PRIMASK and CONTROL clear, the
    // event register clear, MSP and PC from the vector table.
    void reset_core();
    // The same for a debugger, after the board's reset: the latest halt forgotten.
    void debug_reset();
    // Memory as the debugger sees it: flash, SRAM, and the registers of the
    // board model (with their read side effects, as on the chip).
    bool debug_read(std::uint32_t addr, std::uint8_t* out, std::uint32_t n);
    bool debug_write(std::uint32_t addr, const std::uint8_t* in, std::uint32_t n);

    // What the instruction engine reports.
    void on_block(std::uint32_t addr, std::uint32_t size) override;
    void on_interrupt(std::uint32_t trap) override;
    std::uint64_t on_mmio_read(std::uint32_t addr, unsigned size) override;
    void on_mmio_write(std::uint32_t addr, unsigned size, std::uint64_t value) override;
    std::uint64_t on_mmio_peek(std::uint32_t addr, unsigned size) override;
    bool on_bad_access(BadAccess type, std::uint32_t addr, int size) override;
    void on_debug_code(std::uint32_t addr) override;
    void on_breakpoint(std::uint32_t addr) override;
    void on_watch(bool write, std::uint32_t addr, int size) override;

private:
    static constexpr std::uint64_t max_budget = 1024;  // cycles between clock syncs at most
    // An instruction boundary inside a block: its offset and the block's
    // cycles before it (zero wait states, and what LATENCY 1 adds).
    struct Step {
        std::uint16_t off = 0, base = 0, extra = 0;
        bool mem = false;  // an instruction before it may access a register (a load or store off the stack)
    };
    struct Block {
        BlockCost cost;
        std::uint32_t size = 0;  // 0: not decoded
        std::uint8_t mark = 0;   // stop / entry / return-watch
        // Ends in b<cond> to the next instruction: its condition + 1 (taken or
        // not, it goes on there; the flags tell the cycles).
        std::uint8_t cond_to_next = 0;
        std::uint32_t watched = 0;  // entry of calls_[watched - 1]
        std::uint32_t returns = 0;  // open watched calls that return here
        LoopHead loop;
        const LoopBlock* loop_code = nullptr;  // in loop_code_ once decoded for the fast-forward
        std::vector<Step> steps;  // its instruction boundaries, once an event fell inside it
    };
    enum Mark : std::uint8_t { mark_stop = 1, mark_entry = 2, mark_return = 4, mark_resume = 8, mark_break = 16, mark_first = 32 };
    enum class Stop { none, end, fault, halt, debug };
    struct ActiveCall {
        std::size_t watched;
        std::uint32_t ret, sp;
        std::uint64_t start;
        std::uint64_t marker_entries;
    };

    Block& block(std::uint32_t addr);
    void decode(Block& b, std::uint32_t addr, std::uint32_t size);
    // After b's cost or marks changed: what the engine may charge for it.
    void update_charge(const Block& b);
    // A block's cycles at the flash wait states now, a final b<cond> not taken.
    std::uint32_t cycles_of(const Block& b) const { return b.cost.base + (latency_ ? b.cost.flash_extra : 0u); }
    // FLASH_ACR.LATENCY, and what the engine counts from it.
    void set_latency(unsigned latency);
    // Whether the engine may try loops (the fast-forward is on, no debugger).
    void update_loop_tries();
    // The cycles to the next event that is not quiet and to the next event of
    // any kind, and what the engine tells from them.
    void set_budget(std::uint64_t budget, std::uint64_t ff_budget);
    [[gnu::noinline]] void block_start(std::uint32_t addr, std::uint32_t size);  // on_block's general case
    // The block before ended in a conditional branch: charged when it was taken.
    void settle_branch(std::uint32_t addr) {
        if (!clk_.cond_pending) return;
        clk_.cond_pending = false;
        if (addr != clk_.cond_next) clk_.pend += 2 + latency_;
    }
    // The block before ended in b<cond> to the next instruction: charged
    // from the flags it left.
    void settle_to_next() {
        if (!cond_to_next_) return;
        if (condition_holds(cond_to_next_ - 1u, reg(Reg::apsr))) clk_.pend += 2 + latency_;
        cond_to_next_ = 0;
    }
    static bool condition_holds(unsigned cond, std::uint32_t apsr);
    // The block's own cycles, and what its end leaves for the next block start.
    void charge(std::uint32_t addr, std::uint32_t size, const Block& b) {
        clk_.pend += cycles_of(b);
        if (b.cond_to_next) [[unlikely]] {
            cond_to_next_ = b.cond_to_next;
            clk_.check_exc = true;  // the next block start comes to the hook
        } else if (b.cost.cond_branch) {
            clk_.cond_pending = true;
            clk_.cond_next = addr + size;
        }
        if (b.cost.masks) clk_.check_exc = true;
        if (b.cost.sp_unknown) clk_.sp_reread = true;
    }
    void special(std::uint32_t addr, Block& b);
    bool events_inside(std::uint32_t addr, Block& b, std::uint64_t& synced);
    std::uint64_t cycles_left(std::uint32_t pc, bool with_it);
    std::uint64_t access_back();
    void advance_to_access(std::uint64_t back);
    // A pure block where a polling loop may begin: the target of a backward
    // branch between pure blocks, or entered from other code (the loop's
    // first pass) unless that has kept failing there.
    bool loop_candidate(std::uint32_t addr, const Block& b) const {
        if (clk_.prev_pure) return addr <= clk_.prev_addr;
        return b.loop.period != 0 || b.loop.fails < 8;
    }
    // The next event leaves room for a try of the fast-forward (told cheaply by its budget).
    bool room_for(const LoopHead& head) const {
        return ff_budget_ >= max_budget || (ff_budget_ > clk_.pend && ff_budget_ - clk_.pend >= FastForward::need(head));
    }
    [[gnu::noinline]] std::uint32_t mmio_read(std::uint32_t addr, unsigned size);  // on_mmio_read's general case
    // After a register access: an exception it made pending is taken at the
    // next block start. Asked now, as nothing can change the answer before
    // then (every sync and access asks again), so that the next block need
    // not stop to ask when nothing is pending.
    void pending_check() {
        if (m_.pending_exception(false) != 0) clk_.check_exc = true;
    }
    bool boundary(std::uint32_t addr);
    void sync();
    void advance();
    sim::Ticks ticks_per_cycle() const;
    void refresh_budget();
    FastForward::BlockView view(std::uint32_t addr) override;
    const std::uint8_t* code(std::uint32_t addr, std::uint32_t size) const;
    bool load(std::uint32_t addr, unsigned bytes, std::uint32_t& value) override;
    std::uint64_t horizon() const;
    int pending_now();
    bool enter_exception(int n, std::uint32_t ret);
    void start_handler(int n, std::uint32_t lr);
    void exception_return(std::uint32_t exc);
    int priority_of(int n) const;
    int execution_priority() const;
    void fault(const std::string& what, std::uint32_t pc);
    void take_fault();
    void halt(std::string report);
    void unhook_return(std::uint32_t ret);
    void stack_lowered(std::uint32_t sp, std::uint32_t pc);
    void stop(Stop why);
    std::uint32_t reg(Reg r) const { return core_->reg(r); }
    void set_reg(Reg r, std::uint32_t v) { core_->set_reg(r, v); }
    std::uint8_t* sram_at(std::uint32_t addr, std::uint32_t bytes);
    bool debug_poll();
    void resume_block(Block& b);
    bool debug_handler(std::uint32_t addr, const std::string& report);
    bool debug_fault();
    void debug_stop(DebugStop s, bool charged);
    // A block holding a breakpoint is marked: never part of a skipped loop.
    void debug_mark(Block& b, std::uint32_t addr);
    void debug_mark_around(std::uint32_t addr);

    const ElfImage& image_;
    BoardMachine& m_;
    std::unique_ptr<Core> core_;
    std::string error_, report_;
    std::vector<std::uint8_t> flash_, sram_;
    CoreMemoryPort port_{*this};

    std::vector<Block> flash_blocks_;                 // by (addr & 0x1FFFF) / 2
    std::vector<BlockCharge> charges_;                // the same, as the engine charges them
    std::unordered_map<std::uint32_t, Block> other_blocks_;
    std::unordered_map<std::uint32_t, std::string> stop_names_;
    std::deque<LoopBlock> loop_code_;  // decoded pure flash blocks (a deque: they stay put)

    // Time.
    sim::Ticks end_ = 0;
    sim::Ticks cap_ = ~sim::Ticks{0};  // set by end_now()
    BlockClock clk_;  // shared with the engine (see core.hpp)
    std::uint64_t ff_budget_ = 0;  // pend at which the next event of any kind falls due
    std::uint64_t synced_ = 0, idle_ = 0;
    unsigned latency_ = 0;
    std::uint8_t cond_to_next_ = 0;  // see settle_to_next
    // The pend at which the next loud event falls due, if a block it falls
    // inside must be looked at (events_inside; see refresh_budget).
    static constexpr std::uint64_t no_loud = ~std::uint64_t{0};
    std::uint64_t loud_at_ = no_loud;
    // The block running was cut short at cut_addr_ (0: not), cut_rest_ of its cycles before its end.
    std::uint32_t cut_addr_ = 0;
    std::uint64_t cut_rest_ = 0;
    std::uint64_t resume_credit_ = 0;  // see resume_block
    // cycles_after of each flash halfword, once asked (base unknown_after: not yet).
    static constexpr std::uint16_t unknown_after = 0xFFFF;
    std::vector<Cycles> after_ = std::vector<Cycles>(flash_size / 2, Cycles{unknown_after, 0});
    mutable std::uint32_t per_cycle_hz_ = 0;
    mutable sim::Ticks per_cycle_ = 1;
    FastForward ff_;

    // Exceptions and faults.
    std::vector<int> active_;        // innermost last
    bool event_ = false;             // the event register (WFE)
    bool returned_ = false;          // an exception return ended the engine's run (not a fault)
    std::uint64_t exceptions_ = 0;
    Stop stop_ = Stop::none;
    bool fault_pending_ = false;
    std::string fault_what_;
    std::uint32_t fault_pc_ = 0;
    bool faulted_ = false;           // a fault was taken (for the report at the handler)
    std::string last_fault_;

    // Measurements.
    std::vector<CallRecord> calls_;
    std::vector<std::vector<std::size_t>> markers_;
    std::vector<ActiveCall> open_;
    std::uint32_t lowest_sp_ = 0, initial_sp_ = 0, stack_floor_ = 0;
    double wall_s_ = 0;

    std::unique_ptr<CpuDebug> dbg_;  // while a debugger is attached
    CoreKind kind_ = CoreKind::thumb;
    // The loop fast-forward stands aside (a step, a watch on reads, Unicorn under a debugger).
    bool no_loops_ = false;
    std::function<void(std::uint32_t, std::uint32_t)> first_run_;
    CpuListener* listener_ = nullptr;
};

}  // namespace emu
