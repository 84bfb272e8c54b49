// The instruction engine under Cpu: runs Thumb code of an ARMv6-M core over
// flash, its alias at 0, SRAM and the two register windows, and reports what
// Cpu models itself (block starts, register accesses, traps). Two engines
// implement it: our own interpreter (thumb_core) and Unicorn (unicorn_core).
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

namespace emu {

enum class Reg : std::uint8_t {
    r0, r1, r2, r3, r4, r5, r6, r7, r8, r9, r10, r11, r12,
    sp, lr, pc,
    xpsr,     // N Z C V in 31..28, the exception number in 8..0 (0: thread mode)
    msp,
    primask,  // bit 0
    apsr,     // the flags alone, in 31..28 (writing it leaves IPSR alone)
    psp,
    control,  // SPSEL in bit 1: written in thread mode, SP becomes the stack it selects (handler mode: ignored)
    count
};

// Why the engine stopped an instruction (as Unicorn numbers them). A refused
// encoding, udf and a branch to an even address end start() with
// invalid_instruction instead.
enum class Trap : std::uint32_t {
    svc = 2,         // PC after it
    unaligned = 4,   // PC on the access
    bkpt = 7,        // PC on it
    exc_return = 8,  // bx / pop {pc} to 0xFxxxxxxx in handler mode; PC reads the target & ~1, T its bit 0
};

enum class BadAccess : std::uint8_t { read_unmapped, write_unmapped, fetch_unmapped, write_protected };

// What the engine calls while it runs. A hook may write PC (the engine goes
// on there, leaving the rest of the block) or call Core::stop(): from the
// block hook nothing of the block runs, from a register hook the current
// instruction completes, from a watch hook (our interpreter) the instruction
// stops before the access, PC on it, as the architecture reports a watchpoint.
class CoreHooks {
public:
    // Before the first instruction of every block. Blocks are Unicorn 2.0.1's: one
    // ends after a branch (b<cond> taken or not, bl, bx, blx, pop {pc}, mov / add
    // pc), svc, bkpt, wfi, wfe, yield, cpsie, cpsid, msr, isb or an instruction the
    // core refuses; never crosses a 1 KiB page edge (a 32-bit instruction across
    // one is a block of its own); holds at most 512 instructions; and ends where
    // Unicorn's code for it grows too long (thumb_core.cpp counts that as it does).
    virtual void on_block(std::uint32_t addr, std::uint32_t size) = 0;
    virtual void on_interrupt(std::uint32_t trap) = 0;  // a Trap
    // 0x40000000..0x48001800 and 0xE000E000..0xE000F000; size in bytes.
    virtual std::uint64_t on_mmio_read(std::uint32_t addr, unsigned size) = 0;
    virtual void on_mmio_write(std::uint32_t addr, unsigned size, std::uint64_t value) = 0;
    // The same without the read's side effects: what a register holds, for an
    // access the engine will undo (Unicorn at a watchpoint).
    virtual std::uint64_t on_mmio_peek(std::uint32_t addr, unsigned size) = 0;
    // The access does not happen and the engine stops (start() returns access_fault).
    virtual bool on_bad_access(BadAccess type, std::uint32_t addr, int size) = 0;
    // Debugging: before each instruction while tracing, before one at a breakpoint,
    // and before a load or store inside a watched range.
    virtual void on_debug_code(std::uint32_t addr) = 0;
    virtual void on_breakpoint(std::uint32_t addr) = 0;
    virtual void on_watch(bool write, std::uint32_t addr, int size) = 0;

protected:
    ~CoreHooks() = default;
};

// The core's cycle count, kept by the engine itself for the usual block (in
// flash, unmarked, nothing due or to look for before it, no loop to try and
// no new deepest stack there): what Cpu::on_block and block_start do for it.
// Every other block still reaches the hook.
struct BlockClock {
    std::uint64_t pend = 0;    // cycles run since the board was last brought up to date
    std::uint64_t budget = 0;  // pend at which the next event (or a sync) falls due
    // A pure block starting below this pend has room for the loop fast-forward
    // (0: none has): it goes to the hook.
    std::uint64_t loop_below = 0;
    std::uint32_t cond_next = 0;  // the block before ended in b<cond>: where it falls through to
    std::uint32_t prev_addr = 0;  // the block before, while loops are tried
    std::uint8_t taken = 2;       // cycles a taken b<cond> adds
    bool cond_pending = false;
    bool check_exc = true;   // the next block start looks for a pending exception
    bool sp_reread = false;  // SP was written from a register: the next block start reads it
    // Either of the two above, in one load (the engine's test at every block start).
    [[gnu::always_inline]] bool look_first() const {
        std::uint16_t both;
        std::memcpy(&both, &check_exc, 2);
        return both != 0;
    }
    bool prev_pure = false;
    bool try_loops = false;  // the fast-forward is on: prev_addr and prev_pure count
    std::uint32_t lowest_sp = 0;  // the deepest stack so far: a block going below goes to the hook
    // Counts changes of a charge's size, cycles or lowers_sp, and of `taken`:
    // what the engine works out from them holds while it stays.
    std::uint32_t charges_changed = 0;
    // Turns of counted polls the engine counted instead of running, and their cycles.
    std::uint64_t poll_turns = 0, poll_cycles = 0;
};

static_assert(offsetof(BlockClock, sp_reread) == offsetof(BlockClock, check_exc) + 1);

// Register words read lately that only an event or a write can change, and
// whose reads have no side effect: while BlockClock::pend < budget, a read of
// (addr[i], bytes[i]) sees word[i][p], the register word at addr[i] & ~3, for
// the first phase p with pend < until[i][p]. A word that only a loud event or
// a write changes has one phase (until ~0); one that quiet events change has
// the words they leave, told ahead. The machine empties it whenever the board
// may change.
struct KeptWords {
    static constexpr unsigned size = 4, phases = 3;
    unsigned n = 0;
    std::uint32_t addr[size] = {};
    std::uint8_t bytes[size] = {};
    std::uint32_t word[size][phases] = {};
    std::uint64_t until[size][phases] = {};

    // Entry i: a word that holds until the board changes.
    void keep(unsigned i, std::uint32_t a, unsigned b, std::uint32_t w) {
        addr[i] = a;
        bytes[i] = static_cast<std::uint8_t>(b);
        word[i][0] = w;
        until[i][0] = ~std::uint64_t{0};
    }
    // The entry for a read of (a, b); size when there is none.
    [[gnu::always_inline]] unsigned slot(std::uint32_t a, unsigned b) const {
        for (unsigned i = 0, m = n; i < m; ++i)
            if (addr[i] == a && bytes[i] == b) [[likely]]
                return i;
        return size;
    }
    // Its phase for a read at pend; phases when it has run out.
    [[gnu::always_inline]] unsigned phase(unsigned i, std::uint64_t pend) const {
        unsigned p = 0;
        while (p < phases && pend >= until[i][p]) ++p;
        return p;
    }
    // The kept word for a read of (a, b) at pend, when there is one.
    [[gnu::always_inline]] bool find(std::uint32_t a, unsigned b, std::uint32_t& w, std::uint64_t pend) const {
        const unsigned i = slot(a, b);
        if (i == size) return false;
        const unsigned p = phase(i, pend);
        if (p == phases) return false;
        w = word[i][p];
        return true;
    }
};

// The bytes at addr of the register word that holds them.
inline std::uint32_t narrow(std::uint32_t word, std::uint32_t addr, unsigned bytes) {
    const unsigned shift = (addr & 3u) * 8u;
    return bytes >= 4 ? word : (word >> shift) & ((1u << (bytes * 8u)) - 1u);
}

// For each halfword of flash: the cycles of the block that starts there, when
// the engine may charge it itself.
struct BlockCharge {
    enum : std::uint8_t {
        cond = 1,       // ends in b<cond>
        pure = 2,       // a candidate for the loop fast-forward
        may_head = 4,   // entered from other code, it may head a loop (a pure one)
        lowers_sp = 8,  // may take SP down to SP + sp_min
    };
    std::uint16_t cycles = 0;  // at the flash wait states now, a final b<cond> not taken
    std::uint16_t size = 0;    // the block's bytes (0: every start of it goes to the hook)
    std::int16_t sp_min = 0;   // lowest SP in the block, relative to its start
    std::uint8_t flags = 0;
};

class Core {
public:
    enum class Result { stopped, halted, invalid_instruction, access_fault, error };
    virtual ~Core() = default;

    virtual std::uint32_t reg(Reg r) const = 0;
    // In a register hook: the address of the instruction making the access.
    virtual std::uint32_t access_pc() const { return reg(Reg::pc); }
    virtual void set_reg(Reg r, std::uint32_t v) = 0;
    // Several at once (the loop fast-forward's hot path): n ids, n values.
    virtual void read_regs(const Reg* ids, std::uint32_t* out, unsigned n) const {
        for (unsigned i = 0; i < n; ++i) out[i] = reg(ids[i]);
    }
    virtual void write_regs(const Reg* ids, const std::uint32_t* in, unsigned n) {
        for (unsigned i = 0; i < n; ++i) set_reg(ids[i], in[i]);
    }
    // Runs from pc (thumb bit ignored) until a hook calls stop() (stopped), a
    // wfi / wfe ran (halted, PC after it), an instruction this core does not
    // have (invalid_instruction, PC on it) or a bad access (access_fault).
    virtual Result start(std::uint32_t pc) = 0;
    virtual void stop() = 0;
    virtual std::string error() const { return {}; }  // for Result::error

    // Debugging.
    virtual void trace_code(bool on) = 0;
    virtual bool set_breakpoint(std::uint32_t addr, bool insert) = 0;
    // Loads (read) and stores (write) that touch [from, to] reach on_watch.
    virtual bool set_watch(std::uint32_t from, std::uint32_t to, bool read, bool write, bool insert) = 0;
    // Code bytes at [addr, addr + n) changed (a debugger's write).
    virtual void code_changed(std::uint32_t addr, std::uint32_t n) = 0;
    // From on_block: of the block about to run, only the instructions before
    // addr run; the engine goes on at addr as at a block start.
    virtual void cut_at(std::uint32_t addr) = 0;
    // From a watch hook: whether the engine, told to stop now, can leave the
    // core as before the accessing instruction (else it stops after it).
    virtual bool can_undo_access(std::uint32_t /*addr*/, int /*size*/, bool /*write*/) { return false; }
    // Whether a sev ran since the last call (the event register's setting by
    // the code; Unicorn does not report it).
    virtual bool take_event() { return false; }
    // Code is about to run from SRAM: stores there must be seen from now on.
    virtual void sram_code() {}
    // The clock, the per-halfword charges of flash (flash_size / 2 of them)
    // and the kept words the engine may use itself instead of calling
    // on_block / on_mmio_read; an engine may ignore them.
    virtual void share_clock(BlockClock* clock, const BlockCharge* flash_charges, const KeptWords* kept) {
        (void)clock;
        (void)flash_charges;
        (void)kept;
    }
};

struct CoreMemory {
    std::uint8_t* flash;  // flash_size bytes, at 0x08000000 and 0
    std::uint8_t* sram;   // sram_size bytes, at 0x20000000
};

enum class CoreKind { thumb, unicorn };

std::unique_ptr<Core> make_thumb_core(CoreMemory memory, CoreHooks& hooks);
// Sets error on failure.
std::unique_ptr<Core> make_unicorn_core(CoreMemory memory, CoreHooks& hooks, std::string& error);

}  // namespace emu
