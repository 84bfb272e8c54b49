// RCC: oscillators, the system clock switch, bus dividers and clock gates.
#pragma once
#include <cstdint>

#include "sim/core.hpp"

namespace sim {

class Rcc final : public Peripheral {
public:
    Rcc(Context& ctx, const BoardOptions& options);
    std::uint32_t read(std::uint32_t offset, unsigned bytes) override;
    void write(std::uint32_t offset, std::uint32_t value, unsigned bytes) override;
    std::uint32_t peek(std::uint32_t offset) const override;

    // Clock gate of a peripheral: enable register offset and bit.
    bool gate(std::uint32_t enr_offset, unsigned bit) const {
        const std::uint32_t r = enr_offset == 0x14 ? ahbenr_ : enr_offset == 0x18 ? apb2enr_ : apb1enr_;
        return (r >> bit) & 1u;
    }
    // The enable register gate() reads, for a gate tested on every access.
    const std::uint32_t* enable_register(std::uint32_t enr_offset) const {
        return enr_offset == 0x14 ? &ahbenr_ : enr_offset == 0x18 ? &apb2enr_ : &apb1enr_;
    }
    // Re-checks the flash wait states against the system clock.
    void check_latency();

    // HSI48 start-up time from HSI48ON to HSI48RDY.
    static constexpr Ticks hsi48_startup = 10 * ticks_per_second / 1'000'000;
    static constexpr Ticks hsi14_startup = 2 * ticks_per_second / 1'000'000;

private:
    bool source_ready(unsigned sw) const;
    void try_switch();
    void update_clocks();

    Context& ctx_;
    bool refuse_hsi48_;
    Event hsi48_ready_;
    Event hsi14_ready_;
    std::uint32_t cr_, cfgr_ = 0, cir_ = 0, apb2rstr_ = 0, apb1rstr_ = 0, ahbenr_, apb2enr_ = 0, apb1enr_ = 0,
                       bdcr_ = 0, csr_, ahbrstr_ = 0, cfgr2_ = 0, cfgr3_ = 0, cr2_;
    bool latency_reported_ = false;
};

}  // namespace sim
