// The emulated chip's memory map, from the register map: flash at its own
// address and aliased at 0, SRAM, and the two register windows. Every part
// of emu/ that decodes an address asks here.
#pragma once
#include <cstdint>

#include "hal/regmap.hpp"

namespace emu {

constexpr std::uint32_t flash_base = reg::mem::flash_base;
constexpr std::uint32_t flash_size = reg::mem::flash_size;
constexpr std::uint32_t sram_base = reg::mem::sram_base;
constexpr std::uint32_t sram_size = reg::mem::sram_size;
constexpr std::uint32_t periph_base = reg::mem::periph_base;
constexpr std::uint32_t periph_end = reg::mem::periph_end;
constexpr std::uint32_t scs_base = reg::mem::scs_base;
constexpr std::uint32_t scs_end = reg::mem::scs_end;

// An address in one of the register windows.
constexpr bool is_mmio(std::uint32_t addr) {
    return (addr >= periph_base && addr < periph_end) || (addr >= scs_base && addr < scs_end);
}

// Where [addr, addr + bytes) lies, whole and without wrapping around: in
// flash (at its own address or at the alias), in SRAM, or in neither.
struct Place {
    enum Area : std::uint8_t { none, flash, alias, sram };
    Area area = none;
    std::uint32_t offset = 0;  // into the flash or the SRAM
    std::uint32_t base = 0;    // the address of offset 0 (flash_base or 0 for flash)
    explicit constexpr operator bool() const { return area != none; }
    constexpr bool in_flash() const { return area == flash || area == alias; }
};

constexpr Place place(std::uint32_t addr, std::uint32_t bytes = 1) {
    const auto inside = [&](std::uint32_t base, std::uint32_t size) {
        return addr >= base && addr - base <= size && bytes <= size - (addr - base);
    };
    if (inside(flash_base, flash_size)) return {Place::flash, addr - flash_base, flash_base};
    if (inside(0, flash_size)) return {Place::alias, addr, 0};
    if (inside(sram_base, sram_size)) return {Place::sram, addr - sram_base, sram_base};
    return {};
}

// The offset into flash of a byte at its own address or at the alias (else
// flash_size or more): the index of per-halfword tables of flash.
constexpr std::uint32_t flash_offset(std::uint32_t addr) {
    return addr - flash_base < flash_size ? addr - flash_base : addr;
}

}  // namespace emu
