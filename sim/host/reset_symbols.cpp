// The section bounds the chip's reset path needs from its linker script. The
// host run links that file for its vector table but never runs its reset
// path (the host's own start-up sets up memory), so these only stand in.
#include <cstdint>

extern "C" {
std::uint32_t _sidata[1], _sdata[1], _sbss[1], _ebss[1], _estack[1];
}
