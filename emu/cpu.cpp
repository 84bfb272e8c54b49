#include "emu/cpu.hpp"

#include "emu/cpu_debug.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <utility>

#include "emu/thumb_decode.hpp"
#include "sim/hex.hpp"

namespace emu {
namespace {

using sim::hex;

constexpr std::uint32_t flash_acr = reg::flash::base;
constexpr unsigned exception_cycles = 16;
constexpr std::uint32_t xpsr_t = 1u << 24;
constexpr std::uint32_t xpsr_aligned = 1u << 9;
constexpr std::uint32_t xpsr_q = 1u << 27;
constexpr std::uint32_t control_spsel = 2;
constexpr std::uint32_t invstate_trap = 18;  // Unicorn's number for it
constexpr std::uint32_t scr = 0xE000ED10;
constexpr std::uint32_t scr_sevonpend = 1u << 4;
constexpr std::uint32_t exc_return_handler = 0xFFFFFFF1;
constexpr std::uint32_t exc_return_thread_msp = 0xFFFFFFF9;
constexpr std::uint32_t exc_return_thread_psp = 0xFFFFFFFD;
constexpr std::uint32_t exc_return_base = 0xF0000000;

}  // namespace

bool CoreMemoryPort::read(std::uint32_t addr, unsigned bytes, std::uint32_t& value) {
    // A one- or two-byte read fills only part of the word, so the rest has to be zero beforehand.
    value = 0;
    return cpu_.read_memory(addr, &value, bytes);
}

sim::MemoryView CoreMemoryPort::view(std::uint32_t addr) { return cpu_.memory_view(addr); }

Cpu::Cpu(const ElfImage& image, BoardMachine& machine, CoreKind engine)
    : image_(image),
      m_(machine),
      flash_(flash_size, 0xFF),
      sram_(sram_size, 0),
      flash_blocks_(flash_size / 2),
      charges_(flash_size / 2) {
    for (const Segment& s : image.segments()) {
        // A size past 32 bits fits nowhere (and must not wrap around).
        const std::size_t n = s.bytes.size();
        const Place p = n <= flash_size ? place(s.address, static_cast<std::uint32_t>(n)) : Place{};
        if (p) {
            std::memcpy((p.in_flash() ? flash_ : sram_).data() + p.offset, s.bytes.data(), n);
        } else {
            error_ = "image segment at " + hex(s.address) + " (" + std::to_string(n) + " bytes) lies outside flash and SRAM";
            return;
        }
    }
    const CoreMemory memory{flash_.data(), sram_.data()};
    kind_ = engine;
    if (engine == CoreKind::unicorn) {
        core_ = make_unicorn_core(memory, *this, error_);
        if (!core_) return;
    } else {
        core_ = make_thumb_core(memory, *this);
    }
    ff_.attach(core_.get(), this);
    core_->share_clock(&clk_, charges_.data(), &m_.kept());
    m_.set_memory_port(&port_);

    // Reset: SP from word 0, PC from word 1 of the table at 0.
    std::uint32_t sp = 0, pc = 0;
    std::memcpy(&sp, flash_.data(), 4);
    std::memcpy(&pc, flash_.data() + 4, 4);
    initial_sp_ = lowest_sp_ = clk_.lowest_sp = sp;
    set_reg(Reg::msp, sp);
    set_reg(Reg::sp, sp);
    set_reg(Reg::pc, pc & ~1u);
    set_reg(Reg::xpsr, xpsr_t);
}

Cpu::~Cpu() {
    // The port is a member of this object, so the board must let go of it before it is destroyed.
    m_.set_memory_port(nullptr);
    core_.reset();  // before the memory it runs on
}

bool Cpu::read_memory(std::uint32_t addr, void* out, std::uint32_t bytes) const {
    const Place p = place(addr, bytes);
    if (!p) return false;
    std::memcpy(out, (p.in_flash() ? flash_ : sram_).data() + p.offset, bytes);
    return true;
}

sim::MemoryView Cpu::memory_view(std::uint32_t addr) const {
    const Place p = place(addr);
    if (!p) return {};
    if (p.in_flash()) return {flash_.data(), p.base, flash_size};
    return {sram_.data(), sram_base, sram_size};
}

std::uint8_t* Cpu::sram_at(std::uint32_t addr, std::uint32_t bytes) {
    const Place p = place(addr, bytes);
    return p.area == Place::sram ? sram_.data() + p.offset : nullptr;
}

// ---------------------------------------------------------------- measurements

std::size_t Cpu::watch_function(const std::string& name, std::uint32_t address) {
    CallRecord r;
    r.name = name;
    r.address = address & ~1u;
    calls_.push_back(std::move(r));
    markers_.emplace_back();
    Block& b = block(address & ~1u);
    // The size after the push is the index plus one; special() subtracts the one again.
    b.watched = static_cast<std::uint32_t>(calls_.size());
    b.mark |= mark_entry;
    update_charge(b);
    return calls_.size() - 1;
}

// Both arguments are indexes returned by watch_function(). A call of watched during which marker
// is entered also counts in its marked_cycles.
void Cpu::add_marker(std::size_t watched, std::size_t marker) { markers_.at(watched).push_back(marker); }

void Cpu::add_stop_address(std::uint32_t address, std::string name) {
    address &= ~1u;
    stop_names_[address] = std::move(name);
    Block& b = block(address);
    b.mark |= mark_stop;
    // A marked block must lose its entry in the charge table, or the core would charge it without
    // calling the hook and the stop would be missed.
    update_charge(b);
}

// ---------------------------------------------------------------- blocks and time

Cpu::Block& Cpu::block(std::uint32_t addr) {
    if (const std::uint32_t off = flash_offset(addr); off < flash_size) return flash_blocks_[off >> 1];
    return other_blocks_[addr];
}

void Cpu::decode(Block& b, std::uint32_t addr, std::uint32_t size) {
    std::vector<std::uint8_t> code(size);
    const bool ok = read_memory(addr, code.data(), size);
    const bool in_flash = addr < sram_base;
    b.cost = ok ? block_cost(code.data(), size, in_flash) : BlockCost{};
    b.size = size;
    b.steps.clear();
    b.cond_to_next = 0;
    if (ok && b.cost.cond_branch && size >= 2) {
        const unsigned hw = code[size - 2] | code[size - 1] << 8;
        if ((hw & 0xF0FF) == 0xD0FF) b.cond_to_next = static_cast<std::uint8_t>(((hw >> 8) & 15) + 1);
    }
    b.loop_code = nullptr;
    if (dbg_) debug_mark(b, addr);
    // A block not yet run goes to the hook until it has (coverage).
    if (first_run_) b.mark |= mark_first;
    update_charge(b);
}

void Cpu::update_charge(const Block& b) {
    if (&b < flash_blocks_.data() || &b >= flash_blocks_.data() + flash_blocks_.size()) return;
    BlockCharge& c = charges_[static_cast<std::size_t>(&b - flash_blocks_.data())];
    const BlockCharge was = c;
    c = BlockCharge{};
    // What on_block and block_start do for it without more ado; the rest stays with the hook.
    if (b.size != 0 && !b.mark && !b.cost.masks && !b.cost.sp_unknown && !b.cond_to_next) {
        c.cycles = static_cast<std::uint16_t>(cycles_of(b));
        c.size = static_cast<std::uint16_t>(b.size);
        c.sp_min = b.cost.sp_min;
        c.flags = (b.cost.cond_branch ? BlockCharge::cond : 0) | (b.cost.pure ? BlockCharge::pure : 0) |
                  (b.loop.period != 0 || b.loop.fails < 8 ? BlockCharge::may_head : 0) |
                  (b.cost.lowers_sp ? BlockCharge::lowers_sp : 0);
    }
    if (c.size != was.size || c.cycles != was.cycles || ((c.flags ^ was.flags) & BlockCharge::lowers_sp))
        ++clk_.charges_changed;
}

void Cpu::set_latency(unsigned latency) {
    const bool changed = latency != latency_;
    latency_ = latency;
    // Set even when the latency is unchanged, so the first call puts the value in the clock
    // whatever the latency is.
    clk_.taken = static_cast<std::uint8_t>(2 + latency);
    if (!changed) return;
    ++clk_.charges_changed;
    // Blocks with size 0 have not run yet; decode() works out their charge with the latency of
    // that time.
    for (const Block& b : flash_blocks_)
        if (b.size) update_charge(b);
}

void Cpu::update_loop_tries() {
    clk_.try_loops = ff_.enabled && !no_loops_;
    set_budget(clk_.budget, ff_budget_);
}

// budget limits how far ordinary blocks may run before a sync, ff_budget how far the loop
// fast-forward may look ahead.
void Cpu::set_budget(std::uint64_t budget, std::uint64_t ff_budget) {
    clk_.budget = budget;
    ff_budget_ = ff_budget;
    // A pure block with room for a try (room_for at its least need) goes to the hook.
    constexpr std::uint64_t room = FastForward::min_room;
    // One more than the highest pending count that still leaves room for a try. With ff_budget 100
    // and a room of 30 it would be 71: at 70 pending cycles exactly 30 remain. A budget at
    // max_budget counts as unlimited.
    clk_.loop_below = !clk_.try_loops        ? 0
                      : ff_budget >= max_budget ? ~std::uint64_t{0}
                      : ff_budget >= room       ? ff_budget - room + 1
                                                : 0;
}

void Cpu::refresh_budget() {
    const sim::Ticks now = m_.now();
    if (now >= end_ || !m_.powered()) {
        set_budget(0, 0);
        loud_at_ = no_loud;
        return;
    }
    const sim::Ticks per_cycle = ticks_per_cycle();
    const auto cycles_to = [&](sim::Ticks event) -> std::uint64_t {
        const sim::Ticks due = std::min(event, end_);
        const sim::Ticks ahead = due > now ? due - now : 0;
        const sim::Ticks cycles = per_cycle == 1 ? ahead : (ahead + per_cycle - 1) / per_cycle;
        return std::clamp<std::uint64_t>(cycles, 1, max_budget);
    };
    // With the fast paths on, the core runs through quiet events: the reads
    // they change are told ahead (BoardMachine::peek_if_stable), and the next sync
    // runs them at their own times. The loop fast-forward, which looks at the
    // board as it is, stops at every event.
    const std::uint64_t any = cycles_to(m_.next_event());
    const sim::Ticks loud = m_.next_loud_event();
    const std::uint64_t to_loud = cycles_to(loud);
    set_budget(clk_.try_loops ? to_loud : any, any);
    // A block a loud event falls inside is looked at (events_inside; a quiet
    // one pends nothing, and accesses see it at their own cycle all the same),
    // the same with the fast paths on or off; not at the run's end or a sync.
    loud_at_ = loud < end_ && to_loud < max_budget ? to_loud : no_loud;
}

// ---------------------------------------------------------------- what the loop fast-forward sees

FastForward::BlockView Cpu::view(std::uint32_t addr) {
    FastForward::BlockView v;
    if (addr >= sram_base) return v;
    Block& b = addr - flash_base < flash_size ? flash_blocks_[(addr - flash_base) >> 1] : block(addr);
    v.size = b.size;
    v.cycles = cycles_of(b);
    v.taken = 2 + latency_;
    v.cond = b.cost.cond_branch;
    v.pure = b.cost.pure && !b.mark && !b.cond_to_next;
    if (v.pure && v.size) {
        if (b.loop_code == nullptr) {
            LoopBlock& d = loop_code_.emplace_back();
            const std::uint8_t* c = code(addr, b.size);
            if (c != nullptr) decode_block(c, addr, b.size, d);
            b.loop_code = &d;
        }
        if (b.loop_code->ok) v.code = b.loop_code;
    }
    return v;
}

const std::uint8_t* Cpu::code(std::uint32_t addr, std::uint32_t size) const {
    const Place p = place(addr, size);
    return p.in_flash() ? flash_.data() + p.offset : nullptr;
}

// Reads for the loop fast-forward without catching up the board. False means that the board could
// not answer for the moment clk_.pend cycles from its own time, and no real read is made instead.
bool Cpu::load(std::uint32_t addr, unsigned bytes, std::uint32_t& value) {
    value = 0;
    std::uint32_t word = 0;
    if (addr < periph_base) return read_memory(addr, &value, bytes);
    if (!m_.peek_if_stable(addr, bytes, word, clk_.pend, ticks_per_cycle())) return false;
    value = narrow(word, addr, bytes);
    return true;
}

// The cycle count at which the next event or the end of the run falls due.
std::uint64_t Cpu::horizon() const {
    const sim::Ticks now = m_.now();
    const sim::Ticks due = std::min(m_.next_event(), end_);
    if (due <= now) return synced_;
    const sim::Ticks per_cycle = ticks_per_cycle();
    // Counted from synced_, because m_.now() does not include clk_.pend. With synced_ at 1000, an
    // event 10 ticks ahead and 3 ticks per cycle, the result is 1004.
    return synced_ + (due - now + per_cycle - 1) / per_cycle;
}

sim::Ticks Cpu::ticks_per_cycle() const {
    const std::uint32_t hz = m_.core_hz();
    // The division is done only when the core clock changes. The result is a whole number of ticks
    // and at least 1, also for a clock of 0 Hz.
    if (hz != per_cycle_hz_) {
        per_cycle_hz_ = hz;
        per_cycle_ = hz ? std::max<sim::Ticks>(1, sim::ticks_per_second / hz) : 1;
    }
    return per_cycle_;
}

void Cpu::sync() {
    // This has to come first: refresh_budget() measures from the board's time, which advance()
    // moves.
    advance();
    refresh_budget();
}

// Moves the pending cycles to the board. synced_ plus clk_.pend is the same before and after, so
// the total count does not jump.
void Cpu::advance() {
    if (clk_.pend) {
        m_.cpu_cycles(clk_.pend);
        synced_ += clk_.pend;
        clk_.pend = 0;
    }
}

void Cpu::stop(Stop why) {
    // The first reason stays, except that halt and debug replace any other: a run stopped for its
    // end still becomes a halt when a report follows.
    if (stop_ == Stop::none || why == Stop::halt || why == Stop::debug) stop_ = why;
    core_->stop();
}

bool Cpu::condition_holds(unsigned cond, std::uint32_t apsr) {
    const bool n = apsr >> 31, z = (apsr >> 30) & 1, c = (apsr >> 29) & 1, v = (apsr >> 28) & 1;
    bool r = false;
    switch (cond >> 1) {
    case 0: r = z; break;
    case 1: r = c; break;
    case 2: r = n; break;
    case 3: r = v; break;
    case 4: r = c && !z; break;
    case 5: r = n == v; break;
    case 6: r = !z && n == v; break;
    default: return true;
    }
    return (cond & 1) ? !r : r;
}

// Returns the number of the exception to enter now, or 0 for none. An active HardFault or NMI
// holds back everything else.
int Cpu::pending_now() {
    // HardFault and NMI outrank every configurable priority.
    for (int a : active_)
        if (a == 3 || a == 2) return 0;
    // PRIMASK only holds back what is pending: read it only when something is.
    const int any = m_.pending_exception(false);
    if (any == 0 || !(reg(Reg::primask) & 1)) return any;
    return m_.pending_exception(true);
}

// True means that the block at addr must not run now, because the run stops, the debugger took
// over or an exception was entered.
bool Cpu::boundary(std::uint32_t addr) {
    if (clk_.pend >= clk_.budget) {
        sync();
        if (m_.now() >= end_ || !m_.powered()) {
            stop(Stop::end);
            return true;
        }
        if (dbg_ && debug_poll()) return true;
        // Events that ran during the sync may have raised an interrupt.
        clk_.check_exc = true;
    }
    if (clk_.check_exc) {
        clk_.check_exc = false;
        if (int n = pending_now()) return enter_exception(n, addr);
    }
    return false;
}

// Most blocks on Unicorn: decoded, in flash, unmarked, not lowering the stack,
// with nothing due or pending at their start and no loop to try there. They
// get the same steps as block_start, without the rest of its work in
// registers. Our engine charges most of these itself (BlockClock), and what
// it charges must stay what this does.
void Cpu::on_block(std::uint32_t addr, std::uint32_t size) {
    cut_addr_ = 0;
    if (cond_to_next_) [[unlikely]]
        settle_to_next();
    const std::uint32_t off = flash_offset(addr);
    if (off < flash_size && stop_ == Stop::none && !clk_.sp_reread) [[likely]] {
        Block& b = flash_blocks_[off >> 1];
        if (b.size == size && !b.mark && !b.cost.lowers_sp) {
            settle_branch(addr);
            // The interrupt check after a register access: nothing pending at all
            // is the usual answer.
            if (clk_.pend < clk_.budget && clk_.check_exc && m_.pending_exception(false) == 0) clk_.check_exc = false;
            if (clk_.pend + cycles_of(b) <= clk_.budget && !clk_.check_exc) {
                bool plain = true;
                if (ff_.enabled && !no_loops_) {
                    const bool pure = b.cost.pure && !b.cond_to_next;
                    plain = !(pure && loop_candidate(addr, b) && room_for(b.loop));
                    if (plain) {
                        clk_.prev_pure = pure;
                        clk_.prev_addr = addr;
                    }
                }
                if (plain) {
                    charge(addr, size, b);
                    return;
                }
            }
        }
    }
    block_start(addr, size);
}

void Cpu::block_start(std::uint32_t addr, std::uint32_t size) {
    if (stop_ != Stop::none) return;
    if (addr - sram_base < sram_size) [[unlikely]]
        core_->sram_code();
    Block& b = block(addr);
    if (b.size != size) decode(b, addr, size);
    settle_to_next();
    settle_branch(addr);
    // The rest of a block a debugger halted in goes on as the block would
    // have: no sync, exception or event inside it here (its start saw to them).
    const bool resumed = b.mark & mark_resume;
    if (!resumed && (clk_.pend >= clk_.budget || clk_.check_exc)) {
        if (boundary(addr)) return;
    }
    if (b.mark || b.cost.lowers_sp || clk_.sp_reread) {
        special(addr, b);
        if (stop_ != Stop::none) return;
        if (b.mark & mark_resume) resume_block(b);
        if (b.mark & mark_first) [[unlikely]] {
            b.mark &= static_cast<std::uint8_t>(~mark_first);
            update_charge(b);
            first_run_(addr, size);
        }
    }
    if (ff_.enabled && !no_loops_) {
        // Maybe a polling loop (see loop_candidate). The budget tells cheaply
        // whether the next event leaves room for passes.
        const bool pure = b.cost.pure && !b.mark && !b.cond_to_next && addr < sram_base;
        if (pure && loop_candidate(addr, b) && room_for(b.loop)) {
            clk_.pend += ff_.at_head(addr, b.loop, cycles(), horizon());
            update_charge(b);  // whether it may still head a loop
        }
        clk_.prev_pure = pure;
        clk_.prev_addr = addr;
    }
    // A loud event falls due inside the block: see events_inside.
    std::uint64_t synced = 0;
    if (!resumed && clk_.pend < loud_at_ && clk_.pend + cycles_of(b) > loud_at_) {
        if (events_inside(addr, b, synced)) return;
    }
    charge(addr, size, b);
    clk_.pend -= synced;  // given to the board already
}

// The block at addr, not yet charged, has a loud event falling due inside.
// At the instruction boundary where one does, the block runs only up to
// there (true; the next block start syncs and takes what is pending) if an
// instruction before it may access a register (that access comes before the
// event) or if an exception can be taken there once the board is brought up
// to it. Else the block runs whole (false); synced: its cycles given to the
// board already.
bool Cpu::events_inside(std::uint32_t addr, Block& b, std::uint64_t& synced) {
    if (b.steps.empty()) {
        // Its instruction boundaries, once.
        const bool in_flash = addr < sram_base;
        const std::uint8_t* c = code(addr, b.size);
        if (c == nullptr) {
            const Place p = place(addr, b.size);
            if (p.area != Place::sram) return false;
            c = sram_.data() + p.offset;
        }
        Step at;
        for (std::uint32_t off = 0; off < b.size;) {
            const std::uint16_t hw = static_cast<std::uint16_t>(c[off] | c[off + 1] << 8);
            const std::uint32_t len = is_32bit(hw) && off + 4 <= b.size ? 4 : 2;
            const BlockCost one = block_cost(c + off, len, in_flash);
            if (len == 2) {
                // Stack accesses reach SRAM, not a register.
                const Insn d = decode16(hw, addr + off);
                const bool on_stack = d.k == k_push || d.k == k_pop || ((d.k == k_ldr_ri || d.k == k_str_ri) && d.b == 13);
                if (accesses_memory(d.k) && !on_stack) at.mem = true;
            }
            off += len;
            at.off = static_cast<std::uint16_t>(off);
            at.base = static_cast<std::uint16_t>(at.base + one.base);
            at.extra = static_cast<std::uint16_t>(at.extra + one.flash_extra);
            if (off < b.size) b.steps.push_back(at);
        }
        if (b.steps.empty()) b.steps.push_back(Step{0, 0, 0});  // one instruction: no boundary inside
    }
    const std::uint64_t total = cycles_of(b);
    for (const Step& st : b.steps) {
        if (st.off == 0) break;
        const std::uint64_t upto = st.base + (latency_ ? st.extra : 0u);
        if (clk_.pend + (upto - synced) < loud_at_) continue;
        clk_.pend += upto - synced;
        // An access before the boundary comes before the event: the block is
        // cut there, and the next block start syncs. Else the board is
        // brought up to the boundary now.
        bool cut = st.mem;
        if (!cut) {
            synced = upto;
            sync();
            cut = m_.now() < end_ && m_.powered() && pending_now() != 0;
            if (!cut) continue;
        }
        cut_addr_ = addr + st.off;
        cut_rest_ = total - std::min(total, upto);
        clk_.check_exc = true;
        clk_.prev_pure = false;
        core_->cut_at(cut_addr_);
        return true;
    }
    return false;
}

void Cpu::special(std::uint32_t addr, Block& b) {
    if (b.cost.lowers_sp || clk_.sp_reread) {
        clk_.sp_reread = false;
        stack_lowered(reg(Reg::sp) + b.cost.sp_min, addr);
        if (stop_ != Stop::none) return;
    }
    if (!b.mark) return;
    if (b.mark & mark_stop) {
        // The return address in the frame the handler was entered with.
        auto interrupted = [&] {
            std::uint32_t ret = 0;
            read_memory((reg(Reg::lr) == exc_return_thread_psp ? reg(Reg::psp) : reg(Reg::sp)) + 24, &ret, 4);
            return image_.describe(ret);
        };
        std::string rep;
        const std::string& name = stop_names_[addr];
        if (faulted_) {
            rep = last_fault_;
        } else if (!active_.empty() && active_.back() >= 16) {
            const int n = active_.back();
            rep = "unhandled interrupt: IRQ " + std::to_string(n - 16) + " (exception " + std::to_string(n) +
                  ") reached " + name + ", interrupting " + interrupted();
        } else if (!active_.empty()) {
            rep = "unhandled exception " + std::to_string(active_.back()) + " reached " + name + ", interrupting " +
                  interrupted();
        } else {
            rep = name + " reached from " + image_.describe(reg(Reg::lr) & ~1u);
        }
        if (!dbg_ || !debug_handler(addr, rep)) halt(rep);
        return;
    }
    if (b.mark & mark_return) {
        {
            const std::uint32_t sp = reg(Reg::sp);
            for (std::size_t i = open_.size(); i-- > 0;) {
                if (open_[i].ret != addr || open_[i].sp != sp) continue;
                const std::uint64_t now = cycles();
                // Calls above it that never returned normally are dropped.
                for (std::size_t j = open_.size(); j-- > i;) {
                    const ActiveCall c = open_[j];
                    if (j == i) {
                        CallRecord& r = calls_[c.watched];
                        r.cycles.add(now - c.start);
                        if (listener_) listener_->call_returned(c.watched, c.start);
                        std::uint64_t marks = 0;
                        for (std::size_t k : markers_[c.watched]) marks += calls_[k].entries;
                        if (marks != c.marker_entries) r.marked_cycles.add(now - c.start);
                    }
                    unhook_return(c.ret);
                    open_.pop_back();
                }
                break;
            }
        }
    }
    if (b.mark & mark_entry) {
        const std::size_t w = b.watched - 1;
        ActiveCall c{w, reg(Reg::lr) & ~1u, reg(Reg::sp), cycles(), 0};
        // A loop back to the first instruction is not a new call (a recursive
        // call has a lower SP).
        for (const ActiveCall& o : open_)
            if (o.watched == w && o.ret == c.ret && o.sp == c.sp) return;
        CallRecord& r = calls_[w];
        ++r.entries;
        if (!r.first_entry) r.first_entry = cycles();
        for (std::size_t k : markers_[w]) c.marker_entries += calls_[k].entries;
        open_.push_back(c);
        if (listener_) listener_->call_entered(w, c.start);
        Block& rb = block(c.ret);
        if (rb.returns++ == 0) {
            rb.mark |= mark_return;
            update_charge(rb);
        }
    }
}

// The block at pc takes the stack down to sp (checked before it runs).
void Cpu::stack_lowered(std::uint32_t sp, std::uint32_t pc) {
    // Only a new low goes on, so the floor is tested once for each depth and not on each block.
    if (sp >= lowest_sp_) return;
    lowest_sp_ = clk_.lowest_sp = sp;
    if (sp < stack_floor_)
        halt("stack overflow: SP " + hex(sp) + " below the reserved stack (" + hex(stack_floor_) + " .. " +
             hex(initial_sp_) + ") at " + image_.describe(pc));
}

void Cpu::unhook_return(std::uint32_t ret) {
    Block& r = block(ret);
    // Keeps the count from wrapping below zero.
    if (r.returns == 0) return;
    if (--r.returns == 0) {
        r.mark &= static_cast<std::uint8_t>(~mark_return);
        update_charge(r);
    }
}

// ---------------------------------------------------------------- exceptions

// Entry (ARMv6-M B1.5.6): the frame on the stack in use, 8-byte aligned
// (xPSR bit 9 tells), the xPSR as it is; then handler mode on the main stack.
bool Cpu::enter_exception(int n, std::uint32_t ret) {
    const bool thread = active_.empty();
    const bool process = thread && (reg(Reg::control) & control_spsel);
    const std::uint32_t sp = reg(Reg::sp);
    const std::uint32_t xpsr = reg(Reg::xpsr);
    const std::uint32_t frame = (sp - 32) & ~7u;
    std::uint8_t* p = sram_at(frame, 32);
    if (!p) {
        halt("lockup: stack pointer " + hex(sp) + " outside SRAM on entry to exception " + std::to_string(n) +
             " at " + image_.describe(ret));
        return true;
    }
    const std::uint32_t words[8] = {reg(Reg::r0),  reg(Reg::r1), reg(Reg::r2),
                                    reg(Reg::r3),  reg(Reg::r12), reg(Reg::lr),
                                    ret & ~1u,
                                    (xpsr & ~xpsr_aligned) | (frame != sp - 32 ? xpsr_aligned : 0)};
    std::memcpy(p, words, sizeof words);
    if (!process) stack_lowered(frame, ret);  // the reserved stack is the main one
    set_reg(Reg::sp, frame);
    if (process) set_reg(Reg::control, 0);  // still in thread mode: SP is the main stack from here
    clk_.prev_pure = false;
    clk_.pend += exception_cycles + latency_;
    clk_.cond_pending = false;
    start_handler(n, thread ? (process ? exc_return_thread_psp : exc_return_thread_msp) : exc_return_handler);
    return true;
}

// Fetches the vector of exception n and runs its handler with LR = lr. A
// vector with bit 0 clear would run in ARM state: the handler's first
// instruction takes an INVSTATE HardFault instead.
void Cpu::start_handler(int n, std::uint32_t lr) {
    std::uint32_t vector = 0;
    read_memory(static_cast<std::uint32_t>(4 * n), &vector, 4);
    set_reg(Reg::lr, lr);
    set_reg(Reg::xpsr, (reg(Reg::xpsr) & 0xF0000000u) | xpsr_t | static_cast<std::uint32_t>(n));
    set_reg(Reg::pc, vector | 1u);
    active_.push_back(n);
    if (n != 3) m_.exception_entered(n);
    if (listener_) listener_->exception_entered(n);
    ++exceptions_;
    event_ = true;
    if (vector & 1u) return;
    set_reg(Reg::xpsr, reg(Reg::xpsr) & ~xpsr_t);
    fault("invalid state (INVSTATE): the vector of exception " + std::to_string(n) + " is " + hex(vector) +
              ", bit 0 clear",
          vector);
    take_fault();
}

// Return (B1.5.8): EXC_RETURN decoded and checked against the active
// exceptions. The reserved values, a return to thread mode with another
// exception still active and a return to handler mode with none to return to
// take a HardFault (the frame stays where it is).
void Cpu::exception_return(std::uint32_t exc) {
    set_reg(Reg::xpsr, reg(Reg::xpsr) | xpsr_t);
    if (active_.empty()) {
        fault("exception return in thread mode", reg(Reg::lr));
        take_fault();
        return;
    }
    const int n = active_.back();
    const bool to_thread = exc == exc_return_thread_msp || exc == exc_return_thread_psp;
    std::string bad;
    if (!to_thread && exc != exc_return_handler)
        bad = "reserved EXC_RETURN " + hex(exc);
    else if (to_thread && active_.size() > 1)
        bad = "return to thread mode (" + hex(exc) + ") with exception " + std::to_string(active_[active_.size() - 2]) +
              " still active";
    else if (!to_thread && active_.size() == 1)
        bad = "return to handler mode (" + hex(exc) + ") with no other exception active";
    if (!bad.empty()) {
        fault("exception return from exception " + std::to_string(n) + ": " + bad, exc & ~1u);
        take_fault();
        return;
    }
    const bool process = exc == exc_return_thread_psp;
    const std::uint32_t sp = process ? reg(Reg::psp) : reg(Reg::sp);
    const std::uint8_t* p = sram_at(sp, 32);
    if (!p) {
        halt("lockup: stack pointer " + hex(sp) + " outside SRAM on return from exception " + std::to_string(n));
        return;
    }
    active_.pop_back();
    if (n != 3) m_.exception_returned(n);
    if (listener_) listener_->exception_returned(n);
    clk_.prev_pure = false;
    clk_.pend += exception_cycles;
    clk_.cond_pending = false;
    event_ = true;
    // Tail-chain: the next pending exception runs on the same frame, with the same EXC_RETURN.
    if (int next = pending_now()) {
        start_handler(next, exc);
        return;
    }
    std::uint32_t w[8];
    std::memcpy(w, p, sizeof w);
    set_reg(Reg::r0, w[0]);
    set_reg(Reg::r1, w[1]);
    set_reg(Reg::r2, w[2]);
    set_reg(Reg::r3, w[3]);
    set_reg(Reg::r12, w[4]);
    set_reg(Reg::lr, w[5]);
    set_reg(Reg::pc, w[6] | 1u);
    // The frame's xPSR as it is (no Q bit on this core; a clear T bit faults
    // at the first instruction), in thread mode before the stack is switched.
    set_reg(Reg::xpsr, w[7] & ~(xpsr_aligned | xpsr_q));
    if (process) set_reg(Reg::control, control_spsel);
    set_reg(Reg::sp, sp + 32 + ((w[7] & xpsr_aligned) ? 4 : 0));
    clk_.check_exc = true;  // a lower-priority exception may now run
}

// The priority of exception n: NMI -2, HardFault -1, else 0..3 as set.
int Cpu::priority_of(int n) const {
    if (n == 2) return -2;
    if (n == 3) return -1;
    const std::uint32_t at = n >= 16 ? 0xE000E400u + static_cast<std::uint32_t>(n - 16)
                                     : 0xE000ED18u + static_cast<std::uint32_t>(n - 4);
    return static_cast<int>((m_.peek(at & ~3u) >> ((at & 3u) * 8u + 6u)) & 3u);
}

// What an exception must outrank to be taken: the active ones' and PRIMASK's.
int Cpu::execution_priority() const {
    int p = (reg(Reg::primask) & 1) ? 0 : 256;
    for (int a : active_) p = std::min(p, priority_of(a));
    return p;
}

// ---------------------------------------------------------------- special registers and reset

std::uint32_t Cpu::special_reg(Reg r) const {
    switch (r) {
    case Reg::msp:
    case Reg::psp:
    case Reg::primask:
    case Reg::control:
        return reg(r);
    default:
        return 0;
    }
}

void Cpu::set_special_reg(Reg r, std::uint32_t v) {
    switch (r) {
    case Reg::msp:
    case Reg::psp:
        set_reg(r, v & ~3u);
        break;
    case Reg::primask:
        set_reg(r, v & 1u);
        clk_.check_exc = true;  // a pending interrupt may now be taken
        break;
    case Reg::control:
        set_reg(r, v & control_spsel);
        break;
    default:
        break;
    }
}

void Cpu::reset_core() {
    while (!active_.empty()) {
        const int n = active_.back();
        active_.pop_back();
        if (n != 3) m_.exception_returned(n);
    }
    for (const ActiveCall& c : open_) unhook_return(c.ret);
    open_.clear();
    fault_pending_ = faulted_ = event_ = false;
    fault_what_.clear();
    last_fault_.clear();
    report_.clear();
    stop_ = Stop::none;
    (void)core_->take_event();
    set_reg(Reg::xpsr, xpsr_t);  // thread mode first: CONTROL is written there
    set_reg(Reg::control, 0);
    set_reg(Reg::primask, 0);
    set_reg(Reg::psp, 0);
    for (unsigned i = 0; i <= 12; ++i) set_reg(static_cast<Reg>(static_cast<unsigned>(Reg::r0) + i), 0);
    set_reg(Reg::lr, 0xFFFFFFFFu);
    std::uint32_t sp = 0, pc = 0;
    read_memory(0, &sp, 4);
    read_memory(4, &pc, 4);
    set_reg(Reg::msp, sp & ~3u);
    set_reg(Reg::pc, pc | 1u);
    if (!(pc & 1u)) {
        set_reg(Reg::xpsr, 0);
        fault("invalid state (INVSTATE): the reset vector is " + hex(pc) + ", bit 0 clear", pc);
    }
    clk_.cond_pending = clk_.prev_pure = false;
    clk_.check_exc = clk_.sp_reread = true;
}

// ---------------------------------------------------------------- faults

void Cpu::fault(const std::string& what, std::uint32_t pc) {
    // The first fault wins until it is taken; later ones are often only its consequences.
    if (fault_pending_) return;
    fault_pending_ = true;
    fault_what_ = what;
    fault_pc_ = pc;
}

// Turns the recorded fault into exception 3, unless the debugger takes it. A fault while the hard
// fault handler is active cannot be nested and ends the run as a lockup.
void Cpu::take_fault() {
    if (!fault_pending_) return;
    if (dbg_ && debug_fault()) return;
    fault_pending_ = false;
    const std::string line = "hard fault: " + fault_what_ + " at " + image_.describe(fault_pc_);
    for (int a : active_) {
        if (a == 3) {
            halt("lockup: " + fault_what_ + " in the hard fault handler at " + image_.describe(fault_pc_));
            return;
        }
    }
    // Remembered so that special() can report the cause if the handler reaches a stop address.
    faulted_ = true;
    last_fault_ = line;
    enter_exception(3, fault_pc_);
}

void Cpu::halt(std::string report) {
    // Keeps the first report. Once it is set, run() leaves its loop and returns 3.
    if (report_.empty()) report_ = std::move(report);
    stop(Stop::halt);
}

void Cpu::on_interrupt(std::uint32_t trap) {
    const std::uint32_t pc = reg(Reg::pc);
    switch (trap) {
    case static_cast<std::uint32_t>(Trap::exc_return):  // EXC_RETURN reached in handler mode
        // The engines leave the value's bits 31:1 in PC and bit 0 in the T bit.
        exception_return(pc | ((reg(Reg::xpsr) & xpsr_t) ? 1u : 0u));
        return;
    case static_cast<std::uint32_t>(Trap::svc):  // SVC: PC is after the instruction
        // At or above the execution priority (PRIMASK set, in SVCall or a
        // more urgent handler) it cannot be taken: it escalates.
        if (priority_of(11) >= execution_priority()) {
            fault("svc with SVCall at or above the execution priority (" + std::to_string(execution_priority()) +
                      ")",
                  pc);
            break;
        }
        enter_exception(11, pc);
        return;
    case invstate_trap:  // Unicorn: an instruction in ARM state
        fault("invalid state (INVSTATE): T bit clear", pc);
        break;
    case static_cast<std::uint32_t>(Trap::bkpt):
        fault("breakpoint (bkpt)", pc);
        break;
    case static_cast<std::uint32_t>(Trap::unaligned):
        fault("unaligned access", pc);
        break;
    default:
        fault("core exception (intno " + std::to_string(trap) + ")", pc);
        break;
    }
    take_fault();
}

bool Cpu::on_bad_access(BadAccess type, std::uint32_t addr, int size) {
    const std::uint32_t pc = reg(Reg::pc);
    const std::string where = hex(addr);
    const std::string n = std::to_string(size);
    switch (type) {
    case BadAccess::write_protected:
        fault(place(addr).in_flash() ? "write to flash " + where : "write to read-only " + where, pc);
        break;
    case BadAccess::read_unmapped:
        fault(n + "-byte read of unmapped address " + where, pc);
        break;
    case BadAccess::write_unmapped:
        fault(n + "-byte write to unmapped address " + where, pc);
        break;
    case BadAccess::fetch_unmapped:
        // Unicorn takes EXC_RETURN from 0xFF000000 only: below, in handler
        // mode, it branches there.
        if (addr >= exc_return_base && !active_.empty() && !fault_pending_) {
            exception_return(addr | ((reg(Reg::xpsr) & xpsr_t) ? 1u : 0u));
            returned_ = true;
            break;
        }
        fault("instruction fetch from unmapped address " + where, addr);
        break;
    }
    return false;  // the engine stops; run() takes the fault
}

// ---------------------------------------------------------------- peripherals

// The cycles of the block's charge (pend) after the instruction at pc (with
// it: from its start), to the end of the block or the cut.
std::uint64_t Cpu::cycles_left(std::uint32_t pc, bool with_it) {
    Cycles a;
    const std::uint32_t off = flash_offset(pc);
    if (off < flash_size && !with_it) {
        Cycles& known = after_[off >> 1];
        if (known.base == unknown_after) known = cycles_after(flash_.data() + off, flash_size - off, pc, true);
        a = known;
    } else if (off < flash_size) {
        a = cycles_to_end(flash_.data() + off, flash_size - off, pc, true);
    } else if (const Place p = place(pc, 2); p.area == Place::sram) {
        a = with_it ? cycles_to_end(sram_.data() + p.offset, sram_size - p.offset, pc, false)
                    : cycles_after(sram_.data() + p.offset, sram_size - p.offset, pc, false);
    }
    std::uint64_t left = a.at(latency_);
    // In a block cut short its charge ends at the cut.
    if (cut_addr_ != 0 && pc < cut_addr_) left -= std::min<std::uint64_t>(left, cut_rest_);
    return std::min(left, clk_.pend);
}

// A register access takes effect at the end of its instruction.
std::uint64_t Cpu::access_back() { return cycles_left(core_->access_pc(), false); }

// The board brought up to the access: pend keeps the cycles after it.
void Cpu::advance_to_access(std::uint64_t back) {
    clk_.pend -= back;
    advance();
    clk_.pend = back;
}

std::uint64_t Cpu::on_mmio_read(std::uint32_t addr, unsigned size) {
    // Nothing falls due before the read and the read changes nothing: the
    // board shows what it would show then, without catching up with it.
    const std::uint64_t at = clk_.pend - access_back();
    std::uint32_t word = 0;
    if (at < clk_.budget && m_.peek_if_stable(addr, size, word, at, ticks_per_cycle())) [[likely]]
        return narrow(word, addr, size);
    return mmio_read(addr, size);
}

std::uint32_t Cpu::mmio_read(std::uint32_t addr, unsigned size) {
    if (!m_.maps(addr)) {
        fault(std::to_string(size) + "-byte read of unmapped peripheral address " + hex(addr), reg(Reg::pc));
        stop(Stop::fault);
        return 0;
    }
    advance_to_access(access_back());
    refresh_budget();
    // Up to date now: a read without side effects is the kept word, as on_mmio_read
    // answers it, and stays kept for the reads after it.
    std::uint32_t word = 0;
    const std::uint32_t v = clk_.budget > 0 && m_.peek_if_stable(addr, size, word, 0, ticks_per_cycle())
                                ? narrow(word, addr, size)
                                : m_.read(addr, size);
    pending_check();
    return v;
}

std::uint64_t Cpu::on_mmio_peek(std::uint32_t addr, unsigned size) {
    return m_.maps(addr) ? narrow(m_.peek(addr & ~3u), addr, size) : 0;
}

void Cpu::on_mmio_write(std::uint32_t addr, unsigned size, std::uint64_t value) {
    if (!m_.maps(addr)) {
        fault(std::to_string(size) + "-byte write to unmapped peripheral address " + hex(addr), reg(Reg::pc));
        stop(Stop::fault);
        return;
    }
    advance_to_access(access_back());
    m_.write(addr, static_cast<std::uint32_t>(value), size);
    if ((addr & ~0x3FFu) == flash_acr) set_latency(m_.flash_latency());
    refresh_budget();  // the write may have scheduled an event or changed the core clock
    pending_check();
}

// ---------------------------------------------------------------- the run

int Cpu::run(sim::Ticks end) {
    if (!error_.empty()) {
        report_ = error_;
        return 3;
    }
    const auto t0 = std::chrono::steady_clock::now();
    end_ = std::min(end, cap_);
    m_.forget();
    set_latency(m_.flash_latency());
    update_loop_tries();
    refresh_budget();
    clk_.check_exc = true;  // the board may have been changed between runs
    while (report_.empty()) {
        if (m_.now() >= end_ || !m_.powered()) break;
        if (fault_pending_) {
            take_fault();
            if (stop_ == Stop::debug) break;
            continue;
        }
        stop_ = Stop::none;
        const std::uint32_t pc = reg(Reg::pc);
        const Core::Result e = core_->start(pc);
        const std::uint32_t at = reg(Reg::pc);
        if (!report_.empty() || stop_ == Stop::end || stop_ == Stop::debug) break;
        if (fault_pending_ || std::exchange(returned_, false)) continue;
        if (e != Core::Result::stopped && e != Core::Result::halted) {
            std::uint16_t hw = 0;
            read_memory(at, &hw, 2);
            if (e == Core::Result::invalid_instruction) {
                char b[40];
                if (is_32bit(hw)) {
                    std::uint16_t hw2 = 0;
                    read_memory(at + 2, &hw2, 2);
                    std::snprintf(b, sizeof b, "Thumb-2 instruction 0x%04x%04x", hw, hw2);
                } else {
                    std::snprintf(b, sizeof b, "invalid instruction 0x%04x", hw);
                }
                fault(b, at);
            } else {
                fault(e == Core::Result::error ? core_->error() : "engine error: bad access", at);
            }
            continue;
        }
        if (stop_ != Stop::none) continue;
        // Stopped on its own: after wfi / wfe. WFI sleeps until an interrupt
        // is pending (also one PRIMASK holds back); WFE takes the event
        // register if set, else sleeps until an exception would be taken or,
        // with SCR.SEVONPEND, one becomes pending.
        std::uint16_t prev = 0;
        read_memory(at - 2, &prev, 2);
        if (prev != 0xBF30 && prev != 0xBF20) continue;
        const bool wfe = prev == 0xBF20;
        if (core_->take_event()) event_ = true;
        if (wfe && event_) {
            event_ = false;
            continue;
        }
        sync();
        const bool was_pending = m_.pending_exception(false) != 0;
        const auto awake = [&] {
            if (!wfe) return m_.pending_exception(false) != 0;
            if (pending_now() != 0) return true;
            return !was_pending && (m_.peek(scr) & scr_sevonpend) && m_.pending_exception(false) != 0;
        };
        while (m_.now() < end_ && m_.powered() && !awake()) {
            if (dbg_ && debug_poll()) break;
            const sim::Ticks before = m_.now();
            const sim::Ticks t = std::min(m_.next_event(), end_);
            if (t <= before) break;
            m_.idle_until(t);
            const std::uint32_t hz = m_.core_hz();
            const std::uint64_t c = (m_.now() - before) / std::max<sim::Ticks>(1, sim::ticks_per_second / hz);
            synced_ += c;
            idle_ += c;
        }
        if (stop_ == Stop::debug) break;
        refresh_budget();
        clk_.check_exc = true;
    }
    if (stop_ == Stop::debug && dbg_ && dbg_->charged) {
        // Halted before an instruction of a charged block: the board's time
        // is that instruction's, the rest of the block's cycles still to come.
        dbg_->credit = cycles_left(reg(Reg::pc), true);
        advance_to_access(dbg_->credit);
        refresh_budget();
    } else {
        sync();
    }
    wall_s_ += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    return report_.empty() ? 0 : 3;
}

}  // namespace emu
