// Unicorn 2.0.1 sends every guest store to RAM through its self-modifying-code
// check: its TLB marks each writable RAM page "not dirty" and never learns
// otherwise (the engine keeps no dirty-page record), so every store takes the
// slow path, which also builds and frees a page-lock tree (several mallocs)
// per store. Two things here, both through symbols the executable exports so
// that the engine's calls (through its PLT) land here:
//
// - the TLB entries of SRAM pages are made dirty as they are filled, so stores
//   to them go straight to memory, as long as no code has run from SRAM
//   and no debugger is attached (check_ram_stores() flushes the TLB so that
//   from then on every SRAM store is checked again, as the engine would; the
//   watchpoints rely on that path too). The firmware runs from flash, so it
//   never needs the check;
// - the page-lock tree: one engine runs in one thread, so the locks had nothing
//   to order; the lock returns a token, and the check after it still looks for
//   translated code on the page and invalidates it as before.
//
// Only for the engine build it was written against (uc_version 2.0.x); any other
// build, and a run with WAVEGEN_EMU_SLOW_STORES set, goes to the engine's own code.
#include "emu/ram_stores.hpp"

#include <dlfcn.h>
#include <unicorn/unicorn.h>

#include "emu/memory_map.hpp"

#include <atomic>
#include <cstdint>
#include <cstdlib>

namespace {

using LockFn = void* (*)(void*, std::uintptr_t, std::uintptr_t);
using UnlockFn = void (*)(void*);
// void tlb_set_page_with_attrs(CPUState *, target_ulong vaddr, hwaddr paddr, MemTxAttrs, int prot,
//                              int mmu_idx, target_ulong size): target_ulong is 32 bits for ARM,
// MemTxAttrs a 32-bit set of bit fields passed as an integer.
using SetPageFn = void (*)(void*, std::uint32_t, std::uint64_t, std::uint32_t, int, int, std::uint32_t);
using CpuAddrFn = void (*)(void*, std::uint32_t);  // tlb_set_dirty(CPUState *, target_ulong vaddr)
using CpuFn = void (*)(void*);                     // tlb_flush(CPUState *)

constexpr int page_write = 2;  // PAGE_WRITE
constexpr std::uint32_t sram_lo = emu::sram_base, sram_hi = emu::sram_base + emu::sram_size;

std::atomic<int> mode{-1};  // -1 undecided, 0 engine's own code, 1 lean
char token;                 // what the lean lock hands out
// The engine running in this thread.
thread_local emu::RamStores* running = nullptr;

bool decide() {
    int m = mode.load(std::memory_order_relaxed);
    if (m < 0) {
        unsigned major = 0, minor = 0;
        uc_version(&major, &minor);
        m = (major == 2 && minor == 0 && std::getenv("WAVEGEN_EMU_SLOW_STORES") == nullptr) ? 1 : 0;
        mode.store(m, std::memory_order_relaxed);
    }
    return m == 1;
}

template <typename Fn>
Fn next(const char* name) {
    return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" {

// struct page_collection *page_collection_lock(struct uc_struct *, tb_page_addr_t start, tb_page_addr_t end)
__attribute__((visibility("default"))) void* page_collection_lock_arm(void* uc, std::uintptr_t start,
                                                                       std::uintptr_t end) {
    if (decide()) return &token;
    static const LockFn real = next<LockFn>("page_collection_lock_arm");
    return real(uc, start, end);
}

// void page_collection_unlock(struct page_collection *)
__attribute__((visibility("default"))) void page_collection_unlock_arm(void* set) {
    if (set == &token) return;
    static const UnlockFn real = next<UnlockFn>("page_collection_unlock_arm");
    real(set);
}

__attribute__((visibility("default"))) void tlb_set_page_with_attrs_arm(void* cpu, std::uint32_t vaddr,
                                                                         std::uint64_t paddr, std::uint32_t attrs,
                                                                         int prot, int mmu_idx, std::uint32_t size) {
    static const SetPageFn real = next<SetPageFn>("tlb_set_page_with_attrs_arm");
    real(cpu, vaddr, paddr, attrs, prot, mmu_idx, size);
    emu::RamStores* e = running;
    if (e == nullptr) return;
    e->core = cpu;
    if (!e->fast || !(prot & page_write) || vaddr < sram_lo || vaddr >= sram_hi || !decide()) return;
    static const CpuAddrFn dirty = next<CpuAddrFn>("tlb_set_dirty_arm");
    if (dirty) dirty(cpu, vaddr);
}

}  // extern "C"

namespace emu {

bool lean_ram_stores() { return decide(); }

RamStoreScope::RamStoreScope(RamStores& engine) : outer_(running) { running = &engine; }
RamStoreScope::~RamStoreScope() { running = outer_; }

void check_ram_stores(RamStores& engine) {
    if (!engine.fast) return;
    engine.fast = false;
    static const CpuFn flush = next<CpuFn>("tlb_flush_arm");
    if (engine.core && flush) flush(engine.core);
}

}  // namespace emu
