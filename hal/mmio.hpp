// Register access: the only place that knows whether it runs on the chip or on
// the board model.
#pragma once
#include <cstdint>

#if defined(__arm__)

namespace mmio {
inline std::uint32_t read32(std::uint32_t a) { return *reinterpret_cast<volatile std::uint32_t*>(a); }
inline std::uint16_t read16(std::uint32_t a) { return *reinterpret_cast<volatile std::uint16_t*>(a); }
inline std::uint8_t read8(std::uint32_t a) { return *reinterpret_cast<volatile std::uint8_t*>(a); }
inline void write32(std::uint32_t a, std::uint32_t v) { *reinterpret_cast<volatile std::uint32_t*>(a) = v; }
inline void write16(std::uint32_t a, std::uint16_t v) { *reinterpret_cast<volatile std::uint16_t*>(a) = v; }
inline void write8(std::uint32_t a, std::uint8_t v) { *reinterpret_cast<volatile std::uint8_t*>(a) = v; }
// Emits nothing, but gives a wait loop a side effect the compiler must keep.
// No memory clobber: every wait polls a volatile location, and a clobber would
// make the drawing loops reload their handles on every pixel.
inline void cpu_relax() { __asm__ volatile(""); }
inline std::uint32_t dma_address(const void* p, std::uint32_t) { return reinterpret_cast<std::uint32_t>(p); }
// Polls until (*a & bits) == 0, at most 2 x `turns` reads; true when the
// bits cleared. Two polls a turn, so the count costs little and the reads lie
// close together; no clock read.
inline bool poll_clear32(std::uint32_t a, std::uint32_t bits, std::uint32_t turns) {
    std::uint32_t v;
    // The exits are local (a Thumb-1 conditional branch reaches only 256
    // bytes); only the rare give-up leaves by an unconditional branch.
    __asm__ volatile goto(
        "1: ldr %0, [%2]\n"
        "   tst %0, %3\n"
        "   beq 2f\n"
        "   ldr %0, [%2]\n"
        "   tst %0, %3\n"
        "   beq 2f\n"
        "   sub %1, #1\n"  // flag-setting in the divided syntax GCC emits for Thumb-1
        "   bne 1b\n"
        "   b %l[gave_up]\n"
        "2:\n"
        : "=&l"(v), "+l"(turns)
        : "l"(a), "l"(bits)
        : "cc"
        : gave_up);
    return true;
gave_up:
    return false;
}
// A byte or half-word write, then poll_clear32 of another register.
inline bool write8_poll_clear32(std::uint32_t wa, std::uint8_t v, std::uint32_t pa, std::uint32_t bits,
                                std::uint32_t turns) {
    write8(wa, v);
    return poll_clear32(pa, bits, turns);
}
inline bool write16_poll_clear32(std::uint32_t wa, std::uint16_t v, std::uint32_t pa, std::uint32_t bits,
                                 std::uint32_t turns) {
    write16(wa, v);
    return poll_clear32(pa, bits, turns);
}
// Reset path: point the main stack at `top`.
inline void set_main_stack(std::uint32_t top) { __asm__ volatile("msr msp, %0" : : "r"(top) : "memory"); }
}  // namespace mmio

#else

#include "hal/bus.hpp"

namespace mmio {
inline std::uint32_t read32(std::uint32_t a) { return hal::attached_bus().read(a, 4); }
inline std::uint16_t read16(std::uint32_t a) { return static_cast<std::uint16_t>(hal::attached_bus().read(a, 2)); }
inline std::uint8_t read8(std::uint32_t a) { return static_cast<std::uint8_t>(hal::attached_bus().read(a, 1)); }
inline void write32(std::uint32_t a, std::uint32_t v) { hal::attached_bus().write(a, v, 4); }
inline void write16(std::uint32_t a, std::uint16_t v) { hal::attached_bus().write(a, v, 2); }
inline void write8(std::uint32_t a, std::uint8_t v) { hal::attached_bus().write(a, v, 1); }
inline void cpu_relax() { hal::attached_bus().relax(); }
inline std::uint32_t dma_address(const void* p, std::uint32_t bytes) { return hal::attached_bus().map_buffer(p, bytes); }
// The same reads and relaxes as on the chip, run by the bus (hal::Bus::poll_clear).
inline bool poll_clear32(std::uint32_t a, std::uint32_t bits, std::uint32_t turns) {
    return hal::attached_bus().poll_clear(a, bits, turns);
}
// The write and the wait in one call: the bus may run them as one step.
inline bool write8_poll_clear32(std::uint32_t wa, std::uint8_t v, std::uint32_t pa, std::uint32_t bits,
                                std::uint32_t turns) {
    return hal::attached_bus().write_poll_clear(wa, v, 1, pa, bits, turns);
}
inline bool write16_poll_clear32(std::uint32_t wa, std::uint16_t v, std::uint32_t pa, std::uint32_t bits,
                                 std::uint32_t turns) {
    return hal::attached_bus().write_poll_clear(wa, v, 2, pa, bits, turns);
}
// The host process owns its stack.
inline void set_main_stack(std::uint32_t) {}
}  // namespace mmio

#endif

namespace mmio {
inline void set32(std::uint32_t a, std::uint32_t bits) { write32(a, read32(a) | bits); }
inline void clear32(std::uint32_t a, std::uint32_t bits) { write32(a, read32(a) & ~bits); }
inline void modify32(std::uint32_t a, std::uint32_t clear, std::uint32_t set) {
    write32(a, (read32(a) & ~clear) | set);
}
inline void set16(std::uint32_t a, std::uint16_t bits) { write16(a, static_cast<std::uint16_t>(read16(a) | bits)); }
inline void clear16(std::uint32_t a, std::uint16_t bits) {
    write16(a, static_cast<std::uint16_t>(read16(a) & ~bits));
}
}  // namespace mmio
