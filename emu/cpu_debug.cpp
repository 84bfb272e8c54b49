// The core under a debugger: breakpoints and watchpoints set in the engine
// (our interpreter checks breakpoints as operations of their blocks and
// watches at the access, stopping after the accessing instruction), single
// steps through the engine's call before every instruction (on only while
// needed; with Unicorn, watchpoint stops too).
//
// Time: a block's cycles are charged when it starts. A stop before one of its
// instructions leaves the rest charged but not run; the block the run resumes
// with is that rest, so its cycles are not charged again (mark_resume).
#include <algorithm>
#include <cstring>

#include "emu/cpu.hpp"
#include "emu/cpu_debug.hpp"
#include "sim/debug_ids.hpp"

namespace emu {

namespace {

constexpr std::uint32_t xpsr_t = 1u << 24;
constexpr std::uint32_t dhcsr = 0xE000EDF0;
// DHCSR: C_DEBUGEN, and C_HALT with S_HALT and S_REGRDY while halted.
constexpr std::uint32_t dhcsr_running = 0x00000001, dhcsr_halted = 0x00030003;
// Host time, not simulated time: the interrupt callback is asked at most once per 20 ms, however
// often debug_poll is called.
constexpr auto poll_period = std::chrono::milliseconds(20);

// gdb's signal numbers.
constexpr int sig_int = 2, sig_ill = 4, sig_trap = 5, sig_bus = 10, sig_segv = 11;

// Works by adding n to the value of Reg::r0, so it needs r0..r12, sp, lr and pc to stay
// consecutive in Reg, in gdb's order. xpsr does not go through here.
Reg core_reg_id(unsigned n) { return static_cast<Reg>(static_cast<unsigned>(Reg::r0) + n); }

// Picks the signal from the wording of the fault, so the texts passed to fault() matter here.
// "unaligned" is tested first; "instruction" gives SIGILL only without "fetch", since a failed
// instruction fetch is a memory fault and gets SIGSEGV like the rest.
int fault_signal(const std::string& what) {
    if (what.find("unaligned") != std::string::npos) return sig_bus;
    if (what.find("instruction") != std::string::npos && what.find("fetch") == std::string::npos) return sig_ill;
    return sig_segv;
}

}  // namespace

void Cpu::enable_debug(std::function<bool()> interrupt_requested) {
    dbg_ = std::make_unique<CpuDebug>();
    dbg_->interrupt_requested = std::move(interrupt_requested);
    dbg_->stop_at_access = kind_ == CoreKind::thumb;
    no_loops_ = kind_ != CoreKind::thumb;
    update_loop_tries();
}

void Cpu::disable_debug() {
    if (!dbg_) return;
    for (auto& [addr, bp] : dbg_->breakpoints) core_->set_breakpoint(addr, false);
    for (auto& w : dbg_->watchpoints) core_->set_watch(w.from, w.to, w.kind != 'w', w.kind != 'r', false);
    if (dbg_->have_code_hook) core_->trace_code(false);
    // The block the run goes on with keeps its credit (see resume_block).
    if (dbg_->charged && reg(Reg::pc) == dbg_->stop_pc) {
        Block& b = block(dbg_->stop_pc);
        resume_credit_ = dbg_->credit;
        b.mark |= mark_resume;
        update_charge(b);
        clk_.cond_pending = false;
    }
    dbg_.reset();
    no_loops_ = false;
    update_loop_tries();
}

// Records the stop for debug_run to return once run() has ended. charged is true for stops before
// an instruction of a block already paid for, and false for those from debug_poll, debug_handler
// and debug_fault.
void Cpu::debug_stop(DebugStop s, bool charged) {
    dbg_->stop = std::move(s);
    dbg_->charged = charged;
    stop(Stop::debug);
}

bool Cpu::debug_poll() {
    CpuDebug& d = *dbg_;
    const auto now = std::chrono::steady_clock::now();
    if (now < d.next_poll) return false;
    d.next_poll = now + poll_period;
    if (!d.interrupt_requested || !d.interrupt_requested()) return false;
    DebugStop s;
    s.why = DebugStop::Why::interrupt;
    s.signal = sig_int;
    debug_stop(s, false);
    return true;
}

// The block a stopped run resumes with was charged before the stop, up to
// its end or a cut (resume_credit_).
void Cpu::resume_block(Block& b) {
    b.mark &= static_cast<std::uint8_t>(~mark_resume);
    update_charge(b);
    clk_.pend -= std::min(clk_.pend, resume_credit_);  // on_block adds the whole block back
    resume_credit_ = 0;
}

bool Cpu::debug_handler(std::uint32_t addr, const std::string& report) {
    CpuDebug& d = *dbg_;
    // Continuing from a handler stop must not stop at the same place again. The skip is used up at
    // once, so a later entry of the handler stops as usual.
    if (d.skip_handler == addr) {
        d.skip_handler.reset();
        return true;
    }
    DebugStop s;
    s.why = DebugStop::Why::handler;
    s.signal = faulted_ ? fault_signal(last_fault_) : sig_segv;
    s.what = report;
    debug_stop(s, false);
    return true;
}

// A fault passes here twice when it is delivered. The first call reports it, leaves it pending and
// returns true; debug_run then sets fault_taken, and the second call clears both flags and returns
// false so that the core takes it.
bool Cpu::debug_fault() {
    CpuDebug& d = *dbg_;
    if (d.fault_taken) {
        d.fault_taken = d.fault_reported = false;
        return false;
    }
    DebugStop s;
    // The debugger sees the faulting instruction, and if the fault is dropped the run repeats from
    // there.
    set_reg(Reg::pc, fault_pc_);
    // An exact comparison: the text must stay the same as the one given to fault() for bkpt.
    if (fault_what_ == "breakpoint (bkpt)") {
        // A debugger halts at bkpt instead of the fault.
        fault_pending_ = false;
        s.why = DebugStop::Why::trap;
        s.signal = sig_trap;
    } else {
        d.fault_reported = true;
        s.why = DebugStop::Why::fault;
        s.signal = fault_signal(fault_what_);
        s.what = "hard fault: " + fault_what_ + " at " + image_.describe(fault_pc_);
    }
    debug_stop(s, false);
    return true;
}

Cpu::DebugStop Cpu::debug_run(sim::Ticks end, bool step, bool deliver) {
    CpuDebug& d = *dbg_;
    if (d.locked) return d.stop;
    if (fault_pending_ && d.fault_reported) {
        if (deliver) {
            d.fault_taken = true;
        } else {
            fault_pending_ = false;
            d.fault_reported = false;
        }
    }
    const std::uint32_t pc = reg(Reg::pc);
    if (d.charged && pc == d.stop_pc) {
        Block& b = block(pc);
        resume_credit_ = d.credit;
        b.mark |= mark_resume;
        update_charge(b);
        clk_.cond_pending = false;  // the resumed block sets it again
    } else if (d.charged) {
        advance();  // the rest of the block, charged, is not run: its time passes all the same
    }
    d.charged = false;
    d.skip_breakpoint.reset();
    if (d.breakpoints.count(pc)) d.skip_breakpoint = pc;
    d.skip_handler.reset();
    if (d.stop.why == DebugStop::Why::handler && pc == d.stop_pc) d.skip_handler = pc;
    d.stepping = step;
    d.step_started = false;
    d.step_from = pc;
    d.watch_hit = false;

    const bool need_hook = step || (!d.stop_at_access && !d.watchpoints.empty());
    // Skipped loop passes read memory unseen (they store nothing).
    no_loops_ = step || !d.stop_at_access ||
                std::any_of(d.watchpoints.begin(), d.watchpoints.end(), [](const CpuDebug::Watchpoint& w) { return w.kind != 'w'; });
    if (need_hook != d.have_code_hook) {
        core_->trace_code(need_hook);
        d.have_code_hook = need_hook;
    }

    d.stop = DebugStop{};
    stop_ = Stop::none;
    const int status = run(end);
    d.stepping = false;
    if (status == 3) {
        d.locked = true;
        d.stop = DebugStop{};
        d.stop.why = DebugStop::Why::lockup;
        d.stop.signal = sig_segv;
        d.stop.what = report_;
    } else if (stop_ != Stop::debug) {
        d.stop = DebugStop{};  // the end of the run
    }
    d.stop_pc = reg(Reg::pc);
    return d.stop;
}

// Called before an instruction runs. A watch hit noted by on_watch during the previous instruction
// becomes a stop here, so pc is already past the access. It is tested before the step, so a
// stepped instruction that hits a watchpoint reports the watchpoint.
void Cpu::on_debug_code(std::uint32_t addr) {
    CpuDebug& d = *dbg_;
    if (stop_ != Stop::none) return;
    if (d.watch_hit) {
        d.watch_hit = false;
        DebugStop s;
        s.why = DebugStop::Why::watchpoint;
        s.signal = sig_trap;
        s.watch = d.hit_kind;
        s.data_addr = d.hit_addr;
        debug_stop(s, true);
        return;
    }
    if (!d.stepping) return;
    // The first call of a step lets its instruction run and the second stops. Stepping a 2-byte
    // instruction at 0x08000100 returns here for 0x08000100 and stops at 0x08000102.
    if (!d.step_started) {
        d.step_started = true;
        // Else an exception was entered first: stop before its handler runs.
        if (addr == d.step_from) return;
    }
    DebugStop s;
    s.why = DebugStop::Why::step;
    s.signal = sig_trap;
    debug_stop(s, true);
}

void Cpu::on_breakpoint(std::uint32_t addr) {
    CpuDebug& d = *dbg_;
    if (stop_ != Stop::none) return;
    if (d.skip_breakpoint == addr) {
        d.skip_breakpoint.reset();
        return;
    }
    auto it = d.breakpoints.find(addr);
    if (it == d.breakpoints.end()) return;
    DebugStop s;
    s.why = DebugStop::Why::breakpoint;
    s.signal = sig_trap;
    s.hardware = it->second.hardware;
    debug_stop(s, true);
}

void Cpu::on_watch(bool write, std::uint32_t addr, int size) {
    CpuDebug& d = *dbg_;
    if (d.watch_hit || stop_ != Stop::none) return;
    const std::uint32_t end = addr + static_cast<std::uint32_t>(size);
    for (const auto& w : d.watchpoints) {
        if (end <= w.addr || addr >= w.addr + w.len) continue;
        if (w.kind != 'a' && (w.kind == 'w') != write) continue;
        if (d.stop_at_access || core_->can_undo_access(addr, size, write)) {
            // Before the accessing instruction, as the architecture reports a
            // watchpoint: the debugger steps over it to show the new value.
            DebugStop s;
            s.why = DebugStop::Why::watchpoint;
            s.signal = sig_trap;
            s.watch = w.kind;
            s.data_addr = std::max(addr, w.addr);
            debug_stop(s, true);
            return;
        }
        d.watch_hit = true;
        d.hit_kind = w.kind;
        d.hit_addr = std::max(addr, w.addr);
        return;
    }
}

bool Cpu::set_breakpoint(std::uint32_t addr, bool hardware, bool insert) {
    CpuDebug& d = *dbg_;
    addr &= ~1u;
    auto it = d.breakpoints.find(addr);
    if (!insert) {
        if (it == d.breakpoints.end()) return true;
        core_->set_breakpoint(addr, false);
        d.breakpoints.erase(it);
    } else if (it != d.breakpoints.end()) {
        it->second.hardware = hardware;
        return true;
    } else {
        CpuDebug::Breakpoint bp;
        bp.hardware = hardware;
        if (!core_->set_breakpoint(addr, true)) return false;
        d.breakpoints[addr] = bp;
    }
    debug_mark_around(addr);
    return true;
}

std::size_t Cpu::breakpoint_count() const { return dbg_ ? dbg_->breakpoints.size() : 0; }
bool Cpu::has_breakpoint(std::uint32_t addr) const { return dbg_ && dbg_->breakpoints.count(addr & ~1u); }
std::size_t Cpu::watchpoint_count() const { return dbg_ ? dbg_->watchpoints.size() : 0; }
bool Cpu::has_watchpoint(std::uint32_t addr, std::uint32_t len, char kind) const {
    return dbg_ && std::any_of(dbg_->watchpoints.begin(), dbg_->watchpoints.end(), [&](const CpuDebug::Watchpoint& w) {
               return w.addr == addr && w.len == len && w.kind == kind;
           });
}
void Cpu::set_debug_running(bool running) {
    if (dbg_) dbg_->running = running;
}

void Cpu::debug_mark(Block& b, std::uint32_t addr) {
    b.mark &= static_cast<std::uint8_t>(~mark_break);
    if (!dbg_ || b.size == 0) return;
    const std::uint32_t off = addr - flash_base < flash_size ? addr - flash_base : addr;
    for (const auto& [a, bp] : dbg_->breakpoints) {
        const std::uint32_t o = a - flash_base < flash_size ? a - flash_base : a;
        if (o >= off && o < off + b.size) b.mark |= mark_break;
    }
}

// The flash blocks that hold addr (one starts at most a page before it).
void Cpu::debug_mark_around(std::uint32_t addr) {
    const std::uint32_t off = addr - flash_base < flash_size ? addr - flash_base : addr;
    if (off >= flash_size) return;
    for (std::uint32_t start = off > 1024 ? off - 1024 : 0; start <= off; start += 2) {
        Block& b = flash_blocks_[start >> 1];
        if (b.size == 0 || start + b.size <= off) continue;
        debug_mark(b, flash_base + start);
        update_charge(b);
    }
}

bool Cpu::set_watchpoint(std::uint32_t addr, std::uint32_t len, char kind, bool insert) {
    CpuDebug& d = *dbg_;
    if (len == 0 || addr + len - 1 < addr) return false;
    // Every byte mapped: memory, or a register of the board model.
    for (std::uint32_t a = addr; a - addr < len; a = (a | 3u) + 1) {
        std::uint8_t byte = 0;
        if (!read_memory(a, &byte, 1) && !(is_mmio(a) && m_.maps(a & ~3u))) return false;
        if ((a | 3u) == 0xFFFFFFFFu) break;
    }
    auto it = std::find_if(d.watchpoints.begin(), d.watchpoints.end(),
                           [&](const CpuDebug::Watchpoint& w) { return w.addr == addr && w.len == len && w.kind == kind; });
    if (!insert) {
        if (it != d.watchpoints.end()) {
            core_->set_watch(it->from, it->to, kind != 'w', kind != 'r', false);
            d.watchpoints.erase(it);
        }
        return true;
    }
    if (it != d.watchpoints.end()) return true;
    // Wide enough for a word access that starts below the range, within its region.
    const std::uint32_t below = addr & ~3u;
    const std::uint32_t from = addr >= sram_base && below < sram_base ? sram_base : below;
    CpuDebug::Watchpoint w{addr, len, kind, from, addr + len - 1};
    if (!core_->set_watch(w.from, w.to, kind != 'w', kind != 'r', true)) return false;
    d.watchpoints.push_back(w);
    return true;
}

// xpsr is put together from the engine's four flag bits, a Thumb bit that is always set and the
// innermost active exception. Z and C set inside exception 15 give 0x6100000F. Numbers above 16
// read as 0.
std::uint32_t Cpu::core_reg(unsigned n) const {
    if (n < 16) {
        const std::uint32_t v = reg(core_reg_id(n));
        return n == 15 ? v & ~1u : v;
    }
    if (n == 16) {
        const std::uint32_t ipsr = active_.empty() ? 0u : static_cast<std::uint32_t>(active_.back());
        return (reg(Reg::xpsr) & 0xF0000000u) | xpsr_t | ipsr;
    }
    return 0;
}

void Cpu::set_core_reg(unsigned n, std::uint32_t v) {
    if (n < 15) {
        set_reg(core_reg_id(n), v);
    } else if (n == 15) {
        set_reg(Reg::pc, v & ~1u);
    } else if (n == 16) {
        // The flags only: the exception number and the Thumb bit are the core's.
        const std::uint32_t ipsr = active_.empty() ? 0u : static_cast<std::uint32_t>(active_.back());
        set_reg(Reg::xpsr, (v & 0xF0000000u) | xpsr_t | ipsr);
    }
}

bool Cpu::debug_read(std::uint32_t addr, std::uint8_t* out, std::uint32_t n) {
    if (n == 0) return true;
    if (read_memory(addr, out, n)) return true;
    if (addr + n < addr) return false;
    if (addr >= sim::ids::system_base && addr + n <= sim::ids::system_end) {
        for (std::uint32_t i = 0; i < n; ++i) out[i] = sim::system_memory_byte(addr + i);
        return true;
    }
    if (addr >= dhcsr && addr + n <= dhcsr + 4) {
        const std::uint32_t v = dbg_ && !dbg_->running ? dhcsr_halted : dhcsr_running;
        for (std::uint32_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(v >> (8 * (addr + i - dhcsr)));
        return true;
    }
    if (!is_mmio(addr) || !is_mmio(addr + n - 1) || addr + n < addr) return false;
    // Registers: whole aligned words through the board model.
    for (std::uint32_t i = 0; i < n;) {
        const std::uint32_t a = (addr + i) & ~3u;
        if (!m_.maps(a)) return false;
        const std::uint32_t v = m_.read(a, 4);
        for (std::uint32_t k = (addr + i) - a; k < 4 && i < n; ++k, ++i) out[i] = static_cast<std::uint8_t>(v >> (8 * k));
    }
    return true;
}

bool Cpu::debug_write(std::uint32_t addr, const std::uint8_t* in, std::uint32_t n) {
    if (n == 0) return true;
    if (addr + n < addr) return false;
    if (std::uint8_t* p = sram_at(addr, n)) {
        std::memcpy(p, in, n);
        core_->code_changed(addr, n);
        for (auto& [a, b] : other_blocks_) b.size = 0;
        return true;
    }
    if (const Place p = place(addr, n); p.in_flash()) {
        const std::uint32_t off = p.offset;
        // As a flash programmer would: the code is decoded again.
        std::memcpy(flash_.data() + off, in, n);
        core_->code_changed(off, n);
        core_->code_changed(flash_base + off, n);
        for (Block& b : flash_blocks_) b.size = 0;
        std::fill(after_.begin(), after_.end(), Cycles{unknown_after, 0});
        return true;
    }
    if (!is_mmio(addr) || !is_mmio(addr + n - 1)) return false;
    for (std::uint32_t i = 0; i < n;) {
        const std::uint32_t a = addr + i;
        const unsigned size = (a % 4 == 0 && n - i >= 4) ? 4 : (a % 2 == 0 && n - i >= 2) ? 2 : 1;
        if (!m_.maps(a & ~3u)) return false;
        std::uint32_t v = 0;
        for (unsigned k = 0; k < size; ++k) v |= static_cast<std::uint32_t>(in[i + k]) << (8 * k);
        m_.write(a, v, size);
        i += size;
    }
    return true;
}

// ---------------------------------------------------------------- reset

void Cpu::debug_reset() {
    reset_core();
    m_.forget();
    if (!dbg_) return;
    CpuDebug& d = *dbg_;
    d.stop = DebugStop{};
    d.charged = d.fault_reported = d.fault_taken = d.locked = false;
    d.stop_pc = reg(Reg::pc);
}

}  // namespace emu
