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
    // mmio::poll_clear32: reads the word at addr until (value & bits) == 0, at
    // most 2 x turns reads with a relax() after each one that fails; true when
    // the bits cleared. A bus may run the same reads and relaxes its own way.
    virtual bool poll_clear(std::uint32_t addr, std::uint32_t bits, std::uint32_t turns) {
        for (turns *= 2; turns != 0; --turns) {
            if (!(read(addr, 4) & bits)) return true;
            relax();
        }
        return false;
    }
    // mmio::write8_poll_clear32 and write16_poll_clear32: the write, then
    // poll_clear. A bus may run the pair as one step when it knows what the
    // write starts.
    virtual bool write_poll_clear(std::uint32_t addr, std::uint32_t value, unsigned bytes, std::uint32_t poll_addr,
                                  std::uint32_t bits, std::uint32_t turns) {
        write(addr, value, bytes);
        return poll_clear(poll_addr, bits, turns);
    }
    // The 32-bit bus address under which a DMA master reaches this buffer.
    virtual std::uint32_t map_buffer(const void* p, std::uint32_t bytes) = 0;

protected:
    ~Bus() = default;
};

// The bus the host build's register accesses go to; set by the runner.
void attach_bus(Bus* bus);
namespace detail {
extern Bus* attached;
[[noreturn]] void no_bus();
}  // namespace detail
inline Bus& attached_bus() {
    if (detail::attached == nullptr) [[unlikely]]
        detail::no_bus();
    return *detail::attached;
}

}  // namespace hal
