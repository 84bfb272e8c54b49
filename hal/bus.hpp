// The seam between the HAL and whatever answers its register accesses on the
// host (the board model). Not used on the chip.
#pragma once
#include <cstdint>

namespace hal {

class Bus {
public:
    virtual std::uint32_t read(std::uint32_t addr, unsigned bytes) = 0;
    virtual void write(std::uint32_t addr, std::uint32_t value, unsigned bytes) = 0;
    // Called from every busy-wait loop: lets virtual time run.
    virtual void relax() = 0;
    // The 32-bit bus address under which a DMA master reaches this buffer.
    virtual std::uint32_t map_buffer(const void* p, std::uint32_t bytes) = 0;

protected:
    ~Bus() = default;
};

// The bus the host build's register accesses go to; set by the runner.
void attach_bus(Bus* bus);
Bus& attached_bus();

}  // namespace hal
