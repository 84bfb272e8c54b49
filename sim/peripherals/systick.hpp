// SysTick: a 24-bit down counter at HCLK or HCLK/8. The current value is
// computed from the clock; only the 1 -> 0 transitions are scheduled.
#pragma once
#include <cstdint>
#include <functional>

#include "sim/core.hpp"

namespace sim {

class SysTick final : public Peripheral {
public:
    // pend: raise exception 15 (TICKINT set at a 1 -> 0 transition).
    SysTick(Context& ctx, std::function<void()> pend);
    std::uint32_t read(std::uint32_t offset, unsigned bytes) override;
    void write(std::uint32_t offset, std::uint32_t value, unsigned bytes) override;
    std::uint32_t peek(std::uint32_t offset) const override;

    // TENMS: 1 ms of the HCLK/8 reference at 48 MHz.
    static constexpr std::uint32_t calib_value = 6000;
    // When the counter next reaches 0 (never while stopped).
    Ticks next_zero() const { return zero_.due(); }

private:
    std::uint32_t current() const;
    Ticks tick_period() const;
    void rearm();
    void on_zero();
    void on_clock_change();

    Context& ctx_;
    std::function<void()> pend_;
    Event zero_;
    std::uint32_t csr_ = 0;  // ENABLE, TICKINT, CLKSOURCE
    bool countflag_ = false;
    std::uint32_t rvr_ = 0;
    // While enabled: at anchor_t_ the counter holds anchor_v_ and counts down
    // one per tick_period(); before anchor_t_ it holds 0 (waiting to reload).
    // While disabled: it holds anchor_v_.
    Ticks anchor_t_ = 0;
    std::uint32_t anchor_v_ = 0;
    Ticks period_ = 6;
};

}  // namespace sim
