#include "sim/debug_ids.hpp"

namespace sim {

namespace {
// The register bits that exist (CR, APB1_FZ, APB2_FZ).
constexpr std::uint32_t cr_bits = 0x6, apb1_bits = 0x02201D33, apb2_bits = 0x00070800;
// One chip's unique ID: wafer X and Y, wafer number, lot number in ASCII.
constexpr std::uint8_t unique_id[12] = {0x2F, 0x00, 0x41, 0x00, 0x0B, 0x51, 0x33, 0x33,
                                        0x38, 0x36, 0x32, 0x31};
}  // namespace

std::uint8_t system_memory_byte(std::uint32_t addr) {
    if (addr - ids::uid_base < sizeof unique_id) return unique_id[addr - ids::uid_base];
    if (addr - ids::flash_size_addr < 2) return static_cast<std::uint8_t>(ids::flash_kib >> (8 * (addr & 1)));
    return 0xFF;
}

std::uint32_t DbgMcu::peek(std::uint32_t offset) const {
    switch (offset & ~3u) {
    case 0x0: return ids::idcode;
    case 0x4: return cr_;
    case 0x8: return apb1_fz_;
    case 0xC: return apb2_fz_;
    default: return 0;
    }
}

std::uint32_t DbgMcu::read(std::uint32_t offset, unsigned bytes) {
    const Lane l = lane_of(offset, bytes);
    return (peek(l.word) & l.mask) >> l.shift;
}

void DbgMcu::write(std::uint32_t offset, std::uint32_t value, unsigned bytes) {
    const Lane l = lane_of(offset, bytes);
    switch (l.word) {
    case 0x4: cr_ = merge(cr_, value, l) & cr_bits; break;
    case 0x8: apb1_fz_ = merge(apb1_fz_, value, l) & apb1_bits; break;
    case 0xC: apb2_fz_ = merge(apb2_fz_, value, l) & apb2_bits; break;
    default: break;  // IDCODE is read-only
    }
}

}  // namespace sim
