// The engine's look-up of the mapped region of an address, kept per page for
// the engine that asked for it (see the .cpp).
#pragma once

struct uc_struct;

namespace emu {

// Before uc_open in this thread: nothing cached (an engine at a reused address
// must not see an earlier one's regions).
void forget_regions();
// After the engine's last mapping: its look-ups in this thread are kept.
void keep_regions(uc_struct* uc);

}  // namespace emu
