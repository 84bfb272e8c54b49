// The engine's stores to RAM without its per-store page-lock tree (see the .cpp).
#pragma once

namespace emu {

// True when the lean path is in use (this engine build, not switched off).
bool lean_ram_stores();

}  // namespace emu
