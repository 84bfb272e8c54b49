// The instruction engine as Unicorn (QEMU's Cortex-M0 model): the reference the
// own interpreter is checked against, and --engine unicorn.
#include <unicorn/unicorn.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "emu/core.hpp"
#include "emu/memory_map.hpp"
#include "emu/ram_stores.hpp"
#include "emu/region_cache.hpp"
#include "emu/thumb_decode.hpp"

namespace emu {
namespace {

constexpr std::uint32_t never_reached = 0x1FFFFFFE;
constexpr std::uint32_t xpsr_thumb = 1u << 24;  // emu_start's end address: system memory, unmapped

constexpr int reg_ids[] = {UC_ARM_REG_R0,  UC_ARM_REG_R1,  UC_ARM_REG_R2,  UC_ARM_REG_R3,    UC_ARM_REG_R4,
                           UC_ARM_REG_R5,  UC_ARM_REG_R6,  UC_ARM_REG_R7,  UC_ARM_REG_R8,    UC_ARM_REG_R9,
                           UC_ARM_REG_R10, UC_ARM_REG_R11, UC_ARM_REG_R12, UC_ARM_REG_SP,    UC_ARM_REG_LR,
                           UC_ARM_REG_PC,  UC_ARM_REG_XPSR, UC_ARM_REG_MSP, UC_ARM_REG_PRIMASK, UC_ARM_REG_APSR_NZCV,
                           UC_ARM_REG_PSP, UC_ARM_REG_CONTROL};
static_assert(sizeof reg_ids / sizeof reg_ids[0] == static_cast<unsigned>(Reg::count));

int id(Reg r) { return reg_ids[static_cast<unsigned>(r)]; }

class UnicornCore final : public Core {
public:
    UnicornCore(CoreMemory mem, CoreHooks& hooks, std::string& error) : hooks_(hooks), mem_(mem) {
        lean_ram_stores();
        forget_regions();
        uc_err e = open_engine(uc_);
        uc_hook h;
        if (e == UC_ERR_OK) e = uc_hook_add(uc_, &h, UC_HOOK_BLOCK, reinterpret_cast<void*>(hook_block), this, 1, 0);
        // Which instruction runs: Unicorn's PC inside a block is the block's start.
        if (e == UC_ERR_OK) e = uc_hook_add(uc_, &h, UC_HOOK_CODE, reinterpret_cast<void*>(hook_each), this, 1, 0);
        if (e != UC_ERR_OK) {
            error = std::string("unicorn: ") + uc_strerror(e);
            return;
        }
        keep_regions(uc_);  // the map is complete
    }
    ~UnicornCore() override {
        forget_regions();
        if (snap_) uc_context_free(snap_);
        if (uc_) uc_close(uc_);
    }

    std::uint32_t reg(Reg r) const override {
        if (r == Reg::pc && in_block_hook_) return hook_pc_;
        std::uint32_t v = 0;
        uc_reg_read(uc_, id(r), &v);
        return v;
    }
    void set_reg(Reg r, std::uint32_t v) override {
        if (r == Reg::pc) hook_pc_ = v;
        uc_reg_write(uc_, id(r), &v);
        // Makes the engine refresh its cached mode flags (else `bx lr` is a plain branch).
        if (r == Reg::xpsr) {
            std::uint32_t f = 0;
            uc_reg_read(uc_, UC_ARM_REG_APSR_NZCV, &f);
            uc_reg_write(uc_, UC_ARM_REG_APSR_NZCV, &f);
        }
    }
    void read_regs(const Reg* ids, std::uint32_t* out, unsigned n) const override {
        int uid[static_cast<unsigned>(Reg::count)];
        void* ptr[static_cast<unsigned>(Reg::count)];
        for (unsigned i = 0; i < n; ++i) {
            uid[i] = id(ids[i]);
            ptr[i] = &out[i];
        }
        uc_reg_read_batch(uc_, uid, ptr, static_cast<int>(n));
        if (in_block_hook_)
            for (unsigned i = 0; i < n; ++i)
                if (ids[i] == Reg::pc) out[i] = hook_pc_;
    }
    void write_regs(const Reg* ids, const std::uint32_t* in, unsigned n) override {
        int uid[static_cast<unsigned>(Reg::count)];
        void* ptr[static_cast<unsigned>(Reg::count)];
        for (unsigned i = 0; i < n; ++i) {
            uid[i] = id(ids[i]);
            ptr[i] = const_cast<std::uint32_t*>(&in[i]);
        }
        uc_reg_write_batch(uc_, uid, ptr, static_cast<int>(n));
    }

    Result start(std::uint32_t pc) override {
        const RamStoreScope scope(stores_);
        stopped_ = false;
        rest_ = no_rest;  // a run starts a block, as on our engine
        const uc_err e = uc_emu_start(uc_, pc | 1u, never_reached, 0, 0);
        cut_ = 0;
        if (undo_.pending) {
            // Back to before the watched access's instruction, as our engine stops.
            undo_.pending = false;
            uc_context_restore(uc_, snap_);
            if (undo_.put_back) std::memcpy(mem_.sram + (undo_.addr - sram_base), undo_.old, undo_.size);
        }
        switch (e) {
        case UC_ERR_OK:
            return stopped_ ? Result::stopped : Result::halted;
        case UC_ERR_INSN_INVALID:
            return Result::invalid_instruction;
        case UC_ERR_READ_UNMAPPED:
        case UC_ERR_WRITE_UNMAPPED:
        case UC_ERR_FETCH_UNMAPPED:
        case UC_ERR_WRITE_PROT:
        case UC_ERR_READ_PROT:
        case UC_ERR_FETCH_PROT:
            return Result::access_fault;
        default:
            error_ = std::string("engine error: ") + uc_strerror(e);
            return Result::error;
        }
    }
    // Only a load or store of one location, in SRAM or a register, by an
    // instruction that made no register access before: its register state is
    // in the snapshot hook_each took, the old bytes are still there (the watch
    // hook comes before the access), and a register access it goes on to make
    // is kept from the board (mmio_read, the write hooks).
    bool can_undo_access(std::uint32_t addr, int size, bool write) override {
        if (!snap_ || mmio_in_insn_ || size <= 0 || size > 4) return false;
        const bool in_sram = addr - sram_base < sram_size && sram_size - (addr - sram_base) >= static_cast<std::uint32_t>(size);
        if (!in_sram && !is_mmio(addr)) return false;
        std::uint16_t hw = 0;
        const std::uint32_t off = flash_offset(at_);
        if (off + 2 > flash_size) return false;
        std::memcpy(&hw, mem_.flash + off, 2);
        if (is_32bit(hw)) return false;
        const Kind k = decode16(hw, at_).k;
        if (!accesses_memory(k) || k == k_push || k == k_pop || k == k_stm || k == k_ldm) return false;
        undo_.pending = true;
        undo_.put_back = write && in_sram;
        undo_.addr = addr;
        undo_.size = static_cast<unsigned>(size);
        if (undo_.put_back) std::memcpy(undo_.old, mem_.sram + (addr - sram_base), undo_.size);
        return true;
    }
    // From the block hook: at the instruction at addr a block starts (hook_each).
    void cut_at(std::uint32_t addr) override { cut_ = addr; }
    std::uint32_t access_pc() const override { return at_; }
    void stop() override {
        stopped_ = true;
        uc_emu_stop(uc_);
    }
    std::string error() const override { return error_; }

    void trace_code(bool on) override {
        if (on == tracing_) return;
        if (on) {
            uc_hook_add(uc_, &trace_hook_, UC_HOOK_CODE, reinterpret_cast<void*>(hook_code), this, 1, 0);
        } else {
            uc_hook_del(uc_, trace_hook_);
        }
        tracing_ = on;
        uc_ctl_flush_tlb(uc_);
    }
    bool set_breakpoint(std::uint32_t addr, bool insert) override {
        auto it = breakpoints_.find(addr);
        if (!insert) {
            if (it == breakpoints_.end()) return true;
            uc_hook_del(uc_, it->second);
            breakpoints_.erase(it);
        } else {
            if (it != breakpoints_.end()) return true;
            uc_hook h = 0;
            if (uc_hook_add(uc_, &h, UC_HOOK_CODE, reinterpret_cast<void*>(hook_breakpoint), this, addr, addr) !=
                UC_ERR_OK)
                return false;
            breakpoints_[addr] = h;
        }
        // Code translated before must see the hook (or lose it).
        uc_ctl_remove_cache(uc_, addr, addr + 2);
        return true;
    }
    bool set_watch(std::uint32_t from, std::uint32_t to, bool read, bool write, bool insert) override {
        auto it = watches_.begin();
        for (; it != watches_.end(); ++it)
            if (it->from == from && it->to == to && it->read == read && it->write == write) break;
        if (!insert) {
            if (it != watches_.end()) {
                uc_hook_del(uc_, it->hook);
                watches_.erase(it);
                if (watches_.empty() && snap_) {
                    uc_context_free(snap_);
                    snap_ = nullptr;
                }
            }
            return true;
        }
        if (it != watches_.end()) return true;
        check_ram_stores(stores_);  // watched stores take the engine's checked path
        Watch w{from, to, read, write, 0};
        const int types = (read ? UC_HOOK_MEM_READ : 0) | (write ? UC_HOOK_MEM_WRITE : 0);
        if (uc_hook_add(uc_, &w.hook, types, reinterpret_cast<void*>(hook_watch), this, from, to) != UC_ERR_OK)
            return false;
        watches_.push_back(w);
        uc_ctl_flush_tlb(uc_);
        if (!snap_ && uc_context_alloc(uc_, &snap_) != UC_ERR_OK) snap_ = nullptr;
        return true;
    }
    void code_changed(std::uint32_t addr, std::uint32_t n) override {
        uc_ctl_remove_cache(uc_, addr, addr + n);
        std::fill(flash_sizes_.begin(), flash_sizes_.end(), 0);
    }
    void sram_code() override { check_ram_stores(stores_); }  // before any store could change the code there

private:
    struct Watch {
        std::uint32_t from, to;
        bool read, write;
        uc_hook hook;
    };

    // The engine on the core's memory and register windows, with its hooks
    // for interrupts and bad accesses.
    uc_err open_engine(uc_engine*& uc) {
        uc_err e = uc_open(UC_ARCH_ARM, UC_MODE_THUMB, &uc);
        // As an M0 only when set first thing after opening (see the engine notes).
        if (e == UC_ERR_OK) e = uc_ctl_set_cpu_model(uc, UC_CPU_ARM_CORTEX_M0);
        if (e == UC_ERR_OK) e = uc_mem_map_ptr(uc, flash_base, flash_size, UC_PROT_READ | UC_PROT_EXEC, mem_.flash);
        if (e == UC_ERR_OK) e = uc_mem_map_ptr(uc, 0, flash_size, UC_PROT_READ | UC_PROT_EXEC, mem_.flash);
        if (e == UC_ERR_OK) e = uc_mem_map_ptr(uc, sram_base, sram_size, UC_PROT_ALL, mem_.sram);
        if (e == UC_ERR_OK)
            e = uc_mmio_map(uc, periph_base, periph_end - periph_base, periph_read, this, periph_write, this);
        if (e == UC_ERR_OK) e = uc_mmio_map(uc, scs_base, scs_end - scs_base, scs_read, this, scs_write, this);
        uc_hook h;
        if (e == UC_ERR_OK) e = uc_hook_add(uc, &h, UC_HOOK_INTR, reinterpret_cast<void*>(hook_intr), this, 1, 0);
        if (e == UC_ERR_OK)
            e = uc_hook_add(uc, &h, UC_HOOK_MEM_UNMAPPED | UC_HOOK_MEM_PROT, reinterpret_cast<void*>(hook_bad),
                            this, 1, 0);
        return e;
    }

    static void hook_each(uc_engine* uc, std::uint64_t addr, std::uint32_t, void* self) {
        auto* core = static_cast<UnicornCore*>(self);
        if (core->undo_.pending || core->stopped_) return;  // stopping after the instruction to undo
        core->at_ = static_cast<std::uint32_t>(addr);
        core->mmio_in_insn_ = false;
        if (core->snap_) uc_context_save(uc, core->snap_);  // while watches are set
        if (core->at_ == core->cut_) [[unlikely]] {
            // The block is cut here: what runs from here is a block of its own.
            core->cut_ = 0;
            core->report_block(core->at_, core->tb_end_);
        }
    }

    // Blocks as the architecture ends them (block_size), not where Unicorn's
    // translator runs out of room: a translation that ends inside a block
    // is reported with the whole of it, and the rest of it not at all.
    static void hook_block(uc_engine*, std::uint64_t addr, std::uint32_t size, void* self) {
        auto* core = static_cast<UnicornCore*>(self);
        const auto a = static_cast<std::uint32_t>(addr);
        core->tb_end_ = a + size;
        if (a == core->rest_) [[unlikely]] {
            core->rest_ = a + size < core->rest_end_ ? a + size : no_rest;
            return;
        }
        core->report_block(a, a + size);
    }
    // The block at a starts, in Unicorn's translation that ends at tb_end.
    void report_block(std::uint32_t a, std::uint32_t tb_end) {
        rest_ = no_rest;
        const std::uint32_t size = tb_end - a;
        std::uint32_t whole = block_at(a, size);
        // In ARM state (a branch to an even address) the engine's block is its own.
        if (size != whole && !(reg(Reg::xpsr) & xpsr_thumb)) whole = size;
        // With the hook on every instruction the engine's PC here may still be
        // the last instruction's (a chained jump does not write it).
        hook_pc_ = a;
        in_block_hook_ = true;
        hooks_.on_block(a, whole);
        in_block_hook_ = false;
        // Unless the hook went elsewhere (an exception) or stopped the engine.
        if (size < whole && !stopped_ && hook_pc_ == a) {
            rest_ = tb_end;
            rest_end_ = a + whole;
        }
    }
    std::uint32_t block_at(std::uint32_t a, std::uint32_t size) {
        const std::uint32_t off = flash_offset(a);
        if (off < flash_size) {
            std::uint16_t& known = flash_sizes_[off >> 1];
            if (known == 0) {
                const std::uint32_t n = block_size(mem_.flash + off, flash_size - off, a);
                known = static_cast<std::uint16_t>(n ? n : size);
            }
            return known;
        }
        if (a - sram_base < sram_size) {
            const std::uint32_t n = block_size(mem_.sram + (a - sram_base), sram_size - (a - sram_base), a);
            return n ? n : size;
        }
        return size;
    }
    static void hook_intr(uc_engine*, std::uint32_t intno, void* self) {
        static_cast<UnicornCore*>(self)->hooks_.on_interrupt(intno);
    }
    // Register accesses; the instruction making one cannot be undone (see can_undo_access).
    static std::uint64_t periph_read(uc_engine*, std::uint64_t off, unsigned size, void* self) {
        return static_cast<UnicornCore*>(self)->mmio_read(periph_base + static_cast<std::uint32_t>(off), size);
    }
    static void periph_write(uc_engine*, std::uint64_t off, unsigned size, std::uint64_t value, void* self) {
        auto* core = static_cast<UnicornCore*>(self);
        if (core->undo_.pending) return;
        core->mmio_in_insn_ = true;
        core->hooks_.on_mmio_write(periph_base + static_cast<std::uint32_t>(off), size, value);
    }
    static std::uint64_t scs_read(uc_engine*, std::uint64_t off, unsigned size, void* self) {
        return static_cast<UnicornCore*>(self)->mmio_read(scs_base + static_cast<std::uint32_t>(off), size);
    }
    std::uint64_t mmio_read(std::uint32_t addr, unsigned size) {
        // An instruction to be undone keeps its register accesses from the board.
        if (undo_.pending) return hooks_.on_mmio_peek(addr, size);
        mmio_in_insn_ = true;
        return hooks_.on_mmio_read(addr, size);
    }
    static void scs_write(uc_engine*, std::uint64_t off, unsigned size, std::uint64_t value, void* self) {
        auto* core = static_cast<UnicornCore*>(self);
        if (core->undo_.pending) return;
        core->mmio_in_insn_ = true;
        core->hooks_.on_mmio_write(scs_base + static_cast<std::uint32_t>(off), size, value);
    }
    static bool hook_bad(uc_engine*, uc_mem_type type, std::uint64_t addr, int size, std::int64_t, void* self) {
        BadAccess t = BadAccess::read_unmapped;
        switch (type) {
        case UC_MEM_WRITE_PROT:
            t = BadAccess::write_protected;
            break;
        case UC_MEM_WRITE_UNMAPPED:
            t = BadAccess::write_unmapped;
            break;
        case UC_MEM_FETCH_UNMAPPED:
        case UC_MEM_FETCH_PROT:  // code in a register window
            t = BadAccess::fetch_unmapped;
            break;
        default:
            break;
        }
        return static_cast<UnicornCore*>(self)->hooks_.on_bad_access(t, static_cast<std::uint32_t>(addr), size);
    }
    static void hook_code(uc_engine*, std::uint64_t addr, std::uint32_t, void* self) {
        static_cast<UnicornCore*>(self)->hooks_.on_debug_code(static_cast<std::uint32_t>(addr));
    }
    static void hook_breakpoint(uc_engine*, std::uint64_t addr, std::uint32_t, void* self) {
        static_cast<UnicornCore*>(self)->hooks_.on_breakpoint(static_cast<std::uint32_t>(addr));
    }
    static void hook_watch(uc_engine*, uc_mem_type type, std::uint64_t addr, int size, std::int64_t, void* self) {
        static_cast<UnicornCore*>(self)->hooks_.on_watch(type == UC_MEM_WRITE, static_cast<std::uint32_t>(addr), size);
    }

    CoreHooks& hooks_;
    CoreMemory mem_;
    uc_engine* uc_ = nullptr;
    RamStores stores_;
    std::uint32_t at_ = 0;  // the instruction running
    bool mmio_in_insn_ = false;  // it made a register access
    // While watches are set: the registers before the instruction running,
    // and a watched access to undo when the run stops.
    uc_context* snap_ = nullptr;
    struct {
        bool pending = false, put_back = false;  // put_back: SRAM bytes to restore
        std::uint32_t addr = 0;
        unsigned size = 0;
        std::uint8_t old[4] = {};
    } undo_;
    // In the block hook: PC as the hooks see it (the block's start, or where they sent it).
    std::uint32_t hook_pc_ = 0;
    bool in_block_hook_ = false;
    bool stopped_ = false;
    std::uint32_t cut_ = 0;  // where cut_at cuts the block reported last (0: not cut)
    // Where the rest of the block reported last starts, as Unicorn translated
    // it in parts, and its end.
    static constexpr std::uint32_t no_rest = ~0u;  // odd: no block starts there
    std::uint32_t rest_ = no_rest, rest_end_ = 0;
    std::uint32_t tb_end_ = 0;  // the end of Unicorn's translation running
    std::vector<std::uint16_t> flash_sizes_ = std::vector<std::uint16_t>(flash_size / 2);  // 0: not yet known
    std::string error_;
    bool tracing_ = false;
    uc_hook trace_hook_ = 0;
    std::map<std::uint32_t, uc_hook> breakpoints_;
    std::vector<Watch> watches_;
};

}  // namespace

// error must be empty on entry, because any text in it is taken as a failed construction. In that
// case the unique_ptr destroys the core, and its destructor closes an engine that was already
// opened.
std::unique_ptr<Core> make_unicorn_core(CoreMemory memory, CoreHooks& hooks, std::string& error) {
    auto core = std::make_unique<UnicornCore>(memory, hooks, error);
    if (!error.empty()) return nullptr;
    return core;
}

}  // namespace emu
