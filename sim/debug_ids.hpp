// The words debugging tools read to know the chip: DBGMCU (its IDCODE and the
// freeze bits, kept but not acted on: a halted core here stops the whole
// board) and, in system memory, the 96-bit unique ID and the flash size.
#pragma once
#include <cstdint>

#include "sim/core.hpp"

namespace sim {

namespace ids {
constexpr std::uint32_t dbgmcu_base = 0x40015800;
// DEV_ID 0x448 (this chip line), DIV_ID 6, REV_ID 0x1000.
constexpr std::uint32_t idcode = 0x10006448;
constexpr std::uint32_t uid_base = 0x1FFFF7AC;       // 12 bytes
constexpr std::uint32_t flash_size_addr = 0x1FFFF7CC;  // 16 bits, in KiB
constexpr std::uint16_t flash_kib = 128;
// The stretch of system memory with both.
constexpr std::uint32_t system_base = uid_base, system_end = 0x1FFFF7D0;
}  // namespace ids

// A byte of the system-memory words at addr (within [system_base, system_end)):
// the unique ID, the flash size, erased flash between them.
std::uint8_t system_memory_byte(std::uint32_t addr);

class DbgMcu final : public Peripheral {
public:
    std::uint32_t read(std::uint32_t offset, unsigned bytes) override;
    void write(std::uint32_t offset, std::uint32_t value, unsigned bytes) override;
    std::uint32_t peek(std::uint32_t offset) const override;
    bool stable(std::uint32_t) const override { return true; }

private:
    std::uint32_t cr_ = 0, apb1_fz_ = 0, apb2_fz_ = 0;
};

}  // namespace sim
