// The instruction engine of our own: an ARMv6-M (Cortex-M0) interpreter. Code
// is decoded a block at a time into operations (operands extracted, PC-relative
// values worked out) and run by a threaded dispatch loop. Blocks end where
// Unicorn 2.0.1 ends its translation blocks: Cpu counts cycles and takes
// interrupts per block, so both engines must report the same blocks.
#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

#include "emu/core.hpp"
#include "emu/counted_poll.hpp"
#include "emu/cycles.hpp"
#include "emu/memory_map.hpp"
#include "emu/thumb_alu.hpp"
#include "emu/thumb_decode.hpp"

namespace emu {
namespace {


// In handler mode, bx / pop {pc} to an address from here up returns from the
// exception (EXC_RETURN is 0xFxxxxxxx; the engine's user tells the values apart).
constexpr std::uint32_t exc_return_base = 0xF0000000;
// SRAM code is tracked in lines of this size: a store to a line holding
// decoded code drops the blocks it overlaps.
constexpr unsigned code_line_shift = 6;

struct Block {
    std::uint32_t addr = 0, size = 0;
    const BlockCharge* charge = nullptr;  // flash: the core's charge for it
    mutable std::unique_ptr<PollRing> ring;  // flash: a block of a counted poll
    std::vector<Op> ops;
    std::vector<std::uint32_t> pcs;  // each operation's instruction address
    std::vector<Cycles> after;       // each operation's cycles_after: where its register access falls
};

class ThumbCore final : public Core {
public:
    ThumbCore(CoreMemory mem, CoreHooks& hooks)
        : hooks_(hooks),
          flash_(mem.flash),
          sram_(mem.sram),
          main_blocks_(flash_size / 2),
          alias_blocks_(flash_size / 2),
          sram_blocks_(sram_size / 2) {
        run<false>(&handlers_[0]);
        run<true>(&handlers_[1]);
    }

    std::uint32_t reg(Reg id) const override {
        switch (id) {
        case Reg::xpsr:
            return apsr() | (thumb_ ? 1u << 24 : 0) | ipsr_;
        case Reg::msp:
            return (control_ & 2) ? other_sp_ : r_[13];
        case Reg::primask:
            return primask_;
        case Reg::apsr:
            return apsr() & 0xF0000000;
        case Reg::psp:
            return (control_ & 2) ? r_[13] : other_sp_;
        case Reg::control:
            return control_;
        default:
            return r_[static_cast<unsigned>(id) & 15];
        }
    }
    void set_reg(Reg id, std::uint32_t v) override {
        switch (id) {
        case Reg::pc:
            r_[15] = v & ~1u;
            set_thumb(v & 1);
            if (running_) redirect_ = att_ = true;
            break;
        case Reg::xpsr:
            set_apsr(v, true);
            set_thumb((v >> 24) & 1);
            ipsr_ = v & 0x1FF;
            break;
        case Reg::msp:
            ((control_ & 2) ? other_sp_ : r_[13]) = v;
            break;
        case Reg::primask:
            primask_ = v & 1;
            break;
        case Reg::apsr:
            set_apsr(v, false);
            break;
        case Reg::psp:
            ((control_ & 2) ? r_[13] : other_sp_) = v;
            break;
        case Reg::control:
            write_special(20, 0, v);
            break;
        default:
            r_[static_cast<unsigned>(id) & 15] = v;
            break;
        }
    }

    // The class is final: reg / set_reg inline here.
    void read_regs(const Reg* ids, std::uint32_t* out, unsigned n) const override {
        for (unsigned i = 0; i < n; ++i) out[i] = reg(ids[i]);
    }
    void write_regs(const Reg* ids, const std::uint32_t* in, unsigned n) override {
        for (unsigned i = 0; i < n; ++i) set_reg(ids[i], in[i]);
    }

    Result start(std::uint32_t pc) override {
        r_[15] = pc & ~1u;
        thumb_ = true;
        check_ = true;
        stop_ = redirect_ = att_ = false;
        running_ = true;
        Result res;
        do {
            reenter_ = false;
            res = debug_ ? run<true>() : run<false>();
        } while (reenter_);
        running_ = false;
        retired_.clear();
        return res;
    }
    void stop() override { stop_ = att_ = true; }
    bool take_event() override { return std::exchange(sev_, false); }
    void cut_at(std::uint32_t addr) override { cut_ = addr; }
    void share_clock(BlockClock* clock, const BlockCharge* flash_charges, const KeptWords* kept) override {
        clock_ = clock;
        charges_ = clock ? flash_charges : nullptr;
        kept_ = clock ? kept : nullptr;
        flush();  // decoded blocks point at the charges
    }

    void trace_code(bool on) override {
        trace_ = on;
        update_debug();
    }
    bool set_breakpoint(std::uint32_t addr, bool insert) override {
        addr &= ~1u;
        const auto it = std::lower_bound(breakpoints_.begin(), breakpoints_.end(), addr);
        const bool present = it != breakpoints_.end() && *it == addr;
        if (insert && !present) breakpoints_.insert(it, addr);
        if (!insert && present) breakpoints_.erase(it);
        if (insert != present) flush();  // blocks carry their breakpoints
        update_debug();
        return true;
    }
    bool set_watch(std::uint32_t from, std::uint32_t to, bool read, bool write, bool insert) override {
        const Watch w{from, to, read, write};
        const auto it = std::find(watches_.begin(), watches_.end(), w);
        if (insert && it == watches_.end()) watches_.push_back(w);
        if (!insert && it != watches_.end()) watches_.erase(it);
        update_debug();
        mark_sram_code();
        return true;
    }
    void code_changed(std::uint32_t addr, std::uint32_t n) override {
        if (n == 0) return;
        if (place(addr).in_flash()) std::fill(rests_.begin(), rests_.end(), Cycles{0xFFFF, 0});
        const std::uint64_t end = std::uint64_t{addr} + n;
        auto in = [&](std::uint32_t base, std::uint32_t size, std::vector<std::unique_ptr<Block>>& blocks) {
            if (end <= base || addr >= std::uint64_t{base} + size) return;
            const std::uint32_t lo = addr > base ? addr - base : 0;
            const std::uint32_t hi = static_cast<std::uint32_t>(std::min<std::uint64_t>(end - base, size));
            drop(blocks, lo, hi - lo);
        };
        // Flash is one memory under two addresses.
        for (std::uint32_t base : {flash_base, 0u}) {
            in(base, flash_size, main_blocks_);
            in(base, flash_size, alias_blocks_);
        }
        in(sram_base, sram_size, sram_blocks_);
        if (end > sram_base && addr < sram_base + sram_size) mark_sram_code();
    }

private:
    struct Watch {
        std::uint32_t from, to;
        bool read, write;
        bool operator==(const Watch&) const = default;
        // Stores into SRAM alone: seen by the plain run loop, through the
        // lines of sram_code_ it marks.
        bool on_store() const {
            return !read && from >= sram_base && to - sram_base < sram_size && from <= to;
        }
    };
    enum class Mem { ok, trap, fault };

    // ---- flags (see Flags), and Q
    std::uint32_t apsr() const { return f_.nzcv() | q_ << 27; }
    void set_apsr(std::uint32_t v, bool with_q) {
        f_.set_nzcv(v);
        if (with_q) q_ = (v >> 27) & 1;
    }
    // ---- special registers (MRS / MSR numbering)
    std::uint32_t read_special(unsigned sysm) const {
        if (sysm < 8) {
            std::uint32_t v = 0;
            if (sysm & 1) v |= ipsr_;
            if (!(sysm & 4)) v |= apsr();
            return v;
        }
        switch (sysm) {
        case 8: return (control_ & 2) ? other_sp_ : r_[13];
        case 9: return (control_ & 2) ? r_[13] : other_sp_;
        case 16: return primask_;
        case 20: return control_;
        default: return 0;
        }
    }
    void write_special(unsigned sysm, unsigned mask, std::uint32_t v) {
        if (sysm < 8) {
            if (!(sysm & 4) && (mask & 8)) set_apsr(v, false);  // no Q bit on ARMv6-M
            return;
        }
        switch (sysm) {
        case 8:  // the stack pointers are word-aligned: bits 1:0 read 0
            ((control_ & 2) ? other_sp_ : r_[13]) = v & ~3u;
            break;
        case 9:
            ((control_ & 2) ? r_[13] : other_sp_) = v & ~3u;
            break;
        case 16:
            primask_ = v & 1;
            break;
        case 20:  // SPSEL alone, and only in thread mode: the stacks swap
            if (ipsr_ == 0 && ((control_ ^ v) & 2)) {
                std::swap(r_[13], other_sp_);
                control_ = v & 2;
            }
            break;
        default:
            break;
        }
    }

    // Breakpoints are operations of their blocks and stores into SRAM reach
    // watches through sram_code_: only steps and other watches need the
    // run loop that looks at every instruction and access.
    void update_debug() {
        debug_ = trace_ || std::any_of(watches_.begin(), watches_.end(), [](const Watch& w) { return !w.on_store(); });
        check_ = true;
    }
    void set_thumb(bool on) {
        thumb_ = on;
        if (!on) check_ = true;
    }
    bool breakpoint_at(std::uint32_t pc) const {
        return !breakpoints_.empty() && std::binary_search(breakpoints_.begin(), breakpoints_.end(), pc);
    }
    void watch(bool write, std::uint32_t addr, unsigned size) {
        for (const Watch& w : watches_) {
            if ((write ? w.write : w.read) && addr <= w.to && addr + size - 1 >= w.from)
                hooks_.on_watch(write, addr, static_cast<int>(size));
        }
    }

    // ---- memory
    // Host memory of [addr, addr + size) in flash, its alias or SRAM (no MMIO).
    const std::uint8_t* code_ptr(std::uint32_t addr, std::uint32_t size) const {
        const Place p = place(addr, size);
        if (!p) return nullptr;
        return (p.in_flash() ? flash_ : sram_) + p.offset;
    }
    // cycles_to_end at pc, kept for flash.
    Cycles rest_at(std::uint32_t pc) {
        const Place p = place(pc, 2);
        if (!p) return {};
        const bool in_flash = p.in_flash();
        const auto work_out = [&] {
            return cycles_to_end((in_flash ? flash_ : sram_) + p.offset, (in_flash ? flash_size : sram_size) - p.offset,
                                 pc, in_flash);
        };
        if (!in_flash) return work_out();
        Cycles& known = rests_[p.offset >> 1];
        if (known.base == 0xFFFF) known = work_out();
        return known;
    }
    Cycles after_at(std::uint32_t pc) const {
        const Place p = place(pc, 2);
        if (!p) return {};
        const bool in_flash = p.in_flash();
        return cycles_after((in_flash ? flash_ : sram_) + p.offset, (in_flash ? flash_size : sram_size) - p.offset, pc,
                            in_flash);
    }
    bool fetch16(std::uint32_t addr, std::uint16_t& hw) const {
        const std::uint8_t* p = code_ptr(addr, 2);
        if (p) std::memcpy(&hw, p, 2);
        return p;
    }

    // Everything but the fast paths: the register windows (first: the usual
    // case here), watches (only in the debug loop), traps and bad accesses.
    // PC reads the instruction's address in every hook.
    template <bool Debug>
    Mem load_slow(std::uint32_t addr, unsigned size, std::uint32_t& v, std::uint32_t pc) {
        r_[15] = pc;
        if (Debug) {
            watch(false, addr, size);
            if (stop_) return Mem::trap;  // a watch: stopped before the instruction
        }
        if (is_mmio(addr)) {
            if (addr & (size - 1)) return unaligned();
            const std::uint64_t x = hooks_.on_mmio_read(addr, size);
            v = static_cast<std::uint32_t>(size == 4 ? x : x & ((1u << (8 * size)) - 1));
            return Mem::ok;
        }
        if (const std::uint8_t* p = code_ptr(addr, 1)) {
            if (addr & (size - 1)) return unaligned();
            v = 0;
            std::memcpy(&v, p, size);
            return Mem::ok;
        }
        hooks_.on_bad_access(BadAccess::read_unmapped, addr, static_cast<int>(size));
        return Mem::fault;
    }
    template <bool Debug>
    Mem store_slow(std::uint32_t addr, unsigned size, std::uint32_t v, std::uint32_t pc) {
        r_[15] = pc;
        if (Debug) {
            watch(true, addr, size);
            if (stop_) return Mem::trap;
        }
        if (is_mmio(addr)) {
            if (addr & (size - 1)) return unaligned();
            hooks_.on_mmio_write(addr, size, size == 4 ? v : v & ((1u << (8 * size)) - 1));
            return Mem::ok;
        }
        if (addr - sram_base < sram_size) {
            if (addr & (size - 1)) return unaligned();
            const std::uint32_t off = addr - sram_base;
            if ((sram_code_[off >> code_line_shift] & line_watched) && store_watched(off, size)) return Mem::trap;
            std::memcpy(sram_ + off, &v, size);
            if (sram_code_[off >> code_line_shift] & line_code) sram_stored(off, size);
            return Mem::ok;
        }
        if (place(addr).in_flash()) {
            hooks_.on_bad_access(BadAccess::write_protected, addr, static_cast<int>(size));
            return Mem::fault;
        }
        hooks_.on_bad_access(BadAccess::write_unmapped, addr, static_cast<int>(size));
        return Mem::fault;
    }
    // A read of a kept status word with nothing due: answered here, as
    // Cpu::on_mmio_read would answer it.
    // The read falls at the end of its instruction, after cycles before the
    // end of the block's charge.
    [[gnu::always_inline]] bool kept_read(std::uint32_t addr, unsigned size, std::uint32_t& v, Cycles after) const {
        std::uint32_t w;
        if (!kept_) return false;
        const std::uint64_t back = after.at(clock_->taken - 2u);
        const std::uint64_t at = clock_->pend - std::min(clock_->pend, back);
        if (at >= clock_->budget || !kept_->find(addr, size, w, at)) return false;
        v = narrow(w, addr, size);
        return true;
    }
    Mem unaligned() {
        hooks_.on_interrupt(static_cast<std::uint32_t>(Trap::unaligned));
        return Mem::trap;
    }

    // ---- decoded code
    std::unique_ptr<Block>* slot(std::uint32_t pc) {
        if (pc - flash_base < flash_size) return &main_blocks_[(pc - flash_base) >> 1];
        if (pc < flash_size) return &alias_blocks_[pc >> 1];
        if (pc - sram_base < sram_size) return &sram_blocks_[(pc - sram_base) >> 1];
        return nullptr;
    }
    // The operations of the block at pc; its end, or 0 after a bad fetch
    // (at bad, of bad_size bytes).
    std::uint32_t decode_ops(std::uint32_t pc, std::vector<Op>& ops, std::vector<std::uint32_t>& pcs,
                             std::uint32_t& bad, int& bad_size) const {
        ops.clear();
        pcs.clear();
        const std::uint32_t page = pc & ~(block_page - 1);
        std::uint32_t at = pc;
        unsigned insns = 0;
        for (;;) {
            std::uint16_t hw = 0, hw2 = 0;
            bad = at;
            bad_size = 2;
            if (!fetch16(at, hw)) return 0;
            Insn d;
            if (is_32bit(hw)) {
                bad = at + 2;
                if (!fetch16(at + 2, hw2)) return 0;
                d = decode32(hw, hw2, at);
            } else {
                d = decode16(hw, at);
            }
            ops.push_back(Op{nullptr, d.imm, d.a, d.b, d.c, d.k});
            pcs.push_back(at);
            if (d.two) {
                ops.push_back(Op{nullptr, d.then_imm, 0, 0, 0, d.then});
                pcs.push_back(at);
            }
            at += d.len;
            ++insns;
            if (d.ends) break;
            bool last = insns >= block_insns || at - page >= block_page;
            // A 32-bit instruction across the page edge starts a block of its own.
            if (!last && at - page == block_page - 2 && fetch16(at, hw) && is_32bit(hw)) last = true;
            if (last) {
                ops.push_back(Op{nullptr, at, 0, 0, 0, k_next});
                pcs.push_back(at);
                break;
            }
        }
        return at;
    }
    // A break operation before each instruction of b at a breakpoint.
    void add_breakpoints(Block& b) const {
        auto it = std::lower_bound(breakpoints_.begin(), breakpoints_.end(), b.addr);
        for (; it != breakpoints_.end() && *it < b.addr + b.size; ++it) {
            const auto at = std::find(b.pcs.begin(), b.pcs.end(), *it);
            if (at == b.pcs.end()) continue;
            const auto i = at - b.pcs.begin();
            b.ops.insert(b.ops.begin() + i, Op{nullptr, *it, 0, 0, 0, k_break});
            b.pcs.insert(b.pcs.begin() + i, *it);
        }
    }
    // Decodes the block at pc (nullptr after a bad fetch, reported).
    Block* decode(std::uint32_t pc, std::unique_ptr<Block>& into) {
        std::uint32_t bad = 0;
        int bad_size = 0;
        const std::uint32_t at = decode_ops(pc, scratch_, scratch_pcs_, bad, bad_size);
        if (at == 0) return bad_fetch(bad, bad_size);
        auto b = std::make_unique<Block>();
        b->addr = pc;
        b->size = at - pc;
        b->ops = scratch_;
        b->pcs = scratch_pcs_;
        if (!decoded_debug_ && !breakpoints_.empty()) add_breakpoints(*b);
        b->after.resize(b->ops.size());
        for (std::size_t i = 0; i < b->ops.size(); ++i)
            b->after[i] = i && b->pcs[i] == b->pcs[i - 1] ? b->after[i - 1] : after_at(b->pcs[i]);
        if (charges_) {
            b->charge = charge_of(pc);
            // A counted poll would pass over its blocks' breakpoints.
            if (b->charge && kept_ && breakpoints_.empty()) b->ring = find_ring(pc, b->ops);
        }
        for (Op& o : b->ops) o.h = handlers_[decoded_debug_][o.k];
        into = std::move(b);
        if (pc - sram_base < sram_size) mark_sram_code();
        return into.get();
    }

    // ---- counted polls (counted_poll.hpp)
    // The interpreter as the recogniser sees it (a view of its own, so that
    // the core's layout stays that of its run loop).
    struct Code final : PollCode {
        ThumbCore& core;
        explicit Code(ThumbCore& c) : core(c) {}
        bool ops_at(std::uint32_t pc, std::vector<Op>& ops, std::uint16_t& size) override {
            return core.ops_at(pc, ops, size);
        }
        const BlockCharge* charge_of(std::uint32_t addr) const override { return core.charge_of(addr); }
        Cycles after_of(std::uint32_t pc) const override { return core.after_at(pc); }
    };
    std::unique_ptr<PollRing> find_ring(std::uint32_t pc, const std::vector<Op>& ops) {
        Code code(*this);
        return emu::find_ring(pc, ops, code_gen_, code);
    }
    bool ops_at(std::uint32_t pc, std::vector<Op>& ops, std::uint16_t& size) {
        std::vector<std::uint32_t> pcs;
        std::uint32_t bad = 0;
        int bad_size = 0;
        const std::uint32_t end = decode_ops(pc, ops, pcs, bad, bad_size);
        size = static_cast<std::uint16_t>(end - pc);
        return end != 0;
    }
    [[gnu::noinline]] bool count_turns(const Block& b, BlockClock& k, std::uint64_t pend) {
        if (b.ring->gen != code_gen_) [[unlikely]] {
            b.ring = find_ring(b.addr, b.ops);  // the code changed somewhere: look again
            if (!b.ring) return false;
        }
        return emu::count_turns(*b.ring, k, *kept_, pend, r_, f_);
    }
    const BlockCharge* charge_of(std::uint32_t addr) const {
        const std::uint32_t off = flash_offset(addr);
        return off < flash_size ? &charges_[off >> 1] : nullptr;
    }
    // The block's operations before cut_, then on to cut_.
    const Block* cut_block(const Block& b) {
        cut_ops_.addr = b.addr;
        cut_ops_.ops.clear();
        cut_ops_.pcs.clear();
        cut_ops_.after.clear();
        // Its charge ends at the cut.
        const Cycles rest = rest_at(cut_);
        for (std::size_t i = 0; i < b.ops.size() && b.pcs[i] < cut_; ++i) {
            cut_ops_.ops.push_back(b.ops[i]);
            cut_ops_.pcs.push_back(b.pcs[i]);
            const Cycles a = b.after[i];
            cut_ops_.after.push_back({static_cast<std::uint16_t>(a.base - std::min(a.base, rest.base)),
                                      static_cast<std::uint16_t>(a.extra - std::min(a.extra, rest.extra))});
        }
        cut_ops_.ops.push_back(Op{handlers_[decoded_debug_][k_next], cut_, 0, 0, 0, k_next});
        cut_ops_.pcs.push_back(cut_);
        cut_ops_.after.push_back({});
        cut_ops_.size = cut_ - b.addr;
        cut_ = 0;
        return &cut_ops_;
    }
    Block* bad_fetch(std::uint32_t addr, int size) {
        hooks_.on_bad_access(BadAccess::fetch_unmapped, addr, size);
        return nullptr;
    }
    // Drops the blocks overlapping [off, off + n) of one table. They stay
    // allocated until the block running now has ended.
    bool drop(std::vector<std::unique_ptr<Block>>& blocks, std::uint32_t off, std::uint32_t n) {
        bool any = false;
        const std::uint32_t from = off > block_page + 2 ? (off - block_page - 2) / 2 : 0;
        const std::uint32_t to = std::min<std::uint32_t>(static_cast<std::uint32_t>(blocks.size()), (off + n + 1) / 2);
        for (std::uint32_t i = from; i < to; ++i) {
            std::unique_ptr<Block>& b = blocks[i];
            if (b && 2 * i < off + n && 2 * i + b->size > off) {
                retired_.push_back(std::move(b));
                any = check_ = true;
                if (&blocks != &sram_blocks_) ++code_gen_;  // rings are in flash
            }
        }
        return any;
    }
    // A store into a line of SRAM holding code. As in Unicorn, the block
    // running now goes on as decoded; the next run of the code sees the store.
    void sram_stored(std::uint32_t off, std::uint32_t n) {
        if (drop(sram_blocks_, off, n)) mark_sram_code();
    }
    // A store about to reach a watched line: true when a watch stops the core
    // (before the instruction, as the architecture reports a watchpoint).
    bool store_watched(std::uint32_t off, std::uint32_t n) {
        const std::uint32_t addr = sram_base + off;
        for (const Watch& w : watches_)
            if (w.on_store() && addr <= w.to && addr + n - 1 >= w.from) hooks_.on_watch(true, addr, static_cast<int>(n));
        return stop_;
    }
    // Every block dropped (their handlers are the other run loop's).
    void flush() {
        ++code_gen_;
        for (auto* blocks : {&main_blocks_, &alias_blocks_, &sram_blocks_})
            for (auto& b : *blocks) b.reset();
        mark_sram_code();
    }
    void mark_sram_code() {
        sram_code_.fill(0);
        for (std::uint32_t i = 0; i < sram_blocks_.size(); ++i) {
            if (const Block* b = sram_blocks_[i].get()) {
                for (std::uint32_t l = (2 * i) >> code_line_shift; l <= (2 * i + b->size - 1) >> code_line_shift; ++l)
                    sram_code_[l] |= line_code;
            }
        }
        for (const Watch& w : watches_) {
            if (!w.on_store()) continue;
            for (std::uint32_t l = (w.from - sram_base) >> code_line_shift; l <= (w.to - sram_base) >> code_line_shift; ++l)
                sram_code_[l] |= line_watched;
        }
    }

    // Each handler keeps its own dispatch jump (better predicted) and its own
    // plain flag stores: no tail merging, no vectorised stores.
    // With table, only hands out the handler addresses (what ops point to).
    template <bool Debug>
    [[gnu::optimize("no-crossjumping", "no-tree-tail-merge", "no-gcse", "no-tree-slp-vectorize"), gnu::noinline,
      gnu::noclone]] Result
    run(const void* const** table = nullptr);

    CoreHooks& hooks_;
    BlockClock* clock_ = nullptr;  // with charges_ and kept_: see share_clock
    const BlockCharge* charges_ = nullptr;
    const KeptWords* kept_ = nullptr;
    std::uint32_t r_[16] = {};
    Flags f_;
    std::uint32_t q_ = 0;
    std::uint32_t ipsr_ = 0, primask_ = 0, control_ = 0, other_sp_ = 0;
    bool thumb_ = true;
    bool sev_ = false;  // a sev ran (see take_event)
    std::uint32_t cut_ = 0;  // see cut_at
    Block cut_ops_;  // the instructions of a cut block that run
    std::vector<Cycles> rests_ = std::vector<Cycles>(flash_size / 2, Cycles{0xFFFF, 0});  // see rest_at

    bool running_ = false, stop_ = false, redirect_ = false, reenter_ = false;
    // Something for the run loop to see before the next block: blocks to free,
    // the debug mode changed, or not in Thumb state.
    bool check_ = true;
    bool att_ = false;  // stop_ or redirect_: a hook wants the run loop's attention

    std::uint8_t* const flash_;
    std::uint8_t* const sram_;
    std::vector<std::unique_ptr<Block>> main_blocks_, alias_blocks_, sram_blocks_;
    std::vector<std::unique_ptr<Block>> retired_;
    std::vector<Op> scratch_;
    std::vector<std::uint32_t> scratch_pcs_;
    const void* const* handlers_[2] = {};  // of run<false>, run<true>
    bool decoded_debug_ = false;          // the run loop the decoded blocks are for
    std::uint32_t code_gen_ = 0;          // counts drops: a ring found before one may be stale
    // Per line of SRAM: code decoded there, a store watched there.
    static constexpr std::uint8_t line_code = 1, line_watched = 2;
    std::array<std::uint8_t, (sram_size >> code_line_shift)> sram_code_{};

    bool debug_ = false, trace_ = false;
    std::vector<std::uint32_t> breakpoints_;
    std::vector<Watch> watches_;
};

// The run loop: one handler per operation, each ending in a jump to the next
// one's. With Debug, every instruction passes the trace and breakpoint checks
// and every access the watch check (the slow path).
template <bool Debug>
Core::Result ThumbCore::run(const void* const** table) {
#define THUMB_LABEL(name) &&op_##name,
    static const void* const handlers[] = {THUMB_OPS(THUMB_LABEL)};
#undef THUMB_LABEL
    if (table) {
        *table = handlers;
        return Result::stopped;
    }
    std::uint32_t* const r = r_;
    std::uint8_t* const sram = sram_;
    const std::uint8_t* const flash = flash_;
    const std::uint8_t* const sram_code = sram_code_.data();
    const Block* blk = nullptr;
    const Op* op = nullptr;
    std::uint32_t target = 0;
    auto pc_of = [&](const Op* o) { return blk->pcs[static_cast<std::size_t>(o - blk->ops.data())]; };

    // Fast paths: aligned accesses to SRAM, flash and its alias. std::rotr
    // moves misaligned low bits to the top, so one compare checks both.
    auto flash_off = [](std::uint32_t addr) { return addr - (addr < flash_size ? 0 : flash_base); };
    auto load32 = [&](std::uint32_t addr, std::uint32_t& v) {
        if (Debug) return false;
        const std::uint32_t s = addr - sram_base;
        if (std::rotr(s, 2) < sram_size / 4) {
            std::memcpy(&v, sram + s, 4);
            return true;
        }
        const std::uint32_t f = flash_off(addr);
        if (std::rotr(f, 2) < flash_size / 4) {
            std::memcpy(&v, flash + f, 4);
            return true;
        }
        return false;
    };
    auto load16 = [&](std::uint32_t addr, std::uint32_t& v) {
        if (Debug) return false;
        std::uint16_t h;
        const std::uint32_t s = addr - sram_base;
        if (std::rotr(s, 1) < sram_size / 2) {
            std::memcpy(&h, sram + s, 2);
            v = h;
            return true;
        }
        const std::uint32_t f = flash_off(addr);
        if (std::rotr(f, 1) < flash_size / 2) {
            std::memcpy(&h, flash + f, 2);
            v = h;
            return true;
        }
        return false;
    };
    auto load8 = [&](std::uint32_t addr, std::uint32_t& v) {
        if (Debug) return false;
        const std::uint32_t s = addr - sram_base;
        if (s < sram_size) {
            v = sram[s];
            return true;
        }
        const std::uint32_t f = flash_off(addr);
        if (f < flash_size) {
            v = flash[f];
            return true;
        }
        return false;
    };
    auto store = [&](std::uint32_t addr, std::uint32_t v, unsigned size, unsigned shift) {
        if (Debug) return false;
        const std::uint32_t s = addr - sram_base;
        if (std::rotr(s, static_cast<int>(shift)) >= (sram_size >> shift)) return false;
        if (sram_code[s >> code_line_shift]) [[unlikely]]
            return false;  // code or a watch in the line: the slow path
        std::memcpy(sram + s, &v, size);
        return true;
    };
    // n words from addr in SRAM, aligned: their host address (else nullptr).
    auto sram_words = [&](std::uint32_t addr, std::uint32_t n) -> std::uint8_t* {
        if (Debug) return nullptr;
        const std::uint32_t s = addr - sram_base;
        return (s & 3) == 0 && s <= sram_size - 4 * n ? sram + s : nullptr;
    };

#define THUMB_DISPATCH()                   \
    do {                                   \
        if constexpr (Debug) {             \
            goto debug_step;               \
        } else {                           \
            goto* op->h;                   \
        }                                  \
    } while (0)
#define NEXT()             \
    do {                   \
        ++op;              \
        THUMB_DISPATCH();  \
    } while (0)
// After a slow access: the instruction has completed; a hook may want attention.
#define DONE_SLOW()                                  \
    do {                                             \
        if (att_) {                                  \
            if (!redirect_) r[15] = pc_of(op) + 2;   \
            goto attention;                          \
        }                                            \
        NEXT();                                      \
    } while (0)
#define SLOW(call)                    \
    switch (call) {                   \
    case Mem::ok:                     \
        break;                        \
    case Mem::trap:                   \
        goto after_trap;              \
    default:                          \
        return Result::access_fault;  \
    }
#define LOAD(fast, size, extend)                                 \
    do {                                                         \
        std::uint32_t v;                                         \
        if (fast(addr, v)) {                                     \
            r[op->a] = extend(v);                                \
            NEXT();                                              \
        }                                                        \
        if (!Debug && kept_read(addr, size, v, blk->after[static_cast<std::size_t>(op - blk->ops.data())])) { \
            r[op->a] = extend(v);                                \
            NEXT();                                              \
        }                                                        \
        SLOW(load_slow<Debug>(addr, size, v, pc_of(op)));        \
        r[op->a] = extend(v);                                    \
        DONE_SLOW();                                             \
    } while (0)
#define STORE(size, shift)                                       \
    do {                                                         \
        const std::uint32_t v = r[op->a];                        \
        if (store(addr, v, size, shift)) NEXT();                 \
        SLOW(store_slow<Debug>(addr, size, v, pc_of(op)));              \
        DONE_SLOW();                                             \
    } while (0)

    auto same = [](std::uint32_t v) { return v; };
    auto sext8 = [](std::uint32_t v) { return alu::sext8(v); };
    auto sext16 = [](std::uint32_t v) { return alu::sext16(v); };

next_block : {
    const std::uint32_t pc = r[15];
    if (check_) [[unlikely]] {
        check_ = false;
        retired_.clear();
        if (decoded_debug_ != debug_) {
            flush();
            retired_.clear();
            decoded_debug_ = debug_;
        }
        if (debug_ != Debug) {
            reenter_ = check_ = true;
            return Result::stopped;
        }
        if (!thumb_) {
            // Unicorn reports the block of one ARM instruction, then refuses it.
            check_ = true;
            if (!code_ptr(pc, 4)) {
                hooks_.on_bad_access(BadAccess::fetch_unmapped, code_ptr(pc, 2) ? pc + 2 : pc, 4);
                return Result::access_fault;
            }
            hooks_.on_block(pc, 4);
            if (att_) goto attention;
            return Result::invalid_instruction;
        }
    }
    std::unique_ptr<Block>* s = slot(pc);
    if (!s) {
        hooks_.on_bad_access(BadAccess::fetch_unmapped, pc, 2);
        return Result::access_fault;
    }
    const Block* b = s->get();
    if (!b) [[unlikely]] {
        b = decode(pc, *s);
        if (!b) return Result::access_fault;
    }
    if constexpr (!Debug) {
        // The core's usual block, charged here (Cpu::on_block's plain case).
        if (const BlockCharge* c = b->charge) {
            BlockClock& k = *clock_;
            std::uint64_t pend = k.pend;
            if (k.cond_pending) {
                k.cond_pending = false;
                if (pc != k.cond_next) k.pend = pend += k.taken;
            }
            if (const PollRing* g = b->ring.get()) [[unlikely]] {
                if ((pend + g->need[0] < k.budget || !g->valid || g->seen != k.charges_changed) && kept_->n &&
                    count_turns(*b, k, pend))
                    goto next_block;
            }
            const std::uint8_t f = c->flags;
            // Left to the hook: a loop head to try (Cpu::loop_candidate with room), a new deepest stack.
            if (c->size == b->size && pend + c->cycles <= k.budget && !k.look_first() &&
                !((f & BlockCharge::pure) && pend < k.loop_below &&
                  (k.prev_pure ? pc <= k.prev_addr : (f & BlockCharge::may_head))) &&
                !((f & BlockCharge::lowers_sp) && r[13] + c->sp_min < k.lowest_sp)) {
                // Only read while loops are tried; kept always, as that costs less than the test.
                k.prev_pure = f & BlockCharge::pure;
                k.prev_addr = pc;
                k.pend = pend + c->cycles;
                if (f & BlockCharge::cond) {
                    k.cond_pending = true;
                    k.cond_next = pc + b->size;
                }
                goto run_block;
            }
        }
    }
    hooks_.on_block(pc, b->size);
    if (att_) goto attention;
    if (cut_) [[unlikely]]
        b = cut_block(*b);
run_block:
    __attribute__((unused));
    blk = b;
    op = b->ops.data();
    THUMB_DISPATCH();
}

after_trap:  // the hook has written PC, or it reads where it was
attention:
    if (stop_) return Result::stopped;
    att_ = redirect_ = false;
    goto next_block;

debug_step:
    __attribute__((unused));
    if constexpr (Debug) {
        if (op->k != k_next && op->k != k_interwork_i) {
            const std::uint32_t pc = pc_of(op);
            if (trace_) {
                r[15] = pc;
                hooks_.on_debug_code(pc);
                if (att_) goto debug_attention;
            }
            if (breakpoint_at(pc)) {
                r[15] = pc;
                hooks_.on_breakpoint(pc);
                if (att_) goto debug_attention;
            }
        }
    }
    goto* op->h;
debug_attention:
    __attribute__((unused));
    if (stop_) return Result::stopped;  // the instruction has not run
    att_ = redirect_ = false;
    goto next_block;
op_break:
    r[15] = op->imm;
    hooks_.on_breakpoint(op->imm);
    if (att_) goto debug_attention;
    NEXT();

    // ---- data processing
op_nop:
    NEXT();
op_movs_i:
    r[op->a] = alu::nz(f_, op->imm);
    NEXT();
op_mov_i:
    r[op->a] = op->imm;
    NEXT();
op_movs_r:
    r[op->a] = alu::nz(f_, r[op->b]);
    NEXT();
op_mov_r:
    r[op->a] = r[op->b];
    NEXT();
op_lsl_i:
    r[op->a] = alu::lsl_i(f_, r[op->b], op->imm);
    NEXT();
op_lsr_i:
    r[op->a] = alu::lsr_i(f_, r[op->b], op->imm);
    NEXT();
op_lsr_32:
    r[op->a] = alu::lsr_32(f_, r[op->b]);
    NEXT();
op_asr_i:
    r[op->a] = alu::asr_i(f_, r[op->b], op->imm);
    NEXT();
op_asr_32:
    r[op->a] = alu::asr_32(f_, r[op->b]);
    NEXT();
op_add_rrr:
    r[op->a] = alu::add(f_, r[op->b], r[op->c]);
    NEXT();
op_sub_rrr:
    r[op->a] = alu::sub(f_, r[op->b], r[op->c]);
    NEXT();
op_add_rri:
    r[op->a] = alu::add(f_, r[op->b], op->imm);
    NEXT();
op_sub_rri:
    r[op->a] = alu::sub(f_, r[op->b], op->imm);
    NEXT();
op_cmp_ri:
    alu::sub(f_, r[op->a], op->imm);
    NEXT();
op_cmp_ir:
    alu::sub(f_, op->imm, r[op->b]);
    NEXT();
op_cmp_rr:
    alu::sub(f_, r[op->a], r[op->b]);
    NEXT();
op_cmn_rr:
    alu::add(f_, r[op->a], r[op->b]);
    NEXT();
op_add_ri_nf:
    r[op->a] = r[op->b] + op->imm;
    NEXT();
op_add_rr_nf:
    r[op->a] = r[op->b] + r[op->c];
    NEXT();
op_and_r:
    r[op->a] = alu::nz(f_, r[op->a] & r[op->b]);
    NEXT();
op_eor_r:
    r[op->a] = alu::nz(f_, r[op->a] ^ r[op->b]);
    NEXT();
op_orr_r:
    r[op->a] = alu::nz(f_, r[op->a] | r[op->b]);
    NEXT();
op_bic_r:
    r[op->a] = alu::nz(f_, r[op->a] & ~r[op->b]);
    NEXT();
op_mvn_r:
    r[op->a] = alu::nz(f_, ~r[op->b]);
    NEXT();
op_tst_r:
    alu::nz(f_, r[op->a] & r[op->b]);
    NEXT();
op_mul_r:
    r[op->a] = alu::nz(f_, r[op->a] * r[op->b]);
    NEXT();
op_lsl_r:
    r[op->a] = alu::lsl_r(f_, r[op->a], r[op->b]);
    NEXT();
op_lsr_r:
    r[op->a] = alu::lsr_r(f_, r[op->a], r[op->b]);
    NEXT();
op_asr_r:
    r[op->a] = alu::asr_r(f_, r[op->a], r[op->b]);
    NEXT();
op_ror_r:
    r[op->a] = alu::ror_r(f_, r[op->a], r[op->b]);
    NEXT();
op_adc_r:
    r[op->a] = alu::adc(f_, r[op->a], r[op->b]);
    NEXT();
op_sbc_r:
    r[op->a] = alu::sbc(f_, r[op->a], r[op->b]);
    NEXT();
op_rsb_r:
    r[op->a] = alu::sub(f_, 0, r[op->b]);
    NEXT();
op_sxth:
    r[op->a] = sext16(r[op->b]);
    NEXT();
op_sxtb:
    r[op->a] = sext8(r[op->b]);
    NEXT();
op_uxth:
    r[op->a] = r[op->b] & 0xFFFF;
    NEXT();
op_uxtb:
    r[op->a] = r[op->b] & 0xFF;
    NEXT();
op_rev:
    r[op->a] = __builtin_bswap32(r[op->b]);
    NEXT();
op_rev16:
    r[op->a] = alu::rev16(r[op->b]);
    NEXT();
op_revsh:
    r[op->a] = alu::revsh(r[op->b]);
    NEXT();

    // ---- loads and stores
op_ldr_ri : {
    const std::uint32_t addr = r[op->b] + op->imm;
    LOAD(load32, 4, same);
}
op_ldr_rr : {
    const std::uint32_t addr = r[op->b] + r[op->c];
    LOAD(load32, 4, same);
}
op_ldr_lit : {
    const std::uint32_t addr = op->imm;
    LOAD(load32, 4, same);
}
op_ldrh_ri : {
    const std::uint32_t addr = r[op->b] + op->imm;
    LOAD(load16, 2, same);
}
op_ldrh_rr : {
    const std::uint32_t addr = r[op->b] + r[op->c];
    LOAD(load16, 2, same);
}
op_ldrsh_rr : {
    const std::uint32_t addr = r[op->b] + r[op->c];
    LOAD(load16, 2, sext16);
}
op_ldrb_ri : {
    const std::uint32_t addr = r[op->b] + op->imm;
    LOAD(load8, 1, same);
}
op_ldrb_rr : {
    const std::uint32_t addr = r[op->b] + r[op->c];
    LOAD(load8, 1, same);
}
op_ldrsb_rr : {
    const std::uint32_t addr = r[op->b] + r[op->c];
    LOAD(load8, 1, sext8);
}
op_str_ri : {
    const std::uint32_t addr = r[op->b] + op->imm;
    STORE(4, 2);
}
op_str_rr : {
    const std::uint32_t addr = r[op->b] + r[op->c];
    STORE(4, 2);
}
op_strh_ri : {
    const std::uint32_t addr = r[op->b] + op->imm;
    STORE(2, 1);
}
op_strh_rr : {
    const std::uint32_t addr = r[op->b] + r[op->c];
    STORE(2, 1);
}
op_strb_ri : {
    const std::uint32_t addr = r[op->b] + op->imm;
    STORE(1, 0);
}
op_strb_rr : {
    const std::uint32_t addr = r[op->b] + r[op->c];
    STORE(1, 0);
}

    // ---- multiple loads and stores: a word at a time, upwards
op_push : {
    const std::uint32_t base = r[13] - 4 * op->c;
    if (std::uint8_t* p = sram_words(base, op->c)) {
        const std::uint32_t s = base - sram_base;
        // Code or a watch in the lines: a word at a time through the slow path.
        if ((sram_code[s >> code_line_shift] | sram_code[(s + 4 * op->c - 1) >> code_line_shift]) == 0) {
            for (std::uint32_t m = op->imm; m; m &= m - 1, p += 4) std::memcpy(p, &r[std::countr_zero(m)], 4);
            r[13] = base;
            NEXT();
        }
    }
    std::uint32_t addr = base;
    for (std::uint32_t m = op->imm; m; m &= m - 1, addr += 4) SLOW(store_slow<Debug>(addr, 4, r[std::countr_zero(m)], pc_of(op)));
    r[13] = base;
    DONE_SLOW();
}
op_stm : {
    const std::uint32_t base = r[op->b];
    if (std::uint8_t* p = sram_words(base, op->c)) {
        const std::uint32_t s = base - sram_base;
        if ((sram_code[s >> code_line_shift] | sram_code[(s + 4 * op->c - 1) >> code_line_shift]) == 0) {
            for (std::uint32_t m = op->imm; m; m &= m - 1, p += 4) std::memcpy(p, &r[std::countr_zero(m)], 4);
            r[op->b] = base + 4 * op->c;
            NEXT();
        }
    }
    std::uint32_t addr = base;
    for (std::uint32_t m = op->imm; m; m &= m - 1, addr += 4) SLOW(store_slow<Debug>(addr, 4, r[std::countr_zero(m)], pc_of(op)));
    r[op->b] = base + 4 * op->c;
    DONE_SLOW();
}
op_pop : {
    const std::uint32_t base = r[13];
    if (const std::uint8_t* p = sram_words(base, op->c)) {
        for (std::uint32_t m = op->imm; m; m &= m - 1, p += 4) std::memcpy(&r[std::countr_zero(m)], p, 4);
        r[13] = base + 4 * op->c;
        NEXT();
    }
    std::uint32_t addr = base;
    for (std::uint32_t m = op->imm; m; m &= m - 1, addr += 4) {
        std::uint32_t v;
        SLOW(load_slow<Debug>(addr, 4, v, pc_of(op)));
        r[std::countr_zero(m)] = v;
    }
    r[13] = base + 4 * op->c;
    DONE_SLOW();
}
op_ldm : {
    // The base is written last: by writeback, or as loaded when in the list.
    const std::uint32_t base = r[op->b];
    std::uint32_t loaded_base = base + 4 * op->c;
    if (const std::uint8_t* p = sram_words(base, op->c)) {
        for (std::uint32_t m = op->imm; m; m &= m - 1, p += 4) {
            const unsigned i = std::countr_zero(m);
            std::memcpy(i == op->b ? &loaded_base : &r[i], p, 4);
        }
        r[op->b] = loaded_base;
        NEXT();
    }
    std::uint32_t addr = base;
    for (std::uint32_t m = op->imm; m; m &= m - 1, addr += 4) {
        std::uint32_t v;
        SLOW(load_slow<Debug>(addr, 4, v, pc_of(op)));
        const unsigned i = std::countr_zero(m);
        (i == op->b ? loaded_base : r[i]) = v;
    }
    r[op->b] = loaded_base;
    DONE_SLOW();
}

    // ---- system
op_cps:
    primask_ = op->a;
    NEXT();
op_msr:
    write_special(op->imm, op->c, r[op->b]);
    NEXT();
op_mrs:
    r[op->a] = read_special(op->imm);
    NEXT();
op_setlr:
    r[14] = op->imm;
    NEXT();
op_sev:
    sev_ = true;
    NEXT();

    // ---- the end of a block
op_next:
op_b:
    r[15] = op->imm;
    goto next_block;
// Taken: to imm; else on to the next operation (to the next instruction).
#define BRANCH_IF(cond, taken)  \
    op_##cond:                  \
    if (taken) {                \
        r[15] = op->imm;        \
        goto next_block;        \
    }                           \
    NEXT();
    BRANCH_IF(beq, alu::holds<0>(f_))
    BRANCH_IF(bne, alu::holds<1>(f_))
    BRANCH_IF(bcs, alu::holds<2>(f_))
    BRANCH_IF(bcc, alu::holds<3>(f_))
    BRANCH_IF(bmi, alu::holds<4>(f_))
    BRANCH_IF(bpl, alu::holds<5>(f_))
    BRANCH_IF(bvs, alu::holds<6>(f_))
    BRANCH_IF(bvc, alu::holds<7>(f_))
    BRANCH_IF(bhi, alu::holds<8>(f_))
    BRANCH_IF(bls, alu::holds<9>(f_))
    BRANCH_IF(bge, alu::holds<10>(f_))
    BRANCH_IF(blt, alu::holds<11>(f_))
    BRANCH_IF(bgt, alu::holds<12>(f_))
    BRANCH_IF(ble, alu::holds<13>(f_))
#undef BRANCH_IF
op_bx:
    target = r[op->b];
    goto bx_write_pc;
op_bx_i:
    target = op->imm;
    goto bx_write_pc;
op_blx:
    target = r[op->b];
    r[14] = op->imm;
    goto interwork;
op_interwork_i:
    target = op->imm;
    goto interwork;
op_mov_pc:
    r[15] = r[op->b] & ~1u;
    goto next_block;
op_add_pc:
    r[15] = (op->imm + r[op->b]) & ~1u;
    goto next_block;
op_pop_pc : {
    const std::uint32_t base = r[13];
    if (const std::uint8_t* p = sram_words(base, op->c + 1)) {
        for (std::uint32_t m = op->imm; m; m &= m - 1, p += 4) std::memcpy(&r[std::countr_zero(m)], p, 4);
        std::memcpy(&target, p, 4);
        r[13] = base + 4 * (op->c + 1);
        goto bx_write_pc;
    }
    std::uint32_t addr = base;
    for (std::uint32_t m = op->imm; m; m &= m - 1, addr += 4) {
        std::uint32_t v;
        SLOW(load_slow<Debug>(addr, 4, v, pc_of(op)));
        r[std::countr_zero(m)] = v;
    }
    SLOW(load_slow<Debug>(addr, 4, target, pc_of(op)));
    r[13] = base + 4 * (op->c + 1);
    if (att_ && redirect_) goto attention;
    goto bx_write_pc;
}
op_svc:
    r[15] = op->imm;
    hooks_.on_interrupt(static_cast<std::uint32_t>(Trap::svc));
    goto after_trap;
op_bkpt:
    r[15] = op->imm;
    hooks_.on_interrupt(static_cast<std::uint32_t>(Trap::bkpt));
    goto after_trap;
op_udf:
    r[15] = op->imm;
    return Result::invalid_instruction;
op_wfi:
    r[15] = op->imm;
    return Result::halted;

bx_write_pc:
    if (ipsr_ != 0 && target >= exc_return_base) {
        r[15] = target & ~1u;
        set_thumb(target & 1);
        hooks_.on_interrupt(static_cast<std::uint32_t>(Trap::exc_return));
        goto after_trap;
    }
interwork:
    r[15] = target & ~1u;
    set_thumb(target & 1);
    if (att_) goto attention;  // a hook during pop {pc} stopped the run
    goto next_block;

#undef THUMB_DISPATCH
#undef NEXT
#undef DONE_SLOW
#undef SLOW
#undef LOAD
#undef STORE
}

}  // namespace

std::unique_ptr<Core> make_thumb_core(CoreMemory memory, CoreHooks& hooks) {
    return std::make_unique<ThumbCore>(memory, hooks);
}

}  // namespace emu
