// Unicorn 2.0.1 looks up the mapped region of an address (memory_mapping) on
// every slow-path access (each register read and write, each TLB fill), and its
// one-entry cache is seldom right: the look-up then searches the region list,
// a few cache misses each time. The executable exports the function, so the
// engine's calls (through its PLT) land here: for the engine the core has
// marked (its mapping is complete and never changes), the answer is kept per
// 1 KiB page in a small table; for anything else the engine's own look-up runs.
#include "emu/region_cache.hpp"

#include <dlfcn.h>

#include <cstdint>

namespace {

using LookupFn = void* (*)(uc_struct*, std::uint64_t);

struct Entry {
    std::uint64_t page = ~std::uint64_t{0};
    void* region = nullptr;
};
constexpr unsigned slots = 64;

thread_local uc_struct* kept = nullptr;
thread_local Entry table[slots];

void clear() {
    for (Entry& e : table) e = Entry{};
}

}  // namespace

extern "C" {

// MemoryRegion *memory_mapping(struct uc_struct *uc, uint64_t address)
__attribute__((visibility("default"))) void* memory_mapping(uc_struct* uc, std::uint64_t address) {
    static const LookupFn real = reinterpret_cast<LookupFn>(dlsym(RTLD_NEXT, "memory_mapping"));
    if (uc != kept) return real(uc, address);
    const std::uint64_t page = address >> 10;
    Entry& e = table[page % slots];
    if (e.page != page) {
        e.region = real(uc, address);
        e.page = page;
    }
    return e.region;
}

}  // extern "C"

namespace emu {

void forget_regions() {
    kept = nullptr;
    clear();
}

void keep_regions(uc_struct* uc) {
    clear();
    kept = uc;
}

}  // namespace emu
