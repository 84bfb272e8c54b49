// Unicorn 2.0.1 sends every guest store to RAM through its self-modifying-code
// check, and that check builds and frees a page-lock tree (several mallocs) per
// store even on pages that hold no translated code: about 80 ns of a 100 ns store.
// The locks only order threads translating the same pages; one engine runs in
// one thread, so the tree is dead weight. The executable exports these two
// symbols and the engine's calls (through its PLT) land here: the lock returns
// a token without building the tree, and the check that follows still looks for
// translated code on the page and invalidates it as before.
//
// Only for the engine build it was written against (uc_version 2.0.x); any other
// build, and a run with WAVEGEN_EMU_SLOW_STORES set, goes to the engine's own code.
#include "emu/ram_stores.hpp"

#include <dlfcn.h>
#include <unicorn/unicorn.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>

namespace {

using LockFn = void* (*)(void*, std::uintptr_t, std::uintptr_t);
using UnlockFn = void (*)(void*);

std::atomic<int> mode{-1};  // -1 undecided, 0 engine's own code, 1 lean
char token;                 // what the lean lock hands out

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

}  // extern "C"

namespace emu {

bool lean_ram_stores() { return decide(); }

}  // namespace emu
