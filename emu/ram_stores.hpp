// The engine's stores to RAM without its per-store code check and page-lock
// tree while no code runs from SRAM (see the .cpp).
#pragma once

namespace emu {

// True when the lean path is in use (this engine build, not switched off).
bool lean_ram_stores();
// One engine's SRAM store path: whether its stores may skip the code check,
// and its core as the engine's TLB fills name it (for the flush).
struct RamStores {
    bool fast = true;
    void* core = nullptr;
};
// The engine whose TLB fills come while this lives (its run, in this thread).
class RamStoreScope {
public:
    explicit RamStoreScope(RamStores& engine);
    ~RamStoreScope();
    RamStoreScope(const RamStoreScope&) = delete;
    RamStoreScope& operator=(const RamStoreScope&) = delete;

private:
    RamStores* outer_;
};
// Every SRAM store of the engine checked from now on (its TLB is flushed):
// before code runs from SRAM, and while a debugger may watch memory.
void check_ram_stores(RamStores& engine);

}  // namespace emu
