// The interpreter (make_thumb_core) against Unicorn (make_unicorn_core) on the
// same code and the same hooks: random straight-line blocks, block boundaries,
// traps and bad accesses, register-window accesses; then the hook contract and
// the few places where the interpreter follows the chip rather than Unicorn.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <memory>
#include <ostream>
#include <sstream>
#include <random>
#include <string>
#include <vector>

#include "emu/core.hpp"

namespace {

using emu::BadAccess;
using emu::Core;
using emu::Reg;
using emu::Trap;
using Result = Core::Result;

constexpr std::uint32_t flash_base = 0x08000000;
constexpr std::uint32_t flash_size = 128 * 1024;
constexpr std::uint32_t sram_base = 0x20000000;
constexpr std::uint32_t sram_size = 16 * 1024;
constexpr std::uint32_t mmio = 0x40010000;  // inside the peripheral window

// ---------------------------------------------------------------- encodings

using Code = std::vector<std::uint16_t>;

namespace t16 {
constexpr std::uint16_t nop = 0xBF00, yield = 0xBF10, wfe = 0xBF20, wfi = 0xBF30, sev = 0xBF40;
constexpr std::uint16_t cpsie = 0xB662, cpsid = 0xB672, b_self = 0xE7FE;
constexpr std::uint16_t movs(unsigned rd, unsigned imm) { return 0x2000 | rd << 8 | imm; }
constexpr std::uint16_t adds(unsigned rd, unsigned rn, unsigned rm) { return 0x1800 | rm << 6 | rn << 3 | rd; }
constexpr std::uint16_t lsls(unsigned rd, unsigned rm, unsigned sh) { return sh << 6 | rm << 3 | rd; }
constexpr std::uint16_t ldr(unsigned rt, unsigned rn, unsigned off) { return 0x6800 | (off / 4) << 6 | rn << 3 | rt; }
constexpr std::uint16_t str(unsigned rt, unsigned rn, unsigned off) { return 0x6000 | (off / 4) << 6 | rn << 3 | rt; }
constexpr std::uint16_t strh(unsigned rt, unsigned rn, unsigned off) { return 0x8000 | (off / 2) << 6 | rn << 3 | rt; }
constexpr std::uint16_t tst(unsigned rn, unsigned rm) { return 0x4200 | rm << 3 | rn; }
constexpr std::uint16_t subs(unsigned rd, unsigned imm) { return 0x3800 | rd << 8 | imm; }
constexpr std::uint16_t bx(unsigned rm) { return 0x4700 | rm << 3; }
constexpr std::uint16_t blx(unsigned rm) { return 0x4780 | rm << 3; }
constexpr std::uint16_t push(unsigned list) { return 0xB400 | list; }  // bit 8: lr
constexpr std::uint16_t pop(unsigned list) { return 0xBC00 | list; }   // bit 8: pc
constexpr std::uint16_t svc(unsigned n) { return 0xDF00 | n; }
constexpr std::uint16_t bkpt(unsigned n) { return 0xBE00 | n; }
constexpr std::uint16_t udf(unsigned n) { return 0xDE00 | n; }
constexpr unsigned lr_bit = 0x100, pc_bit = 0x100;
// Branches by their offset from the instruction's address.
constexpr std::uint16_t b(int off) { return 0xE000 | (((off - 4) >> 1) & 0x7FF); }
constexpr std::uint16_t bcond(unsigned cond, int off) { return 0xD000 | cond << 8 | (((off - 4) >> 1) & 0xFF); }
}  // namespace t16

namespace t32 {
Code bl(int off) {
    const std::uint32_t imm = static_cast<std::uint32_t>(off - 4);
    const std::uint32_t s = (imm >> 24) & 1, i1 = (imm >> 23) & 1, i2 = (imm >> 22) & 1;
    const std::uint32_t j1 = (1 ^ i1 ^ s), j2 = (1 ^ i2 ^ s);
    return {static_cast<std::uint16_t>(0xF000 | s << 10 | ((imm >> 12) & 0x3FF)),
            static_cast<std::uint16_t>(0xD000 | j1 << 13 | j2 << 11 | ((imm >> 1) & 0x7FF))};
}
Code msr(unsigned sysm, unsigned rn) { return {static_cast<std::uint16_t>(0xF380 | rn), static_cast<std::uint16_t>(0x8800 | sysm)}; }
Code mrs(unsigned rd, unsigned sysm) { return {0xF3EF, static_cast<std::uint16_t>(0x8000 | rd << 8 | sysm)}; }
const Code dsb = {0xF3BF, 0x8F4F}, dmb = {0xF3BF, 0x8F5F}, isb = {0xF3BF, 0x8F6F};
const Code udf_w = {0xF7F0, 0xA000}, ldr_w = {0xF8D0, 0x1000};  // ldr.w r1, [r0]: Thumb-2
constexpr unsigned apsr = 0, ipsr = 5, xpsr = 3, msp = 8, psp = 9, primask = 16, control = 20;
}  // namespace t32

Code operator+(Code a, const Code& more) {
    a.insert(a.end(), more.begin(), more.end());
    return a;
}
Code repeat(unsigned n, const Code& what) {
    Code c;
    for (unsigned i = 0; i < n; ++i) c = c + what;
    return c;
}

// ---------------------------------------------------------------- what the engines report

struct Event {
    enum Type : std::uint8_t { block, trap, read, write, bad, code, breakpoint, watch } type;
    std::uint32_t addr = 0;   // address; trap: its number
    std::uint32_t size = 0;   // block or access size; watch: 1 for a write
    std::uint64_t value = 0;  // register window value; bad access: its BadAccess
    std::uint32_t pc = 0;     // PC at the hook
    bool operator==(const Event&) const = default;
};

void PrintTo(const Event& e, std::ostream* os) {
    static const char* const names[] = {"block", "trap", "read", "write", "bad", "code", "breakpoint", "watch"};
    char b[120];
    std::snprintf(b, sizeof b, "%s %08x size %u value %llx pc %08x", names[e.type], e.addr, e.size,
                  static_cast<unsigned long long>(e.value), e.pc);
    *os << b;
}

// The few encodings the engines take differently (it, setend, cmp pc, pc:
// see FollowsTheChipWhereUnicornDoesNot) made plain: random data may end up
// run as code, and the size of its block is compared.
std::uint16_t plain(std::uint16_t hw) {
    return (hw & 0xFF00) == 0xBF00 || hw == 0xB650 || hw == 0x45FF ? hw & 0xFFF0 : hw;
}

// What a register read returns: random, and plain in each halfword.
std::uint64_t mix(std::uint64_t x) {
    x += 0x9E3779B97F4A7C15ull;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
    x ^= x >> 31;
    std::uint64_t v = 0;
    for (unsigned i = 0; i < 64; i += 16) v |= std::uint64_t{plain(static_cast<std::uint16_t>(x >> i))} << i;
    return v;
}

class Recorder final : public emu::CoreHooks {
public:
    Core* core = nullptr;
    std::vector<Event> events;
    unsigned block_limit = 2;  // stop at the start of this block
    // Extra reaction after an event is recorded (the default stops at traps).
    std::function<void(const Event&)> react;

    void reset(unsigned blocks) {
        events.clear();
        block_limit = blocks;
        blocks_ = reads_ = 0;
    }

    void on_block(std::uint32_t addr, std::uint32_t size) override {
        add({Event::block, addr, size, 0, pc()});
        if (++blocks_ >= block_limit) core->stop();
    }
    void on_interrupt(std::uint32_t trap) override {
        if (!add({Event::trap, trap, 0, 0, pc()})) core->stop();
    }
    std::uint64_t on_mmio_read(std::uint32_t addr, unsigned size) override {
        const std::uint64_t v = mix(std::uint64_t{addr} << 8 | reads_++);
        add({Event::read, addr, size, v, pc()});
        return v;
    }
    void on_mmio_write(std::uint32_t addr, unsigned size, std::uint64_t value) override {
        add({Event::write, addr, size, value, pc()});
    }
    // No event: a peek is no access of the code's.
    std::uint64_t on_mmio_peek(std::uint32_t addr, unsigned) override { return mix(std::uint64_t{addr} << 8); }
    bool on_bad_access(BadAccess type, std::uint32_t addr, int size) override {
        add({Event::bad, addr, static_cast<std::uint32_t>(size), static_cast<std::uint64_t>(type), pc()});
        return false;
    }
    void on_debug_code(std::uint32_t addr) override { add({Event::code, addr, 0, 0, pc()}); }
    void on_breakpoint(std::uint32_t addr) override { add({Event::breakpoint, addr, 0, 0, pc()}); }
    void on_watch(bool write, std::uint32_t addr, int size) override {
        add({Event::watch, addr, static_cast<std::uint32_t>(size), write, pc()});
    }

private:
    std::uint32_t pc() const { return core->reg(Reg::pc); }
    // True when a reaction handled it.
    bool add(const Event& e) {
        events.push_back(e);
        if (!react) return false;
        react(e);
        return true;
    }
    unsigned blocks_ = 0;
    unsigned reads_ = 0;
};

constexpr std::array<Reg, 19> all_regs = {Reg::r0, Reg::r1, Reg::r2,  Reg::r3,  Reg::r4,   Reg::r5, Reg::r6,
                                          Reg::r7, Reg::r8, Reg::r9,  Reg::r10, Reg::r11,  Reg::r12, Reg::sp,
                                          Reg::lr, Reg::pc, Reg::xpsr, Reg::msp, Reg::primask};
const char* const reg_names[] = {"r0", "r1", "r2",  "r3",  "r4", "r5", "r6",   "r7",  "r8",     "r9",
                                 "r10", "r11", "r12", "sp", "lr", "pc", "xpsr", "msp", "primask"};

struct Outcome {
    Result result = Result::error;
    std::vector<Event> events;
    std::array<std::uint32_t, all_regs.size()> regs{};
    std::uint32_t reg(Reg r) const { return regs[static_cast<unsigned>(r)]; }
};

struct Engine {
    std::vector<std::uint8_t> sram = std::vector<std::uint8_t>(sram_size);
    Recorder hooks;
    std::unique_ptr<Core> core;

    Outcome run(std::uint32_t pc, unsigned blocks) {
        hooks.reset(blocks);
        Outcome o;
        o.result = core->start(pc);
        o.events = hooks.events;
        for (unsigned i = 0; i < all_regs.size(); ++i) o.regs[i] = core->reg(all_regs[i]);
        return o;
    }
};

// Both engines over one flash image, each with its own SRAM.
class Bench {
public:
    Bench() : flash_(flash_size) {
        thumb.core = emu::make_thumb_core({flash_.data(), thumb.sram.data()}, thumb.hooks);
        std::string error;
        unicorn.core = emu::make_unicorn_core({flash_.data(), unicorn.sram.data()}, unicorn.hooks, error);
        if (!unicorn.core) ADD_FAILURE() << error;
        thumb.hooks.core = thumb.core.get();
        unicorn.hooks.core = unicorn.core.get();
        standard_regs();
    }
    bool ok() const { return thumb.core && unicorn.core; }

    // Code at addr (flash, its alias or SRAM), seen by both engines.
    void put(std::uint32_t addr, const Code& code) { write(addr, code.data(), 2 * code.size()); }
    void write(std::uint32_t addr, const void* data, std::size_t n) {
        const std::uint32_t bytes = static_cast<std::uint32_t>(n);
        if (addr - sram_base < sram_size) {
            std::memcpy(thumb.sram.data() + (addr - sram_base), data, n);
            std::memcpy(unicorn.sram.data() + (addr - sram_base), data, n);
            for (Engine* e : {&thumb, &unicorn}) e->core->code_changed(addr, bytes);
            return;
        }
        const std::uint32_t off = addr - flash_base < flash_size ? addr - flash_base : addr;
        std::memcpy(flash_.data() + off, data, n);
        for (Engine* e : {&thumb, &unicorn}) {
            e->core->code_changed(flash_base + off, bytes);
            e->core->code_changed(off, bytes);
        }
    }
    // No halfword in [addr, addr + n) that the engines take differently.
    bool plain_code(std::uint32_t addr, std::uint32_t n) const {
        for (std::uint32_t a = addr; a < addr + n; a += 2) {
            std::uint16_t hw = 0;
            if (a - sram_base < sram_size) {
                std::memcpy(&hw, thumb.sram.data() + (a - sram_base), 2);
            } else {
                const std::uint32_t off = a - flash_base < flash_size ? a - flash_base : a;
                if (off < flash_size) std::memcpy(&hw, flash_.data() + off, 2);
            }
            if (plain(hw) != hw) return false;
        }
        return true;
    }
    void fill_sram(const std::vector<std::uint8_t>& bytes) {
        thumb.sram = unicorn.sram = bytes;
        for (Engine* e : {&thumb, &unicorn}) e->core->code_changed(sram_base, sram_size);
    }

    void set(Reg r, std::uint32_t v) {
        thumb.core->set_reg(r, v);
        unicorn.core->set_reg(r, v);
    }
    // Registers that keep loads and stores in SRAM and the register window.
    void standard_regs() {
        for (unsigned i = 0; i < 4; ++i) set(static_cast<Reg>(i), 0x11111111u * (i + 1));
        set(Reg::r4, mmio);
        set(Reg::r5, 8);
        set(Reg::r6, sram_base + 0x1000);
        set(Reg::r7, sram_base + 0x2000);
        for (unsigned i = 8; i < 13; ++i) set(static_cast<Reg>(i), 0x01010101u * i);
        set(Reg::sp, sram_base + 0x3800);
        set(Reg::lr, flash_base + 0x101);
        set(Reg::xpsr, 1u << 24);
        set(Reg::primask, 0);
    }

    struct Pair {
        Outcome thumb, unicorn;
    };
    Pair run(std::uint32_t pc, unsigned blocks = 2) { return {thumb.run(pc, blocks), unicorn.run(pc, blocks)}; }

    Engine thumb, unicorn;

private:
    std::vector<std::uint8_t> flash_;
};

std::string hex(std::uint32_t v) {
    char b[12];
    std::snprintf(b, sizeof b, "%08x", v);
    return b;
}

const char* name(Result r) {
    switch (r) {
    case Result::stopped: return "stopped";
    case Result::halted: return "halted";
    case Result::invalid_instruction: return "invalid_instruction";
    case Result::access_fault: return "access_fault";
    default: return "error";
    }
}

std::string describe(const std::vector<Event>& events) {
    std::string s;
    for (const Event& e : events) {
        std::ostringstream os;
        PrintTo(e, &os);
        s += "  " + os.str() + "\n";
    }
    return s;
}

// Where the two outcomes differ ("" when they agree). Unicorn's PC inside a
// register-window or bad-access hook, and after a bad access, is the start of
// the block (QEMU brings PC up to date only there), so those are not compared.
std::string differences(const Bench::Pair& p, const Bench& bench, bool with_sram = true) {
    const Outcome &t = p.thumb, &u = p.unicorn;
    std::string d;
    if (t.result != u.result) d += std::string("result: thumb ") + name(t.result) + ", unicorn " + name(u.result) + "\n";
    bool same_events = t.events.size() == u.events.size();
    for (std::size_t i = 0; same_events && i < t.events.size(); ++i) {
        Event a = t.events[i], b = u.events[i];
        if (a.type == Event::read || a.type == Event::write || a.type == Event::bad) a.pc = b.pc = 0;
        same_events = a == b;
    }
    if (!same_events) d += "events:\n thumb\n" + describe(t.events) + " unicorn\n" + describe(u.events);
    for (unsigned i = 0; i < all_regs.size(); ++i) {
        if (all_regs[i] == Reg::pc && t.result == Result::access_fault) continue;
        // Unicorn's msr apsr sets Q, a bit this core does not have.
        if (all_regs[i] == Reg::xpsr && ((t.regs[i] ^ u.regs[i]) & ~(1u << 27)) == 0) continue;
        // Its msr msp keeps bits 1:0, which read 0 on this core.
        if ((all_regs[i] == Reg::sp || all_regs[i] == Reg::msp) && (t.regs[i] & 3) == 0 && (t.regs[i] ^ u.regs[i]) < 4)
            continue;
        if (t.regs[i] != u.regs[i]) d += std::string(reg_names[i]) + ": thumb " + hex(t.regs[i]) + ", unicorn " + hex(u.regs[i]) + "\n";
    }
    if (with_sram && bench.thumb.sram != bench.unicorn.sram) {
        for (std::uint32_t i = 0; i < sram_size; ++i) {
            if (bench.thumb.sram[i] != bench.unicorn.sram[i]) {
                d += "sram first differs at " + hex(sram_base + i) + "\n";
                break;
            }
        }
    }
    return d;
}

std::string listing(const Code& code) {
    std::string s;
    for (std::uint16_t hw : code) {
        char b[8];
        std::snprintf(b, sizeof b, "%04x ", hw);
        s += b;
    }
    return s;
}

std::vector<std::uint32_t> block_sizes(const Outcome& o) {
    std::vector<std::uint32_t> v;
    for (const Event& e : o.events)
        if (e.type == Event::block) v.push_back(e.size);
    return v;
}

// ---------------------------------------------------------------- 1. random blocks

// Registers r0-r3 and r8-r12 are free; r4 points into the register window,
// r5 is a small offset, r6 / r7 point into SRAM and sp into the stack: only
// writeback and the stack instructions move those.
class Generator {
public:
    explicit Generator(std::uint32_t seed) : rng_(seed) {}
    std::uint32_t below(std::uint32_t n) { return std::uniform_int_distribution<std::uint32_t>(0, n - 1)(rng_); }
    std::uint32_t bits() { return static_cast<std::uint32_t>(rng_()); }
    bool chance(unsigned percent) { return below(100) < percent; }

    std::uint32_t value() {
        static constexpr std::uint32_t edges[] = {0,      1,          2,          31,         32,     33,
                                                  255,    256,        0x80,       0x8000,     0xFFFF, 0x7FFFFFFF,
                                                  0x80000000, 0xFFFFFFFF, 0xFFFFFFFE, 0x0000FF80};
        return chance(30) ? edges[below(std::size(edges))] : bits();
    }

    // One instruction that does not end the block (long: no stack or writeback).
    void body(Code& c, bool long_run) {
        const unsigned rd = below(4), rm = below(8), rn = below(8);
        switch (below(30)) {
        case 0:
            c.push_back(static_cast<std::uint16_t>(below(3) << 11 | below(32) << 6 | rm << 3 | rd));
            break;
        case 1:
            c.push_back(static_cast<std::uint16_t>(0x1800 | below(4) << 9 | rm << 6 | rn << 3 | rd));
            break;
        case 2: {
            static constexpr unsigned ops[] = {0, 2, 3};  // movs, adds, subs
            c.push_back(static_cast<std::uint16_t>(0x2000 | ops[below(3)] << 11 | rd << 8 | below(256)));
            break;
        }
        case 3:
            c.push_back(static_cast<std::uint16_t>(0x2800 | rn << 8 | below(256)));
            break;
        case 4:
        case 5:
        case 6: {
            const unsigned op = below(16);
            const bool flags_only = op == 8 || op == 10 || op == 11;  // tst, cmp, cmn
            c.push_back(static_cast<std::uint16_t>(0x4000 | op << 6 | rm << 3 | (flags_only ? rn : rd)));
            break;
        }
        case 7:
        case 9: {  // add / mov rd, rm with any rm (pc too)
            const unsigned d = free_any(), m = below(16);
            c.push_back(static_cast<std::uint16_t>((below(2) ? 0x4400 : 0x4600) | (d & 8) << 4 | m << 3 | (d & 7)));
            break;
        }
        case 8: {  // cmp of any two, not both pc
            const unsigned n = below(15), m = below(16);
            c.push_back(static_cast<std::uint16_t>(0x4500 | (n & 8) << 4 | m << 3 | (n & 7)));
            break;
        }
        case 10:
            c.push_back(static_cast<std::uint16_t>(0x4800 | rd << 8 | below(256)));
            break;
        case 11:
        case 12: {
            const unsigned op = below(8), rt = op >= 3 ? rd : rm;
            c.push_back(static_cast<std::uint16_t>(0x5000 | op << 9 | 5 << 6 | pointer() << 3 | rt));
            break;
        }
        case 13:
        case 14: {
            static constexpr unsigned forms[] = {0x6000, 0x6800, 0x7000, 0x7800, 0x8000, 0x8800};
            const unsigned form = forms[below(6)], rt = (form & 0x800) ? rd : rm;
            c.push_back(static_cast<std::uint16_t>(form | below(32) << 6 | pointer() << 3 | rt));
            break;
        }
        case 15: {
            const bool load = below(2);
            c.push_back(static_cast<std::uint16_t>((load ? 0x9800 : 0x9000) | (load ? rd : rm) << 8 | below(256)));
            break;
        }
        case 16:
            c.push_back(static_cast<std::uint16_t>(0xA000 | below(2) << 11 | rd << 8 | below(256)));
            break;
        case 17:
            c.push_back(long_run ? t16::nop : static_cast<std::uint16_t>(0xB000 | below(2) << 7 | below(8)));
            break;
        case 18:
            c.push_back(static_cast<std::uint16_t>(0xB200 | below(4) << 6 | rm << 3 | rd));
            break;
        case 19: {
            static constexpr unsigned ops[] = {0, 1, 3};  // rev, rev16, revsh
            c.push_back(static_cast<std::uint16_t>(0xBA00 | ops[below(3)] << 6 | rm << 3 | rd));
            break;
        }
        case 20:
            c.push_back(long_run ? t16::sev : t16::push(1 + below(0x1FF)));
            break;
        case 21:
            c.push_back(long_run ? t16::nop : t16::pop(1 + below(15)));
            break;
        case 22: {
            const unsigned base = pointer();
            const unsigned list = (1 + below(15)) | (chance(20) ? 1u << base : 0);
            c.push_back(long_run ? t16::nop : static_cast<std::uint16_t>(0xC000 | base << 8 | list));
            break;
        }
        case 23:
            c.push_back(long_run ? t16::nop : static_cast<std::uint16_t>(0xC800 | pointer() << 8 | (1 + below(15))));
            break;
        case 24:
            c.push_back(static_cast<std::uint16_t>(0x4340 | rm << 3 | rd));
            break;
        case 25:
            c.push_back(static_cast<std::uint16_t>(chance(50) ? t16::nop : 0xBF00 | (4 + below(12)) << 4));
            break;
        case 26:
            c = c + (below(2) ? t32::dsb : t32::dmb);
            break;
        case 27: {
            static constexpr unsigned sysm[] = {0, 1, 2, 3, 5, 6, 7, 8, 9, 16, 20};
            c = c + t32::mrs(rd, sysm[below(std::size(sysm))]);
            break;
        }
        default:
            c.push_back(static_cast<std::uint16_t>((below(2) ? 0x1800 : 0x1A00) | rm << 6 | rn << 3 | rd));
            break;
        }
    }

    // The last instruction, at address at. Branch targets lie below the code.
    void ending(Code& c) {
        switch (below(21)) {
        case 0:
            c.push_back(t16::b(-2 * static_cast<int>(1 + below(900))));
            break;
        case 1:
        case 2:
            c.push_back(t16::bcond(below(14), -2 * static_cast<int>(1 + below(120))));
            break;
        case 3:
            c = c + t32::bl(-2 * static_cast<int>(1 + below(2000)));
            break;
        case 4:
            c.push_back(t16::bx(14));
            break;
        case 5:
            c.push_back(below(2) ? t16::bx(free_any()) : t16::blx(free_any()));
            break;
        case 6:
            c.push_back(static_cast<std::uint16_t>((below(2) ? 0x4487 : 0x4687) | free_any() << 3));
            break;
        case 7:
            c.push_back(t16::pop(t16::pc_bit | below(16)));
            break;
        case 8:
            c.push_back(t16::svc(below(256)));
            break;
        case 9:
            c.push_back(t16::bkpt(below(256)));
            break;
        case 10:
            c.push_back(t16::udf(below(256)));
            break;
        case 11:
            c.push_back(t16::wfi);
            break;
        case 12:
            c.push_back(below(2) ? t16::cpsid : t16::cpsie);
            break;
        case 13: {
            static constexpr unsigned sysm[] = {t32::apsr, t32::primask, t32::msp, t32::psp, t32::ipsr};
            c = c + t32::msr(sysm[below(std::size(sysm))], below(4));
            break;
        }
        case 14:
            c = c + t32::isb;
            break;
        case 15:
            c = c + Code{static_cast<std::uint16_t>(0xF7F0 | below(16)), static_cast<std::uint16_t>(0xA000 | below(4096))};
            break;
        case 16:
            c = c + Code{static_cast<std::uint16_t>(0xE800 + below(0x1000)), static_cast<std::uint16_t>(bits() & 0x7FFF)};
            break;
        case 18: {  // ldm with the base in the list: no writeback (the pointer is lost, so last)
            const unsigned base = 6 + below(2);
            c.push_back(static_cast<std::uint16_t>(0xC800 | base << 8 | 1u << base | below(16)));
            break;
        }
        case 17: {
            static constexpr std::uint16_t invalid[] = {0xB700, 0xB800, 0xBA80, 0xB600, 0xBC00, 0xB400, 0xC000, 0x4701};
            c.push_back(static_cast<std::uint16_t>(invalid[below(std::size(invalid))]));
            break;
        }
        default:
            c.push_back(t16::bx(14));
            break;
        }
    }

    // Random data, plain: a branch may land in it.
    void data(std::uint8_t* p, std::size_t n) {
        for (std::size_t i = 0; i + 1 < n; i += 2) {
            const std::uint16_t hw = plain(static_cast<std::uint16_t>(bits()));
            std::memcpy(p + i, &hw, 2);
        }
    }

    unsigned pointer() {
        const unsigned k = below(5);
        return k == 0 ? 4 : k < 3 ? 6 : 7;
    }
    unsigned free_any() {
        const unsigned k = below(9);
        return k < 4 ? k : k + 4;
    }

private:
    std::mt19937 rng_;
};

TEST(ThumbCoreRandom, StraightLineBlocksMatchUnicorn) {
    Bench bench;
    ASSERT_TRUE(bench.ok());
    const std::uint32_t seed = 0x5EED0001;
    Generator gen(seed);
    std::vector<std::uint8_t> sram(sram_size);
    std::uint32_t last_at = 0, last_bytes = 0;
    std::vector<std::uint8_t> zeros(4096);
    for (unsigned iter = 0; iter < 6000; ++iter) {
        const bool long_run = iter % 20 == 19;
        const std::uint32_t at = flash_base + 0x1000 + 2 * gen.below((0x1E000 - 0x1000) / 2);
        Code code;
        const unsigned n = long_run ? 200 + gen.below(400) : gen.below(40);
        while (code.size() < n) gen.body(code, long_run);
        gen.ending(code);
        code.push_back(t16::b_self);  // where svc, cpsid, msr, isb ... go on
        // The literal pool after the code: data, never run.
        std::vector<std::uint8_t> bytes(2 * code.size() + 1024);
        std::memcpy(bytes.data(), code.data(), 2 * code.size());
        gen.data(bytes.data() + 2 * code.size(), bytes.size() - 2 * code.size());
        if (last_bytes) bench.write(last_at, zeros.data(), last_bytes);
        bench.write(at, bytes.data(), bytes.size());
        last_at = at;
        last_bytes = static_cast<std::uint32_t>(bytes.size());

        gen.data(sram.data(), sram.size());
        bench.fill_sram(sram);
        for (unsigned i : {0u, 1u, 2u, 3u, 8u, 9u, 10u, 11u, 12u}) bench.set(static_cast<Reg>(i), gen.value());
        // Mostly aligned: an unaligned access ends the run there.
        bench.set(Reg::r4, 0x40000000 + 4 * gen.below(0x2000) + (gen.chance(2) ? 1 + gen.below(3) : 0));
        bench.set(Reg::r5, gen.chance(85) ? 4 * gen.below(32) : gen.below(128));
        for (Reg p : {Reg::r6, Reg::r7}) bench.set(p, sram_base + 0x400 + (gen.chance(96) ? 4 * gen.below(0xB00) : gen.below(0x2C00)));
        bench.set(Reg::sp, sram_base + 0x2000 + 4 * gen.below(0x400) + (gen.chance(1) ? 2 : 0));
        bench.set(Reg::psp, sram_base + 0x3000);  // the engines differ in what msr psp keeps of a value
        const unsigned pick = gen.below(10);
        const std::uint32_t below_code = at - 2 * (1 + gen.below(1000));
        static constexpr std::uint32_t returns[] = {0xFFFFFFF1, 0xFFFFFFF9, 0xFFFFFFFD, 0xFF000001};
        bench.set(Reg::lr, pick < 4 ? below_code | 1 : pick < 6 ? returns[gen.below(4)] : pick < 8 ? below_code : gen.bits());
        const std::uint32_t ipsr = gen.chance(25) ? 1 + gen.below(47) : 0;
        bench.set(Reg::xpsr, (gen.bits() & 0xF8000000) | 1u << 24 | ipsr);
        bench.set(Reg::primask, gen.below(2));

        const std::uint32_t start = gen.chance(10) ? at - flash_base : at;  // the alias at 0 now and then
        auto outcome = bench.run(start);
        // Stored register values (addresses, sums) can still hold an it, and
        // a branch can take the run there: that block's size is the engines' own.
        auto& last_t = outcome.thumb.events.back();
        auto& last_u = outcome.unicorn.events.back();
        if (last_t.type == Event::block && last_u.type == Event::block && last_t.addr == last_u.addr &&
            !bench.plain_code(last_u.addr, last_u.size))
            last_t.size = last_u.size;
        // EXC_RETURN below 0xFF000000: ours returns, Unicorn branches there
        // (Cpu takes its bad fetch for the return).
        if (last_t.type == Event::trap && last_t.addr == static_cast<std::uint32_t>(Trap::exc_return) &&
            last_t.pc >= 0xF0000000 && last_t.pc < 0xFF000000 && last_u.type == Event::bad && last_u.addr == last_t.pc &&
            outcome.unicorn.result == Result::access_fault) {
            last_t = last_u;
            outcome.thumb.result = Result::access_fault;
        }
        const std::string d = differences(outcome, bench);
        ASSERT_EQ(d, "") << "seed " << hex(seed) << " iteration " << iter << " at " << hex(start) << "\ncode "
                         << listing(code);
    }
}

// ---------------------------------------------------------------- 2. block boundaries

struct BoundaryCase {
    const char* name;
    std::uint32_t at;  // where the code goes (flash or SRAM)
    Code code;
    unsigned blocks;                   // block starts recorded
    std::vector<std::uint32_t> sizes;  // Unicorn's, for the record (empty: compared only)
};

std::vector<BoundaryCase> boundary_cases() {
    using namespace t16;
    const std::uint32_t at = flash_base + 0x2000;  // a page start
    const std::uint32_t page_end = flash_base + 0x2400;
    std::vector<BoundaryCase> v;
    // Three of a kind, then a branch to self: one block of all four.
    const std::vector<std::pair<const char*, Code>> plain = {
        {"movs", {movs(0, 7)}}, {"lsls", {lsls(1, 2, 3)}}, {"lsrs #32", {0x0811}}, {"asrs", {0x1091}},
        {"adds reg", {adds(0, 1, 2)}}, {"subs imm3", {0x1E48}}, {"adds imm8", {0x3005}}, {"cmp imm", {0x2903}},
        {"ands", {0x4008}}, {"lsls reg", {0x4088}}, {"adcs", {0x4148}}, {"sbcs", {0x4188}}, {"rors", {0x41C8}},
        {"tst", {0x4208}}, {"negs", {0x4248}}, {"cmp reg", {0x4288}}, {"cmn", {0x42C8}}, {"orrs", {0x4308}},
        {"muls", {0x4348}}, {"bics", {0x4388}}, {"mvns", {0x43C8}}, {"add hi", {0x4440}}, {"add r0, pc", {0x4478}},
        {"cmp hi", {0x4540}}, {"mov hi", {0x4680}}, {"mov r0, pc", {0x4678}}, {"ldr literal", {0x4801}},
        {"str reg", {0x5170}}, {"ldrsh reg", {0x5F70}}, {"ldr imm", {ldr(0, 6, 4)}}, {"strh imm", {strh(0, 7, 2)}},
        {"ldr sp", {0x9801}}, {"adr", {0xA001}}, {"add rd, sp", {0xA901}}, {"add sp", {0xB001}}, {"sub sp", {0xB081}},
        {"sxth", {0xB208}}, {"uxtb", {0xB2C8}}, {"rev", {0xBA08}}, {"rev16", {0xBA48}}, {"revsh", {0xBAC8}},
        {"push", {push(0x0F | lr_bit)}}, {"pop", {pop(0x03)}}, {"stm", {0xC603}}, {"ldm", {0xC703}},
        {"nop", {nop}}, {"sev", {sev}}, {"unallocated hint", {0xBF50}}, {"dsb", t32::dsb}, {"dmb", t32::dmb},
        {"mrs", t32::mrs(0, t32::primask)},
    };
    for (const auto& [n, insn] : plain) {
        const Code c = repeat(3, insn) + Code{b_self};
        v.push_back({n, at, c, 2, {static_cast<std::uint32_t>(2 * c.size()), 2}});
    }
    // Instructions after which the block ends.
    auto ends = [&](const char* n, const Code& insn, unsigned blocks, std::vector<std::uint32_t> sizes) {
        v.push_back({n, at, insn + Code{nop, nop, b_self}, blocks, std::move(sizes)});
    };
    ends("cpsid", {cpsid}, 3, {2, 6, 2});
    ends("cpsie", {cpsie}, 3, {2, 6, 2});
    ends("msr primask", t32::msr(t32::primask, 0), 3, {4, 6, 2});
    ends("msr apsr", t32::msr(t32::apsr, 0), 3, {4, 6, 2});
    ends("isb", t32::isb, 3, {4, 6, 2});
    ends("yield", {yield}, 1, {2});
    ends("wfe", {wfe}, 1, {2});
    ends("wfi", {wfi}, 1, {2});
    ends("svc", {svc(1)}, 1, {2});
    ends("bkpt", {bkpt(1)}, 1, {2});
    ends("udf", {udf(1)}, 1, {2});
    ends("udf.w", t32::udf_w, 1, {4});
    ends("ldr.w (Thumb-2)", t32::ldr_w, 1, {4});
    ends("b over a nop", {b(4)}, 2, {2, 4});
    ends("beq taken", {movs(0, 0), bcond(0, 4)}, 2, {4, 4});
    ends("beq not taken", {movs(0, 1), bcond(0, 4)}, 2, {4, 6});
    ends("bl", t32::bl(6), 2, {4, 4});
    ends("mov pc, r0", {movs(0, 0), 0x4687}, 2, {});
    ends("add pc, r5", {0x44AF}, 2, {2, 4});
    ends("mov pc, pc", {0x46FF}, 2, {2, 4});
    v.push_back({"bx lr", at, {bx(14)}, 2, {2, 768}});  // to flash_base + 0x100
    // ldr r0, [pc, #...]: the target from a literal after the code.
    const auto lo = [](std::uint32_t x) { return static_cast<std::uint16_t>(x); };
    const auto hi = [](std::uint32_t x) { return static_cast<std::uint16_t>(x >> 16); };
    v.push_back({"blx r0", at, {0x4800, blx(0), lo(at + 9), hi(at + 9), b_self}, 2, {4, 2}});
    v.push_back({"pop pc", at, {0x4801, push(0x01), pop(pc_bit), b_self, lo(at + 7), hi(at + 7)}, 2, {6, 2}});
    // Page edges.
    v.push_back({"nops across a page edge", page_end - 8, repeat(8, {nop}) + Code{b_self}, 3, {8, 10, 2}});
    v.push_back({"16-bit at the last halfword", page_end - 2, {nop, b_self}, 3, {2, 2, 2}});
    v.push_back({"bl across the page edge", page_end - 6, Code{nop, nop} + t32::bl(6) + Code{nop, b_self}, 3, {4, 4, 2}});
    v.push_back({"bl just before the edge", page_end - 8, Code{nop, nop} + t32::bl(6) + Code{nop, b_self}, 3, {8, 2, 2}});
    v.push_back({"mrs across the page edge", page_end - 4, Code{nop} + t32::mrs(0, t32::ipsr) + Code{nop, b_self}, 3, {2, 4, 4}});
    v.push_back({"dsb across the page edge", page_end - 2, t32::dsb + Code{nop, b_self}, 3, {4, 4, 2}});
    v.push_back({"udf.w across the page edge", page_end - 4, Code{nop} + t32::udf_w, 2, {2, 4}});
    // Long straight runs: 512 instructions, however Unicorn's translator splits them.
    v.push_back({"600 nops", at, repeat(600, {nop}) + Code{b_self}, 3, {1024, 178, 2}});
    v.push_back({"600 movs", at, repeat(600, {movs(0, 1)}) + Code{b_self}, 3, {1024, 178, 2}});
    v.push_back({"600 adds", at, repeat(600, {adds(0, 0, 1)}) + Code{b_self}, 3, {1024, 178, 2}});
    v.push_back({"600 str", at, repeat(600, {str(0, 6, 0)}) + Code{b_self}, 3, {1024, 178, 2}});
    v.push_back({"600 str with offset", at, repeat(600, {str(0, 6, 4)}) + Code{b_self}, 3, {}});
    v.push_back({"600 lsls #1", at, repeat(600, {lsls(0, 0, 1)}) + Code{b_self}, 3, {}});
    v.push_back({"600 lsls #17", at, repeat(600, {lsls(0, 0, 17)}) + Code{b_self}, 3, {}});
    v.push_back({"600 lsrs #8", at, repeat(600, {0x0200}) + Code{b_self}, 3, {}});
    v.push_back({"600 asrs #32", at, repeat(600, {0x1000}) + Code{b_self}, 3, {}});
    v.push_back({"600 adcs", at, repeat(600, {0x4148}) + Code{b_self}, 3, {1024, 178, 2}});
    v.push_back({"push and pop", at, repeat(300, {push(0xFF | lr_bit), pop(0xFF)}) + Code{b_self}, 3, {1024, 178, 2}});
    v.push_back({"stm and ldm", at, repeat(300, {0xC60F, 0x3E10, 0xCE0F, 0x3E10}) + Code{b_self}, 3, {}});
    v.push_back({"mixed widths", at, repeat(200, t32::mrs(1, t32::apsr) + Code{movs(0, 1)}) + Code{b_self}, 3, {}});
    v.push_back({"ldr offsets", at, repeat(300, {ldr(0, 6, 0), ldr(1, 6, 4)}) + Code{b_self}, 3, {}});
    // A branch into the middle of a decoded block.
    v.push_back({"into a block", at, {nop, nop, nop, nop, b(-4)}, 4, {10, 6, 6, 6}});
    // SRAM code.
    v.push_back({"in SRAM", sram_base + 0x3300, repeat(200, {adds(0, 0, 1)}) + Code{b_self}, 3, {256, 146, 2}});
    return v;
}

TEST(ThumbCoreBlocks, BoundariesMatchUnicorn) {
    Bench bench;
    ASSERT_TRUE(bench.ok());
    for (const BoundaryCase& c : boundary_cases()) {
        SCOPED_TRACE(c.name);
        bench.put(c.at, c.code);
        bench.standard_regs();
        bench.set(Reg::r5, 0);
        if (c.at >= sram_base) bench.unicorn.core->sram_code();
        const auto p = bench.run(c.at, c.blocks);
        EXPECT_EQ(block_sizes(p.thumb), block_sizes(p.unicorn)) << listing(c.code);
        if (!c.sizes.empty()) {
            EXPECT_EQ(block_sizes(p.unicorn), c.sizes);
        }
        EXPECT_EQ(differences(p, bench, false).find("events"), std::string::npos) << differences(p, bench, false);
        bench.put(c.at, Code(c.code.size(), 0));
    }
}

// Unicorn's translator runs out of room inside these (53 stm r6!, {r0-r7}, the
// form, then nops up to 512 instructions), at a place each form moves: the
// block is still the whole run on both engines.
TEST(ThumbCoreBlocks, UnicornsTranslationLimitIsNoBlockEnd) {
    using namespace t16;
    const std::vector<std::pair<const char*, Code>> forms = {
        {"lsls #0", {0x0008}}, {"lsls #1", {lsls(0, 1, 1)}}, {"lsls #2", {lsls(0, 1, 2)}}, {"lsls #17", {lsls(0, 1, 17)}},
        {"lsls #25", {lsls(0, 1, 25)}}, {"lsrs #32", {0x0808}}, {"lsrs #1", {0x0848}}, {"lsrs #8", {0x0A08}},
        {"lsrs #16", {0x0C08}}, {"lsrs #5", {0x0948}}, {"asrs #32", {0x1008}}, {"asrs #1", {0x1048}},
        {"asrs #8", {0x1208}}, {"asrs #16", {0x1408}}, {"asrs #3", {0x10C8}}, {"adds reg", {adds(0, 1, 2)}},
        {"subs reg", {0x1A88}}, {"adds imm3", {0x1C48}}, {"subs imm3", {0x1E48}}, {"movs imm", {movs(0, 9)}},
        {"cmp imm", {0x2809}}, {"adds imm8", {0x3009}}, {"subs imm8", {0x3809}}, {"ands", {0x4008}},
        {"eors", {0x4048}}, {"lsls reg", {0x4088}}, {"lsrs reg", {0x40C8}}, {"asrs reg", {0x4108}},
        {"adcs", {0x4148}}, {"sbcs", {0x4188}}, {"rors", {0x41C8}}, {"tst", {0x4208}}, {"negs", {0x4248}},
        {"cmp reg", {0x4288}}, {"cmn", {0x42C8}}, {"orrs", {0x4308}}, {"muls", {0x4348}}, {"bics", {0x4388}},
        {"mvns", {0x43C8}}, {"add r8, r1", {0x4488}}, {"add r0, pc", {0x4478}}, {"add sp, r5", {0x44AD}},
        {"cmp r8, r1", {0x4588}}, {"cmp r0, pc", {0x4578}}, {"cmp pc, r0", {0x4587}}, {"mov r8, r1", {0x4688}},
        {"mov r0, pc", {0x4678}}, {"mov r0, r0", {0x4600}}, {"ldr literal", {0x4800}}, {"str reg", {0x5170}},
        {"strh reg", {0x5370}}, {"strb reg", {0x5570}}, {"ldrsb reg", {0x5770}}, {"ldr reg", {0x5970}},
        {"ldrh reg", {0x5B70}}, {"ldrb reg", {0x5D70}}, {"ldrsh reg", {0x5F70}}, {"str #0", {str(0, 7, 0)}},
        {"str #4", {str(0, 7, 4)}}, {"ldr #0", {ldr(0, 7, 0)}}, {"ldr #8", {ldr(0, 7, 8)}}, {"strb #0", {0x7038}},
        {"strb #3", {0x70F8}}, {"ldrb #0", {0x7838}}, {"ldrb #1", {0x7878}}, {"strh #0", {0x8038}},
        {"strh #2", {0x8078}}, {"ldrh #0", {0x8838}}, {"ldrh #6", {0x88F8}}, {"str sp #0", {0x9000}},
        {"str sp #4", {0x9001}}, {"ldr sp #0", {0x9800}}, {"ldr sp #8", {0x9802}}, {"adr", {0xA002}},
        {"add rd, sp", {0xA802}}, {"add sp", {0xB002}}, {"sub sp", {0xB082}}, {"sxth", {0xB208}}, {"sxtb", {0xB248}},
        {"uxth", {0xB288}}, {"uxtb", {0xB2C8}}, {"rev", {0xBA08}}, {"rev16", {0xBA48}}, {"revsh", {0xBAC8}},
        {"push r0", {push(0x01)}}, {"push lr", {push(lr_bit)}}, {"push r0, r1", {push(0x03)}},
        {"push r0-r7, lr", {push(0xFF | lr_bit)}}, {"pop r0", {pop(0x01)}}, {"pop r0, r1", {pop(0x03)}},
        {"pop r0-r7", {pop(0xFF)}}, {"stm one", {0xC701}}, {"stm four", {0xC70F}}, {"ldm one", {0xCF01}},
        {"ldm four", {0xCF0F}}, {"ldm base in the list", {0xCF80}}, {"ldm three, base in the list", {0xCF83}},
        {"nop", {nop}}, {"sev", {sev}}, {"hint", {0xBF70}}, {"dsb", t32::dsb}, {"dmb", t32::dmb},
        {"mrs", t32::mrs(0, t32::apsr)}, {"mrs sp", t32::mrs(13, t32::msp)},
    };
    Bench bench;
    ASSERT_TRUE(bench.ok());
    const std::uint32_t at = flash_base + 0x5000;
    for (const auto& [n, form] : forms) {
        SCOPED_TRACE(n);
        Code c = repeat(53, {0xC6FF}) + form;
        while (c.size() < 511) c.push_back(nop);
        c.push_back(b_self);
        bench.put(at, c);
        bench.standard_regs();
        bench.set(Reg::r5, 4);
        const auto p = bench.run(at, 2);
        EXPECT_EQ(block_sizes(p.thumb), block_sizes(p.unicorn));
        ASSERT_FALSE(block_sizes(p.unicorn).empty());
        EXPECT_EQ(block_sizes(p.unicorn)[0], 2 * c.size());
        EXPECT_EQ(differences(p, bench, false), "");
    }
}

// Watches on registers, for reads, writes or both, that stop nothing: both
// engines see the code's accesses as they are, and report each watched one.
TEST(ThumbCoreBlocks, WatchedRegistersSeeTheCodesAccessesOnly) {
    using namespace t16;
    Bench bench;
    ASSERT_TRUE(bench.ok());
    const std::uint32_t at = flash_base + 0x6000;
    bench.put(at, {ldr(0, 1, 0), str(0, 1, 4), ldr(2, 1, 8), b_self});
    for (const auto& [reads, writes] : {std::pair{true, false}, std::pair{false, true}, std::pair{true, true}}) {
        SCOPED_TRACE(std::string(reads ? "reads" : "") + (writes ? " writes" : ""));
        for (Engine* e : {&bench.thumb, &bench.unicorn}) e->core->set_watch(mmio, mmio + 11, reads, writes, true);
        bench.standard_regs();
        bench.set(Reg::r1, mmio);
        const auto p = bench.run(at, 2);
        for (const Outcome* o : {&p.thumb, &p.unicorn}) {
            std::vector<std::pair<int, std::uint32_t>> accesses;
            for (const Event& ev : o->events)
                if (ev.type == Event::read || ev.type == Event::write) accesses.emplace_back(ev.type, ev.addr);
            const std::vector<std::pair<int, std::uint32_t>> want = {
                {Event::read, mmio}, {Event::write, mmio + 4}, {Event::read, mmio + 8}};
            EXPECT_EQ(accesses, want) << (o == &p.thumb ? "ours" : "Unicorn");
        }
        EXPECT_EQ(differences(p, bench), "");
        std::size_t watched = 0;
        for (const Event& ev : p.unicorn.events) watched += ev.type == Event::watch;
        EXPECT_EQ(watched, (reads ? 2u : 0u) + (writes ? 1u : 0u));
        for (Engine* e : {&bench.thumb, &bench.unicorn}) e->core->set_watch(mmio, mmio + 11, reads, writes, false);
    }
}

// Code stored over by the block running it: as in Unicorn, that block goes on
// as it was decoded, and the next run of the code sees the store.
TEST(ThumbCoreBlocks, StoresIntoSramCodeAreSeenFromTheNextBlock) {
    Bench bench;
    ASSERT_TRUE(bench.ok());
    using namespace t16;
    const std::uint32_t at = sram_base + 0x100;
    // movs r2, #5 at +8 is rewritten to movs r2, #9 by the strh at +2.
    const Code code = {movs(3, 1), strh(0, 1, 0), nop, nop, movs(2, 5), bx(14)};
    bench.put(at, code);
    bench.unicorn.core->sram_code();
    bench.set(Reg::r0, movs(2, 9));
    bench.set(Reg::r1, at + 8);
    bench.set(Reg::lr, at | 1);  // then round again
    const auto p = bench.run(at, 3);
    EXPECT_EQ(differences(p, bench), "");
    EXPECT_EQ(p.thumb.reg(Reg::r2), 9u);  // the second pass
    const std::vector<std::uint32_t> sizes = {12, 12, 12};
    EXPECT_EQ(block_sizes(p.thumb), sizes);

    // One pass only: the first block ran the old code.
    bench.put(at, code);
    bench.set(Reg::r2, 0);
    const auto once = bench.run(at, 2);
    EXPECT_EQ(differences(once, bench), "");
    EXPECT_EQ(once.thumb.reg(Reg::r2), 5u);
}

// ---------------------------------------------------------------- 3. traps and bad accesses

struct TrapCase {
    const char* name;
    Code code;  // at flash_base + 0x3000
    std::vector<std::pair<Reg, std::uint32_t>> regs;
    Result result;
    std::vector<Event> expect;  // the events after the first block start (pc compared)
};

std::vector<TrapCase> trap_cases() {
    using namespace t16;
    const std::uint32_t at = flash_base + 0x3000;
    const auto trap = [](Trap t, std::uint32_t pc) { return Event{Event::trap, static_cast<std::uint32_t>(t), 0, 0, pc}; };
    const auto bad = [](BadAccess t, std::uint32_t addr, std::uint32_t size, std::uint32_t pc) {
        return Event{Event::bad, addr, size, static_cast<std::uint64_t>(t), pc};
    };
    const auto block = [](std::uint32_t addr, std::uint32_t size) { return Event{Event::block, addr, size, 0, addr}; };
    const std::uint32_t handler = 0x01000003;
    return {
        {"svc", {nop, svc(3)}, {}, Result::stopped, {trap(Trap::svc, at + 4)}},
        {"bkpt", {nop, bkpt(3)}, {}, Result::stopped, {trap(Trap::bkpt, at + 2)}},
        {"udf", {nop, udf(3)}, {}, Result::invalid_instruction, {}},
        {"udf.w", Code{nop} + t32::udf_w, {}, Result::invalid_instruction, {}},
        {"Thumb-2", Code{nop} + t32::ldr_w, {}, Result::invalid_instruction, {}},
        {"unallocated 16-bit", {nop, 0xBA80}, {}, Result::invalid_instruction, {}},
        {"bx with low bits set", {nop, 0x4701}, {}, Result::invalid_instruction, {}},
        {"push of nothing", {nop, push(0)}, {}, Result::invalid_instruction, {}},
        {"bx to an even address", {bx(0)}, {{Reg::r0, at + 0x40}}, Result::invalid_instruction, {block(at + 0x40, 4)}},
        {"blx to an even address", {blx(0)}, {{Reg::r0, at + 0x40}}, Result::invalid_instruction, {block(at + 0x40, 4)}},
        {"pop pc to an even address", {push(0x01), pop(pc_bit)}, {{Reg::r0, at + 0x40}}, Result::invalid_instruction,
         {block(at + 0x40, 4)}},
        {"bx pc", {nop, bx(15)}, {}, Result::invalid_instruction, {block(at + 6, 4)}},
        {"bx to an even unmapped address", {bx(0)}, {{Reg::r0, 0x30000000}}, Result::access_fault,
         {bad(BadAccess::fetch_unmapped, 0x30000000, 4, 0x30000000)}},
        {"bx to unmapped", {bx(0)}, {{Reg::r0, 0x30000001}}, Result::access_fault,
         {bad(BadAccess::fetch_unmapped, 0x30000000, 2, 0x30000000)}},
        {"exception return by bx", {nop, bx(14)}, {{Reg::lr, 0xFFFFFFF9}, {Reg::xpsr, handler}}, Result::stopped,
         {trap(Trap::exc_return, 0xFFFFFFF8)}},
        {"exception return to 0xFF000000", {bx(14)}, {{Reg::lr, 0xFF000001}, {Reg::xpsr, handler}}, Result::stopped,
         {trap(Trap::exc_return, 0xFF000000)}},
        {"exception return by pop", {push(0x03), pop(0x02 | pc_bit)}, {{Reg::r1, 0xFFFFFFF1}, {Reg::xpsr, handler}},
         Result::stopped, {trap(Trap::exc_return, 0xFFFFFFF0)}},
        {"exception return value, even", {bx(14)}, {{Reg::lr, 0xFFFFFFF8}, {Reg::xpsr, handler}}, Result::stopped,
         {trap(Trap::exc_return, 0xFFFFFFF8)}},
        // 0xF0000000..0xFEFFFFFF returns too, on ours alone: Unicorn branches
        // there and Cpu takes its bad fetch for the return (core_programs_test).
        {"below the return range", {bx(14)}, {{Reg::lr, 0xEFFFFFFF}, {Reg::xpsr, handler}}, Result::access_fault,
         {bad(BadAccess::fetch_unmapped, 0xEFFFFFFE, 2, 0xEFFFFFFE)}},
        {"exception return value in thread mode", {bx(14)}, {{Reg::lr, 0xFFFFFFF9}}, Result::access_fault,
         {bad(BadAccess::fetch_unmapped, 0xFFFFFFF8, 2, 0xFFFFFFF8)}},
        {"blx to a return value in handler mode", {blx(0)}, {{Reg::r0, 0xFFFFFFF9}, {Reg::xpsr, handler}},
         Result::access_fault, {bad(BadAccess::fetch_unmapped, 0xFFFFFFF8, 2, 0xFFFFFFF8)}},
        {"mov pc to a return value", {0x4687}, {{Reg::r0, 0xFFFFFFF9}, {Reg::xpsr, handler}}, Result::access_fault,
         {bad(BadAccess::fetch_unmapped, 0xFFFFFFF8, 2, 0xFFFFFFF8)}},
        // Alignment: every word and halfword access, the stack and multiple forms too.
        {"ldr unaligned", {nop, ldr(0, 1, 0)}, {{Reg::r1, sram_base + 2}}, Result::stopped, {trap(Trap::unaligned, at + 2)}},
        {"ldrh unaligned", {nop, 0x8808}, {{Reg::r1, sram_base + 1}}, Result::stopped, {trap(Trap::unaligned, at + 2)}},
        {"ldrsh unaligned", {0x5E08}, {{Reg::r1, sram_base + 1}, {Reg::r0, 0}}, Result::stopped, {trap(Trap::unaligned, at)}},
        {"str unaligned", {nop, str(0, 1, 0)}, {{Reg::r1, sram_base + 1}}, Result::stopped, {trap(Trap::unaligned, at + 2)}},
        {"strh unaligned", {strh(0, 1, 0)}, {{Reg::r1, sram_base + 3}}, Result::stopped, {trap(Trap::unaligned, at)}},
        {"ldr unaligned from flash", {ldr(0, 1, 0)}, {{Reg::r1, flash_base + 2}}, Result::stopped, {trap(Trap::unaligned, at)}},
        {"ldr unaligned from a register", {ldr(0, 1, 0)}, {{Reg::r1, mmio + 1}}, Result::stopped, {trap(Trap::unaligned, at)}},
        {"str unaligned to a register", {str(0, 1, 0)}, {{Reg::r1, mmio + 2}}, Result::stopped, {trap(Trap::unaligned, at)}},
        {"ldr across the end of SRAM", {ldr(0, 1, 0)}, {{Reg::r1, sram_base + sram_size - 2}}, Result::stopped,
         {trap(Trap::unaligned, at)}},
        {"push unaligned", {nop, push(0x03)}, {{Reg::sp, sram_base + 0x102}}, Result::stopped, {trap(Trap::unaligned, at + 2)}},
        {"pop unaligned", {pop(0x03)}, {{Reg::sp, sram_base + 0x102}}, Result::stopped, {trap(Trap::unaligned, at)}},
        {"ldm unaligned", {0xC905}, {{Reg::r1, sram_base + 0x101}}, Result::stopped, {trap(Trap::unaligned, at)}},
        {"stm unaligned", {0xC105}, {{Reg::r1, sram_base + 0x102}}, Result::stopped, {trap(Trap::unaligned, at)}},
        {"ldr sp unaligned", {0x9801}, {{Reg::sp, sram_base + 0x102}}, Result::stopped, {trap(Trap::unaligned, at)}},
        // Bad accesses (first in their block: Unicorn's PC is right there).
        {"read unmapped", {ldr(0, 1, 0)}, {{Reg::r1, 0x30000000}}, Result::access_fault,
         {bad(BadAccess::read_unmapped, 0x30000000, 4, at)}},
        {"read unmapped, unaligned", {ldr(0, 1, 0)}, {{Reg::r1, 0x30000001}}, Result::access_fault,
         {bad(BadAccess::read_unmapped, 0x30000001, 4, at)}},
        {"ldrb unmapped", {0x7808}, {{Reg::r1, 0x1FFFFFFF}}, Result::access_fault,
         {bad(BadAccess::read_unmapped, 0x1FFFFFFF, 1, at)}},
        {"read past the window", {ldr(0, 1, 0)}, {{Reg::r1, 0x48001800}}, Result::access_fault,
         {bad(BadAccess::read_unmapped, 0x48001800, 4, at)}},
        {"read before the system window", {ldr(0, 1, 0)}, {{Reg::r1, 0xE000DFFC}}, Result::access_fault,
         {bad(BadAccess::read_unmapped, 0xE000DFFC, 4, at)}},
        {"read past the system window", {ldr(0, 1, 0)}, {{Reg::r1, 0xE000F000}}, Result::access_fault,
         {bad(BadAccess::read_unmapped, 0xE000F000, 4, at)}},
        {"write unmapped", {strh(0, 1, 0)}, {{Reg::r1, 0x30000000}}, Result::access_fault,
         {bad(BadAccess::write_unmapped, 0x30000000, 2, at)}},
        {"write to flash", {str(0, 1, 0)}, {{Reg::r1, flash_base}}, Result::access_fault,
         {bad(BadAccess::write_protected, flash_base, 4, at)}},
        {"write to flash, unaligned", {str(0, 1, 0)}, {{Reg::r1, flash_base + 1}}, Result::access_fault,
         {bad(BadAccess::write_protected, flash_base + 1, 4, at)}},
        {"write to the alias", {0x7008}, {{Reg::r1, 0x10}}, Result::access_fault,
         {bad(BadAccess::write_protected, 0x10, 1, at)}},
        {"push below SRAM", {push(0x03)}, {{Reg::sp, sram_base + 4}}, Result::access_fault,
         {bad(BadAccess::write_unmapped, sram_base - 4, 4, at)}},
        {"pop past SRAM", {pop(0x03)}, {{Reg::sp, sram_base + sram_size - 4}}, Result::access_fault,
         {bad(BadAccess::read_unmapped, sram_base + sram_size, 4, at)}},
        {"stm into the alias", {0xC105}, {{Reg::r1, 0x3FFC}}, Result::access_fault,
         {bad(BadAccess::write_protected, 0x3FFC, 4, at)}},
    };
}

TEST(ThumbCoreTraps, TrapsAndBadAccessesMatchUnicorn) {
    Bench bench;
    ASSERT_TRUE(bench.ok());
    const std::uint32_t at = flash_base + 0x3000;
    for (const TrapCase& c : trap_cases()) {
        SCOPED_TRACE(c.name);
        bench.put(at, c.code);
        bench.standard_regs();
        for (const auto& [r, v] : c.regs) bench.set(r, v);
        const auto p = bench.run(at, 4);
        EXPECT_EQ(differences(p, bench), "") << listing(c.code);
        // After the first block start, the events by themselves.
        std::vector<Event> after(p.thumb.events.begin() + (p.thumb.events.empty() ? 0 : 1), p.thumb.events.end());
        EXPECT_EQ(p.thumb.result, c.result) << name(p.thumb.result);
        EXPECT_EQ(after, c.expect);
        bench.put(at, Code(c.code.size(), 0));
    }
}

// ---------------------------------------------------------------- 4. the register windows

struct WindowCase {
    const char* name;
    Code code;
    std::vector<Event> expect;  // reads and writes, pc not compared
};

TEST(ThumbCoreWindow, EveryLoadAndStoreFormReachesTheHooks) {
    using namespace t16;
    const auto rd = [](std::uint32_t addr, std::uint32_t size) { return Event{Event::read, addr, size, 0, 0}; };
    const auto wr = [](std::uint32_t addr, std::uint32_t size, std::uint64_t v) { return Event{Event::write, addr, size, v, 0}; };
    // r0 = 0x11111111 ... r3 = 0x44444444, r4 = mmio, r5 = 8.
    const std::vector<WindowCase> cases = {
        {"str imm", {str(1, 4, 4)}, {wr(mmio + 4, 4, 0x22222222)}},
        {"strh imm", {strh(2, 4, 6)}, {wr(mmio + 6, 2, 0x3333)}},
        {"strb imm", {0x7161}, {wr(mmio + 5, 1, 0x22)}},
        {"str reg", {0x5160}, {wr(mmio + 8, 4, 0x11111111)}},
        {"strh reg", {0x5360}, {wr(mmio + 8, 2, 0x1111)}},
        {"strb reg", {0x5560}, {wr(mmio + 8, 1, 0x11)}},
        {"ldr imm", {ldr(0, 4, 12)}, {rd(mmio + 12, 4)}},
        {"ldrh imm", {0x88E0}, {rd(mmio + 6, 2)}},
        {"ldrb imm", {0x79E0}, {rd(mmio + 7, 1)}},
        {"ldr reg", {0x5960}, {rd(mmio + 8, 4)}},
        {"ldrh reg", {0x5B60}, {rd(mmio + 8, 2)}},
        {"ldrb reg", {0x5D60}, {rd(mmio + 8, 1)}},
        {"ldrsb reg", {0x5760}, {rd(mmio + 8, 1)}},
        {"ldrsh reg", {0x5F60}, {rd(mmio + 8, 2)}},
        {"ldr sp", {0x9802}, {rd(mmio + 8, 4)}},
        {"str sp", {0x9303}, {wr(mmio + 12, 4, 0x44444444)}},
        {"push", {push(0x07 | lr_bit)},
         {wr(mmio - 16, 4, 0x11111111), wr(mmio - 12, 4, 0x22222222), wr(mmio - 8, 4, 0x33333333),
          wr(mmio - 4, 4, flash_base + 0x101)}},
        {"pop", {pop(0x0B)}, {rd(mmio, 4), rd(mmio + 4, 4), rd(mmio + 8, 4)}},
        {"stm", {0xC40F},
         {wr(mmio, 4, 0x11111111), wr(mmio + 4, 4, 0x22222222), wr(mmio + 8, 4, 0x33333333), wr(mmio + 12, 4, 0x44444444)}},
        {"ldm", {0xCC0D}, {rd(mmio, 4), rd(mmio + 4, 4), rd(mmio + 8, 4)}},
        {"ldm with the base in the list", {0xCC13}, {rd(mmio, 4), rd(mmio + 4, 4), rd(mmio + 8, 4)}},
        {"pop pc", {pop(0x01 | pc_bit)}, {rd(mmio, 4), rd(mmio + 4, 4)}},
        {"system window", {ldr(0, 7, 0), str(2, 7, 4)}, {rd(0xE000ED00, 4), wr(0xE000ED04, 4, 0x33333333)}},
    };
    Bench bench;
    ASSERT_TRUE(bench.ok());
    const std::uint32_t at = flash_base + 0x4000;
    for (const WindowCase& c : cases) {
        SCOPED_TRACE(c.name);
        bench.put(at, c.code + Code{b_self});
        bench.standard_regs();
        bench.set(Reg::sp, mmio);
        bench.set(Reg::r7, 0xE000ED00);
        const auto p = bench.run(at, 2);
        EXPECT_EQ(differences(p, bench), "") << listing(c.code);
        std::vector<Event> seen;
        for (Event e : p.thumb.events) {
            if (e.type != Event::read && e.type != Event::write) continue;
            EXPECT_EQ(e.pc, at + (c.name == std::string("system window") && e.type == Event::write ? 2 : 0));
            e.pc = 0;
            if (e.type == Event::read) e.value = 0;
            seen.push_back(e);
        }
        EXPECT_EQ(seen, c.expect);
        bench.put(at, Code(c.code.size() + 1, 0));
    }
}

TEST(ThumbCoreWindow, NarrowReadsAreTruncatedThenExtended) {
    Bench bench;
    ASSERT_TRUE(bench.ok());
    const std::uint32_t at = flash_base + 0x4000;
    // ldrsb r0, [r4, r5]; ldrsh r1, [r4, r5]; ldrb r2, [r4, r5]; ldrh r3, [r4, r5]; ldr r6, [r4, r5]
    bench.put(at, {0x5760, 0x5F61, 0x5D62, 0x5B63, 0x5966, t16::b_self});
    bench.standard_regs();
    std::vector<std::uint64_t> values;  // what the hooks returned
    const auto p = bench.run(at, 2);
    EXPECT_EQ(differences(p, bench), "");
    for (const Event& e : p.thumb.events)
        if (e.type == Event::read) values.push_back(e.value);
    ASSERT_EQ(values.size(), 5u);
    EXPECT_EQ(p.thumb.reg(Reg::r0), static_cast<std::uint32_t>(static_cast<std::int8_t>(values[0])));
    EXPECT_EQ(p.thumb.reg(Reg::r1), static_cast<std::uint32_t>(static_cast<std::int16_t>(values[1])));
    EXPECT_EQ(p.thumb.reg(Reg::r2), values[2] & 0xFF);
    EXPECT_EQ(p.thumb.reg(Reg::r3), values[3] & 0xFFFF);
    EXPECT_EQ(p.thumb.reg(Reg::r6), static_cast<std::uint32_t>(values[4]));
}

// ---------------------------------------------------------------- 5. the hook contract (interpreter)

class ThumbCoreHooks : public testing::Test {
protected:
    ThumbCoreHooks() : flash_(flash_size), sram_(sram_size) {
        core_ = emu::make_thumb_core({flash_.data(), sram_.data()}, hooks_);
        hooks_.core = core_.get();
        core_->set_reg(Reg::xpsr, 1u << 24);
        core_->set_reg(Reg::r4, mmio);
        core_->set_reg(Reg::r6, sram_base + 0x100);
        core_->set_reg(Reg::sp, sram_base + 0x3000);
    }
    void put(std::uint32_t addr, const Code& code) {
        std::uint8_t* mem = addr >= sram_base ? sram_.data() + (addr - sram_base) : flash_.data() + (addr - flash_base);
        std::memcpy(mem, code.data(), 2 * code.size());
        core_->code_changed(addr, static_cast<std::uint32_t>(2 * code.size()));
    }
    std::vector<Event> of(Event::Type type) const {
        std::vector<Event> v;
        for (const Event& e : hooks_.events)
            if (e.type == type) v.push_back(e);
        return v;
    }

    // The counted status poll of the CountedPoll tests: two tests of the word at
    // mmio + 8 against r5, each leaving by b<cond> to at + 0x40, then the count
    // in r1 (at + 16, where it gives up, and at + 0x40 loop on themselves).
    void put_counted_poll(unsigned cond) {
        put(at, {t16::ldr(0, 4, 8), t16::tst(0, 5), t16::bcond(cond, 0x3C), t16::ldr(0, 4, 8), t16::tst(0, 5),
                 t16::bcond(cond, 0x36), t16::subs(1, 1), t16::bcond(1, -14), t16::b_self});
        put(at + 0x40, {t16::b_self});
    }
    struct PollSeen {
        std::vector<Event> events;
        std::uint64_t pend;
        std::uint32_t r0, r1, apsr, pc;
        bool operator==(const PollSeen&) const = default;
    };
    // The poll from `from` with `count` in r1 and the shared clock `clk` set to
    // `start`, its turns counted by the engine (ring) or all run: what it left
    // up to the first block hook, and the turns counted.
    std::pair<PollSeen, std::uint64_t> run_poll(emu::BlockClock& clk, const emu::BlockClock& start, std::uint32_t from,
                                                std::uint32_t count, bool ring) {
        clk = start;
        clk.try_loops = ring;
        core_->set_reg(Reg::r0, 0);
        core_->set_reg(Reg::r1, count);
        core_->set_reg(Reg::apsr, 0);
        hooks_.reset(1);
        core_->start(from);
        return {PollSeen{hooks_.events, clk.pend, core_->reg(Reg::r0), core_->reg(Reg::r1), core_->reg(Reg::apsr),
                         core_->reg(Reg::pc)},
                clk.poll_turns};
    }

    static constexpr std::uint32_t at = flash_base + 0x800;
    std::vector<std::uint8_t> flash_, sram_;
    Recorder hooks_;
    std::unique_ptr<Core> core_;
};

TEST_F(ThumbCoreHooks, StopInTheBlockHookRunsNothingOfTheBlock) {
    put(at, {t16::movs(0, 7), t16::b_self});
    core_->set_reg(Reg::r0, 1);
    hooks_.reset(1);
    EXPECT_EQ(core_->start(at), Result::stopped);
    EXPECT_EQ(core_->reg(Reg::r0), 1u);
    EXPECT_EQ(core_->reg(Reg::pc), at);
}

TEST_F(ThumbCoreHooks, PcWrittenInTheBlockHookStartsANewBlockThere) {
    put(at, {t16::movs(0, 7), t16::b_self});
    put(at + 0x100, {t16::movs(1, 9), t16::nop, t16::b_self});
    core_->set_reg(Reg::r0, 1);
    hooks_.reset(3);
    hooks_.react = [&](const Event& e) {
        if (e.type == Event::block && e.addr == at) core_->set_reg(Reg::pc, (at + 0x100) | 1);
    };
    EXPECT_EQ(core_->start(at), Result::stopped);
    const std::vector<Event> blocks = {{Event::block, at, 4, 0, at}, {Event::block, at + 0x100, 6, 0, at + 0x100},
                                       {Event::block, at + 0x104, 2, 0, at + 0x104}};
    EXPECT_EQ(of(Event::block), blocks);
    EXPECT_EQ(core_->reg(Reg::r0), 1u);  // nothing of the first block ran
    EXPECT_EQ(core_->reg(Reg::r1), 9u);
}

TEST_F(ThumbCoreHooks, StopInARegisterHookCompletesTheInstruction) {
    // ldm r4!, {r0, r1, r2}; movs r3, #1
    put(at, {0xCC07, t16::movs(3, 1), t16::b_self});
    core_->set_reg(Reg::r3, 0);
    hooks_.reset(10);
    hooks_.react = [&](const Event& e) {
        if (e.type == Event::read && e.addr == mmio) core_->stop();
    };
    EXPECT_EQ(core_->start(at), Result::stopped);
    EXPECT_EQ(of(Event::read).size(), 3u);
    EXPECT_EQ(core_->reg(Reg::r4), mmio + 12);
    EXPECT_EQ(core_->reg(Reg::r3), 0u);
    EXPECT_EQ(core_->reg(Reg::pc), at + 2);
}

TEST_F(ThumbCoreHooks, PcWrittenInARegisterHookLeavesTheBlockAfterTheInstruction) {
    put(at, {t16::str(0, 4, 0), t16::movs(3, 1), t16::b_self});
    put(at + 0x100, {t16::b_self});
    core_->set_reg(Reg::r3, 0);
    hooks_.reset(3);
    hooks_.react = [&](const Event& e) {
        if (e.type == Event::write) core_->set_reg(Reg::pc, (at + 0x100) | 1);
    };
    EXPECT_EQ(core_->start(at), Result::stopped);
    EXPECT_EQ(core_->reg(Reg::r3), 0u);
    EXPECT_EQ(of(Event::block).at(1).addr, at + 0x100);
}

TEST_F(ThumbCoreHooks, TraceThenBreakpointBeforeEachInstruction) {
    put(at, {t16::movs(0, 1), t16::movs(1, 2), t16::b_self});
    core_->trace_code(true);
    core_->set_breakpoint(at + 2, true);
    hooks_.reset(2);
    EXPECT_EQ(core_->start(at), Result::stopped);
    const std::vector<Event> expect = {{Event::block, at, 6, 0, at},         {Event::code, at, 0, 0, at},
                                       {Event::code, at + 2, 0, 0, at + 2},  {Event::breakpoint, at + 2, 0, 0, at + 2},
                                       {Event::code, at + 4, 0, 0, at + 4},  {Event::block, at + 4, 2, 0, at + 4}};
    EXPECT_EQ(hooks_.events, expect);

    // A stop at the breakpoint: that instruction does not run.
    core_->trace_code(false);
    core_->set_reg(Reg::r1, 0);
    hooks_.reset(10);
    hooks_.react = [&](const Event& e) {
        if (e.type == Event::breakpoint) core_->stop();
    };
    EXPECT_EQ(core_->start(at), Result::stopped);
    EXPECT_EQ(core_->reg(Reg::pc), at + 2);
    EXPECT_EQ(core_->reg(Reg::r1), 0u);
    EXPECT_EQ(core_->reg(Reg::r0), 1u);

    // Removed, it stops nothing.
    core_->set_breakpoint(at + 2, false);
    hooks_.reset(3);
    EXPECT_EQ(core_->start(at), Result::stopped);
    EXPECT_TRUE(of(Event::breakpoint).empty());
    EXPECT_EQ(core_->reg(Reg::r1), 2u);
}

TEST_F(ThumbCoreHooks, StopFromTheTraceSkipsTheBreakpointAndTheInstruction) {
    put(at, {t16::movs(0, 1), t16::b_self});
    core_->set_reg(Reg::r0, 0);
    core_->trace_code(true);
    core_->set_breakpoint(at, true);
    hooks_.reset(10);
    hooks_.react = [&](const Event& e) {
        if (e.type == Event::code) core_->stop();
    };
    EXPECT_EQ(core_->start(at), Result::stopped);
    EXPECT_TRUE(of(Event::breakpoint).empty());
    EXPECT_EQ(core_->reg(Reg::r0), 0u);
}

TEST_F(ThumbCoreHooks, WatchesSeeAccessesInTheirRangeBeforeThemAndAStopComesBeforeTheInstruction) {
    // str r0, [r6]; ldrb r1, [r6, #5]; push {r0, r1}; ldr r2, [r6, #12]
    put(at, {t16::str(0, 6, 0), 0x7971, t16::push(0x03), t16::ldr(2, 6, 12), t16::b_self});
    const std::uint32_t sp = sram_base + 0x108 + 8;
    core_->set_reg(Reg::sp, sp);
    core_->set_reg(Reg::r0, 0xA5A5A5A5);
    core_->set_watch(sram_base + 0x104, sram_base + 0x10B, true, true, true);  // the pushed words and the ldrb
    std::uint32_t seen_at_watch = 1;
    hooks_.reset(2);
    hooks_.react = [&](const Event& e) {
        if (e.type == Event::watch && e.size == 4) std::memcpy(&seen_at_watch, &sram_[0x108], 4);
    };
    std::memset(sram_.data() + 0x100, 0, 16);
    EXPECT_EQ(core_->start(at), Result::stopped);
    const std::vector<Event> expect = {{Event::watch, sram_base + 0x105, 1, 0, at + 2},
                                       {Event::watch, sram_base + 0x108, 4, 1, at + 4}};
    ASSERT_EQ(of(Event::watch).size(), 2u) << describe(hooks_.events);
    EXPECT_EQ(of(Event::watch)[0], expect[0]);
    EXPECT_EQ(of(Event::watch)[1], expect[1]);
    EXPECT_EQ(seen_at_watch, 0u);  // before the store
    std::uint32_t stored = 0;
    std::memcpy(&stored, &sram_[0x108], 4);
    EXPECT_EQ(stored, 0xA5A5A5A5u);
    EXPECT_EQ(core_->reg(Reg::r2), 0u);

    // A stop from a watch ends the run before that instruction, as the
    // architecture reports a watchpoint (a debugger steps over it).
    core_->set_reg(Reg::sp, sp);
    core_->set_reg(Reg::r1, 0);
    sram_[0x105] = 0x5A;
    hooks_.reset(10);
    hooks_.react = [&](const Event& e) {
        if (e.type == Event::watch) core_->stop();
    };
    EXPECT_EQ(core_->start(at), Result::stopped);
    EXPECT_EQ(core_->reg(Reg::pc), at + 2);
    EXPECT_EQ(core_->reg(Reg::r1), 0u);

    // A watch on stores into SRAM alone runs in the plain loop: the same stop
    // before the store, the memory untouched, and the push too.
    core_->set_watch(sram_base + 0x104, sram_base + 0x10B, true, true, false);
    core_->set_watch(sram_base + 0x100, sram_base + 0x103, false, true, true);
    core_->set_watch(sram_base + 0x10C, sram_base + 0x10F, false, true, true);
    std::memset(sram_.data() + 0x100, 0, 16);
    core_->set_reg(Reg::sp, sram_base + 0x110);
    hooks_.reset(10);
    EXPECT_EQ(core_->start(at), Result::stopped);
    EXPECT_EQ(core_->reg(Reg::pc), at);
    std::uint32_t word = 1;
    std::memcpy(&word, &sram_[0x100], 4);
    EXPECT_EQ(word, 0u);
    core_->set_watch(sram_base + 0x100, sram_base + 0x103, false, true, false);
    hooks_.reset(10);
    EXPECT_EQ(core_->start(at), Result::stopped);
    EXPECT_EQ(core_->reg(Reg::pc), at + 4) << "stopped on the push, whose words reach 0x10c";
    EXPECT_EQ(core_->reg(Reg::sp), sram_base + 0x110);
    std::memcpy(&word, &sram_[0x100], 4);
    EXPECT_EQ(word, 0xA5A5A5A5u);
}

TEST_F(ThumbCoreHooks, ChangedCodeIsDecodedAgain) {
    put(at, {t16::movs(0, 1), t16::b_self});
    hooks_.reset(2);
    core_->start(at);
    EXPECT_EQ(core_->reg(Reg::r0), 1u);
    // A debugger's write into the middle of the block.
    const std::uint16_t patch = t16::movs(0, 2);
    std::memcpy(&flash_[at - flash_base], &patch, 2);
    hooks_.reset(2);
    core_->start(at);
    EXPECT_EQ(core_->reg(Reg::r0), 1u);  // not told: the decoded block runs
    core_->code_changed(at, 2);
    hooks_.reset(2);
    core_->start(at);
    EXPECT_EQ(core_->reg(Reg::r0), 2u);
    // Through the alias too.
    const std::uint16_t again = t16::movs(0, 3);
    std::memcpy(&flash_[at - flash_base], &again, 2);
    core_->code_changed(at - flash_base, 2);
    hooks_.reset(2);
    core_->start(at);
    EXPECT_EQ(core_->reg(Reg::r0), 3u);
}

TEST_F(ThumbCoreHooks, SramCodeRewrittenBetweenCallsRunsAsWritten) {
    // As the ram_code fixture: a function in SRAM rewritten by stores between calls.
    const std::uint32_t fn = sram_base + 0x200;
    // str r1, [r6]; blx r7; mov r8, r0; str r2, [r6]; blx r7; b .
    put(at, {t16::str(1, 6, 0), t16::blx(7), 0x4680, t16::str(2, 6, 0), t16::blx(7), t16::b_self});
    for (const bool traced : {false, true}) {  // traced, stores take the slow path
        SCOPED_TRACE(traced);
        core_->trace_code(traced);
        core_->set_reg(Reg::r6, fn);
        core_->set_reg(Reg::r7, fn | 1);
        core_->set_reg(Reg::r1, 0x4770u << 16 | t16::movs(0, traced ? 33 : 11));
        core_->set_reg(Reg::r2, 0x4770u << 16 | t16::movs(0, traced ? 44 : 22));
        hooks_.reset(7);
        core_->start(at);
        EXPECT_EQ(core_->reg(Reg::r8), traced ? 33u : 11u);
        EXPECT_EQ(core_->reg(Reg::r0), traced ? 44u : 22u);
    }
}

TEST_F(ThumbCoreHooks, SpecialRegistersByMrsAndMsr) {
    // msr psp, r0; mrs r1, psp; msr primask, r2; mrs r3, primask; mrs r5, xpsr; mrs r7, msp
    put(at, t32::msr(t32::psp, 0) + t32::mrs(1, t32::psp) + t32::msr(t32::primask, 2) + t32::mrs(3, t32::primask) +
                t32::mrs(5, t32::xpsr) + t32::mrs(7, t32::msp) + Code{t16::b_self});
    core_->set_reg(Reg::r0, 0x20001234);
    core_->set_reg(Reg::r2, 3);
    core_->set_reg(Reg::xpsr, 0xA1000007);
    hooks_.reset(4);
    core_->start(at);
    EXPECT_EQ(core_->reg(Reg::r1), 0x20001234u);
    EXPECT_EQ(core_->reg(Reg::r3), 1u);
    EXPECT_EQ(core_->reg(Reg::primask), 1u);
    EXPECT_EQ(core_->reg(Reg::r5), 0xA0000007u);  // no Thumb bit
    EXPECT_EQ(core_->reg(Reg::r7), sram_base + 0x3000);
    EXPECT_EQ(core_->reg(Reg::xpsr), 0xA1000007u);
    EXPECT_EQ(core_->reg(Reg::apsr), 0xA0000000u);
}

// Where the interpreter does what the chip does and Unicorn 2.0.1 does not.
TEST_F(ThumbCoreHooks, FollowsTheChipWhereUnicornDoesNot) {
    // wfe sleeps like wfi (Unicorn: invalid instruction after it).
    put(at, {t16::nop, t16::wfe});
    hooks_.reset(10);
    EXPECT_EQ(core_->start(at), Result::halted);
    EXPECT_EQ(core_->reg(Reg::pc), at + 4);
    // yield is a nop, at the end of its block (Unicorn: invalid instruction after it).
    put(at, {t16::yield, t16::movs(0, 4), t16::b_self});
    hooks_.reset(3);
    EXPECT_EQ(core_->start(at), Result::stopped);
    EXPECT_EQ(core_->reg(Reg::r0), 4u);
    // cbz, it and setend are not ARMv6-M (Unicorn's M0 runs them).
    for (std::uint16_t hw : {std::uint16_t{0xB108}, std::uint16_t{0xBF08}, std::uint16_t{0xB650}}) {
        put(at, {t16::nop, hw, t16::b_self});
        hooks_.reset(10);
        EXPECT_EQ(core_->start(at), Result::invalid_instruction) << hw;
        EXPECT_EQ(core_->reg(Reg::pc), at + 2);
    }
    // A bad access reports the instruction's PC (Unicorn: its block's start).
    put(at, {t16::nop, t16::nop, t16::ldr(0, 1, 0)});
    core_->set_reg(Reg::r1, 0x30000000);
    hooks_.reset(10);
    EXPECT_EQ(core_->start(at), Result::access_fault);
    EXPECT_EQ(of(Event::bad).at(0).pc, at + 4);
    EXPECT_EQ(core_->reg(Reg::pc), at + 4);
    // ... and a register window access (Unicorn: its block's start).
    put(at, {t16::nop, t16::str(0, 4, 0), t16::b_self});
    hooks_.reset(2);
    core_->start(at);
    EXPECT_EQ(of(Event::write).at(0).pc, at + 2);
}

// With the core's clock shared, the engine charges the usual block itself and
// answers kept status words; everything else still reaches the hooks. A loop
// of two blocks: A (movs; beq taken, 3 cycles) and B (ldr from the register
// window; b back, 6 cycles), a taken branch adding 3.
struct ClockCase {
    const char* name;
    std::function<void(emu::BlockClock&, emu::BlockCharge& a, emu::BlockCharge& b)> set;
    std::vector<Event> events;  // up to the first block hook (which stops the run)
    std::uint64_t pend;         // then
    std::uint32_t r1;           // what B's load left (0: B never ran)
    std::uint64_t phase_end = 0;  // nonzero: the kept word is 0x5678 from this pend on
};

TEST_F(ThumbCoreHooks, SharedClockChargesPlainBlocksAndAnswersKeptWords) {
    const std::uint32_t b_at = at + 0x100;
    put(at, {t16::movs(0, 0), t16::bcond(0, 0x100 - 2)});
    put(b_at, {t16::ldr(1, 4, 0), t16::b(-0x102)});
    const Event hook_a{Event::block, at, 4, 0, at}, hook_b{Event::block, b_at, 4, 0, b_at};
    // B pure, with room below pend `below`; entered from A (not pure).
    auto loops = [](std::uint64_t below, bool may_head) {
        return [=](emu::BlockClock& k, emu::BlockCharge&, emu::BlockCharge& b) {
            b.flags |= emu::BlockCharge::pure | (may_head ? emu::BlockCharge::may_head : 0);
            k.try_loops = true;
            k.loop_below = below;
        };
    };
    // B takes SP 8 below itself, SP at 0x20003000.
    auto stack = [](std::uint32_t lowest) {
        return [=](emu::BlockClock& k, emu::BlockCharge&, emu::BlockCharge& b) {
            b.flags |= emu::BlockCharge::lowers_sp;
            b.sp_min = -8;
            k.lowest_sp = lowest;
        };
    };
    const std::vector<ClockCase> cases = {
        // A 3; B 3 + 3 + 6 = 12; A 15; B 24; A 27; B 36; A 39; B's start reaches 42.
        {"charged until the budget", [](auto&, auto&, auto&) {}, {hook_b}, 42, 0x1234},
        {"an exception check first", [](auto& k, auto&, auto&) { k.check_exc = true; }, {hook_a}, 0, 0},
        {"SP to read first", [](auto& k, auto&, auto&) { k.sp_reread = true; }, {hook_a}, 0, 0},
        {"a block the hook charges", [](auto&, auto&, auto& b) { b.size = 0; }, {hook_b}, 6, 0},
        {"a block decoded at another size", [](auto&, auto&, auto& b) { b.size = 2; }, {hook_b}, 6, 0},
        // B first starts at 6.
        {"a loop head with room to try it", loops(7, true), {hook_b}, 6, 0},
        {"a loop head without room", loops(6, true), {hook_b}, 42, 0x1234},
        {"a pure block that cannot head a loop", loops(7, false), {hook_b}, 42, 0x1234},
        // Both pure, neither a head from other code: B after A is no loop; A after B is (a branch back).
        {"a branch back between pure blocks",
         [](auto& k, auto& a, auto& b) {
             a.flags |= emu::BlockCharge::pure;
             b.flags |= emu::BlockCharge::pure;
             k.try_loops = true;
             k.loop_below = 40;
         },
         {hook_a}, 12, 0x1234},
        {"a new deepest stack", stack(0x20003000 - 4), {hook_b}, 6, 0},
        {"the stack no deeper than before", stack(0x20003000 - 8), {hook_b}, 42, 0x1234},
        // B 5: A 3; B 11; A 14; B 22; A 25; B 33; A 36; B 44; A at 44 would end past the budget of 45.
        {"the block's own cycles",
         [](auto& k, auto&, auto& b) {
             b.cycles = 5;
             k.budget = 45;
         },
         {hook_a}, 44, 0x1234},
        // B from 6 would end at 12, past the budget: the hook has it (and cuts it where the budget falls).
        {"a block ending past the budget", [](auto& k, auto&, auto&) { k.budget = 10; }, {hook_b}, 6, ~0u},
        // B ends at the budget of 12: charged, and its load, 4 cycles (the b at one wait state) before
        // B's end, is answered.
        {"a load before the budget", [](auto& k, auto&, auto&) { k.budget = 12; }, {hook_a}, 12, 0x1234},
        // The load reads at its own cycle, 8, in the word's first phase (B's end, 12, is in the second).
        {"the load's own cycle", [](auto& k, auto&, auto&) { k.budget = 13; }, {hook_a}, 12, 0x1234, 10},
        {"a phase ending before the load", [](auto& k, auto&, auto&) { k.budget = 13; }, {hook_a}, 12, 0x5678, 8},
    };
    for (const ClockCase& c : cases) {
        SCOPED_TRACE(c.name);
        emu::BlockClock clk;
        clk.budget = 40;
        clk.check_exc = false;
        clk.taken = 3;
        std::vector<emu::BlockCharge> charges(flash_size / 2);
        emu::BlockCharge& a = charges[(at - flash_base) / 2];
        a = {3, 4, 0, emu::BlockCharge::cond};
        emu::BlockCharge& b = charges[(b_at - flash_base) / 2];
        b = {6, 4, 0, 0};
        emu::KeptWords kept;
        kept.n = 1;
        kept.keep(0, mmio, 4, 0x1234);
        if (c.phase_end) {
            kept.until[0][0] = c.phase_end;
            kept.word[0][1] = 0x5678;
            kept.until[0][1] = ~std::uint64_t{0};
        }
        c.set(clk, a, b);
        core_->share_clock(&clk, charges.data(), &kept);
        core_->set_reg(Reg::r1, 0);
        hooks_.reset(1);
        EXPECT_EQ(core_->start(at), Result::stopped);
        std::vector<Event> got = hooks_.events;
        for (Event& e : got)
            if (e.type == Event::read) e.value = 0;
        EXPECT_EQ(got, c.events);
        EXPECT_EQ(clk.pend, c.pend);
        if (c.r1 != ~0u) {
            EXPECT_EQ(core_->reg(Reg::r1), c.r1);
        }
        core_->share_clock(nullptr, nullptr, nullptr);
    }
}


// A counted status poll: two tests of the word at mmio + 8 against r5, then the
// count in r1. With the loop tries on, the engine counts its plain turns at once;
// the same runs with them off (which leaves every turn to run) are the reference:
// the same hooks at the same pend, the same registers and flags, over every
// budget from each block of the poll, for both ways of waiting, a word that
// ends the wait, counts running out and both branch charges.
TEST_F(ThumbCoreHooks, CountedPollTurnsEndWhereRunningThemWould) {
    const std::uint32_t tests[2] = {at, at + 6}, count = at + 12;
    std::vector<emu::BlockCharge> charges(flash_size / 2);
    auto charge = [&](std::uint32_t addr) -> emu::BlockCharge& { return charges[(addr - flash_base) / 2]; };
    emu::BlockClock clk;
    emu::KeptWords kept;
    core_->share_clock(&clk, charges.data(), &kept);
    const std::uint32_t mask = 0x180;
    core_->set_reg(Reg::r5, mask);
    std::uint64_t counted_runs = 0;
    std::uint32_t stamp = 0;  // BlockClock::charges_changed, counted up with every change of the charges
    for (const unsigned cond : {0u, 1u}) {  // beq out: the wait goes on while a bit is set; bne out: while none is
        SCOPED_TRACE(cond ? "bne" : "beq");
        put_counted_poll(cond);
        const std::uint32_t waits = cond ? 0x40 : 0x80, ends = cond ? 0x100 : 0x20;
        for (const std::uint32_t word : {waits, ends}) {
            for (const std::uint32_t from : {tests[0], tests[1], count}) {
                for (const std::uint32_t r1 : {32u, 3u, 2u, 1u, 0u}) {
                    for (const std::uint8_t taken : {2, 3}) {
                        // The wait states change the blocks' cycles and the branch charge together.
                        charge(tests[0]) = {static_cast<std::uint16_t>(taken + 2), 6, 0,
                                            emu::BlockCharge::cond | emu::BlockCharge::pure};
                        charge(tests[1]) = {static_cast<std::uint16_t>(taken + 1), 6, 0,
                                            emu::BlockCharge::cond | emu::BlockCharge::pure};
                        charge(count) = {2, 4, 0, emu::BlockCharge::cond | emu::BlockCharge::pure};
                        ++stamp;
                        for (std::uint64_t budget = 1; budget <= 90; ++budget) {
                            emu::BlockClock start;
                            start.budget = budget;
                            start.check_exc = false;
                            start.taken = taken;
                            start.charges_changed = stamp;
                            kept.n = 1;
                            kept.keep(0, mmio + 8, 4, word);
                            const auto [counted, turns] = run_poll(clk, start, from, r1, true);
                            const auto [plain, none] = run_poll(clk, start, from, r1, false);
                            ASSERT_EQ(none, 0u);
                            ASSERT_EQ(counted, plain) << "from +" << from - at << ", r1 " << r1 << ", taken "
                                                      << int{taken} << ", budget " << budget << ", word " << word
                                                      << ", turns counted " << turns;
                            ASSERT_TRUE(word == waits || turns == 0);
                            if (turns) ++counted_runs;
                            // Where a whole turn fits before the budget and the count, it is counted.
                            if (word == waits && r1 == 32 && budget >= 40) {
                                EXPECT_GT(turns, 0u) << budget;
                            }
                        }
                    }
                }
            }
        }
    }
    EXPECT_GT(counted_runs, 0u);

    // Nothing is counted where a block of the poll goes to the hook (marked),
    // and the code changed under it is found again.
    auto run_long = [&] {
        clk = emu::BlockClock{};
        clk.budget = 200;
        clk.check_exc = false;
        clk.try_loops = true;
        clk.charges_changed = stamp;
        core_->set_reg(Reg::r1, 32);
        hooks_.reset(1);
        core_->start(at);
        return clk.poll_turns;
    };
    put(at, {t16::ldr(0, 4, 8), t16::tst(0, 5), t16::bcond(0, 0x3C), t16::ldr(0, 4, 8), t16::tst(0, 5),
             t16::bcond(0, 0x36), t16::subs(1, 1), t16::bcond(1, -14), t16::b_self});
    kept.word[0][0] = 0x80;
    EXPECT_GT(run_long(), 0u);
    charge(tests[1]).size = 0;
    ++stamp;
    EXPECT_EQ(run_long(), 0u);
    charge(tests[1]).size = 6;
    ++stamp;
    put(at + 8, {t16::tst(0, 6)});  // the second test against another register: no longer one poll
    EXPECT_EQ(run_long(), 0u);
    put(at + 8, {t16::tst(0, 5)});
    EXPECT_GT(run_long(), 0u);
    core_->share_clock(nullptr, nullptr, nullptr);
}

// The same poll on a word that quiet events change while it waits: three
// phases, the first two waiting with different words (rv and the N flag tell
// them apart), the third waiting or ending the wait. The counted turns run
// through the phases that keep the wait going and must leave what running
// every turn leaves, for every budget, phase end and count.
TEST_F(ThumbCoreHooks, CountedPollTurnsFollowTheWordsQuietEventsLeave) {
    const std::uint32_t tests[2] = {at, at + 6}, count = at + 12;
    std::vector<emu::BlockCharge> charges(flash_size / 2);
    auto charge = [&](std::uint32_t addr) -> emu::BlockCharge& { return charges[(addr - flash_base) / 2]; };
    charge(tests[0]) = {4, 6, 0, emu::BlockCharge::cond | emu::BlockCharge::pure};
    charge(tests[1]) = {3, 6, 0, emu::BlockCharge::cond | emu::BlockCharge::pure};
    charge(count) = {2, 4, 0, emu::BlockCharge::cond | emu::BlockCharge::pure};
    emu::BlockClock clk;
    emu::KeptWords kept;
    core_->share_clock(&clk, charges.data(), &kept);
    core_->set_reg(Reg::r5, 0x80000180u);
    put_counted_poll(0);
    std::uint64_t counted_runs = 0, across = 0;
    for (const std::uint32_t third : {0x80u, 0x20u}) {  // waits on, or ends the wait
        for (const std::uint32_t from : {tests[0], tests[1], count}) {
            for (const std::uint32_t r1 : {32u, 3u, 1u}) {
                for (const std::uint64_t first_end : {5u, 12u, 19u, 26u, 40u}) {
                    for (const std::uint64_t second : {1u, 9u, 23u}) {
                        for (std::uint64_t budget = 1; budget <= 120; ++budget) {
                            emu::BlockClock start;
                            start.budget = budget;
                            start.check_exc = false;
                            start.taken = 2;
                            kept.n = 1;
                            kept.keep(0, mmio + 8, 4, 0x80000080u);
                            kept.until[0][0] = first_end;
                            kept.word[0][1] = 0x100u;
                            kept.until[0][1] = first_end + second;
                            kept.word[0][2] = third;
                            kept.until[0][2] = ~std::uint64_t{0};
                            const auto [counted, turns] = run_poll(clk, start, from, r1, true);
                            const auto [plain, none] = run_poll(clk, start, from, r1, false);
                            ASSERT_EQ(none, 0u);
                            ASSERT_EQ(counted, plain) << "from +" << from - at << ", r1 " << r1 << ", budget " << budget
                                                      << ", phases end at " << first_end << " and "
                                                      << first_end + second << ", third word " << third
                                                      << ", turns counted " << turns;
                            if (turns) ++counted_runs;
                            if (turns && counted.pend > first_end) ++across;
                        }
                    }
                }
            }
        }
    }
    EXPECT_GT(counted_runs, 0u);
    EXPECT_GT(across, 0u);  // some counts ran past the first phase
}
}  // namespace
