#include "sim/peripherals/systick.hpp"

#include "hal/regmap.hpp"

namespace sim {
namespace s = reg::systick;

SysTick::SysTick(Context& ctx, std::function<void()> pend)
    : ctx_(ctx), pend_(std::move(pend)), zero_(Hook<void()>::to<[](SysTick* s) { s->on_zero(); }>(this)) {
    period_ = tick_period();
    ctx_.on_clock_change.push_back([this] { on_clock_change(); });
}

Ticks SysTick::tick_period() const {
    const Ticks hclk = ctx_.ticks_per_hclk();
    return (csr_ & s::CSR_CLKSOURCE) ? hclk : 8 * hclk;
}

std::uint32_t SysTick::current() const {
    if (!(csr_ & s::CSR_ENABLE)) return anchor_v_;
    const Ticks now = ctx_.clock.now();
    if (now < anchor_t_) return 0;
    const Ticks k = (now - anchor_t_) / period_;
    return k >= anchor_v_ ? 0 : anchor_v_ - static_cast<std::uint32_t>(k);
}

// Schedules the next 1 -> 0 transition from the anchor.
void SysTick::rearm() {
    if ((csr_ & s::CSR_ENABLE) && anchor_v_ > 0)
        ctx_.clock.schedule(zero_, anchor_t_ + Ticks{anchor_v_} * period_);
    else
        ctx_.clock.cancel(zero_);
}

void SysTick::on_zero() {
    countflag_ = true;
    if (csr_ & s::CSR_TICKINT) pend_();
    // The next tick reloads RELOAD (a RELOAD of 0 stops the counter at 0).
    anchor_t_ = ctx_.clock.now() + period_;
    anchor_v_ = rvr_;
    rearm();
}

void SysTick::on_clock_change() {
    const Ticks p = tick_period();
    if (p == period_) return;
    if (csr_ & s::CSR_ENABLE) {
        const Ticks now = ctx_.clock.now();
        if (now < anchor_t_) {
            anchor_t_ = now + p;
        } else {
            // Keep the last count edge; later edges come at the new rate.
            const Ticks k = (now - anchor_t_) / period_;
            anchor_t_ += k * period_;
            anchor_v_ -= static_cast<std::uint32_t>(k);
        }
    }
    period_ = p;
    rearm();
}

std::uint32_t SysTick::peek(std::uint32_t offset) const {
    switch (offset) {
        case s::CSR: return csr_ | (countflag_ ? s::CSR_COUNTFLAG : 0u);
        case s::RVR: return rvr_;
        case s::CVR: return current();
        case s::CALIB: return calib_value;
        default: return 0;
    }
}

std::uint32_t SysTick::read(std::uint32_t offset, unsigned bytes) {
    const Lane l = lane_of(offset, bytes);
    const std::uint32_t v = peek(l.word);
    if (l.word == s::CSR) countflag_ = false;  // cleared by reading CSR
    return (v & l.mask) >> l.shift;
}

void SysTick::write(std::uint32_t offset, std::uint32_t value, unsigned bytes) {
    const Lane l = lane_of(offset, bytes);
    const Ticks now = ctx_.clock.now();
    switch (l.word) {
        case s::CSR: {
            const std::uint32_t v = merge(csr_, value, l) & (s::CSR_ENABLE | s::CSR_TICKINT | s::CSR_CLKSOURCE);
            const bool was_on = csr_ & s::CSR_ENABLE, on = v & s::CSR_ENABLE;
            const std::uint32_t held = current();
            csr_ = v;
            period_ = tick_period();
            if (on && !was_on) {
                // Counts down from the current value; from 0 it reloads at the next tick.
                if (held == 0) {
                    anchor_t_ = now + period_;
                    anchor_v_ = rvr_;
                } else {
                    anchor_t_ = now;
                    anchor_v_ = held;
                }
            } else if (!on && was_on) {
                anchor_v_ = held;
            } else if (on) {
                // CLKSOURCE may have changed: restart the count from here.
                if (now >= anchor_t_) {
                    anchor_t_ = now;
                    anchor_v_ = held;
                }
            }
            rearm();
            break;
        }
        case s::RVR: {
            rvr_ = merge(rvr_, value, l) & s::RVR_RELOAD;
            // A counter stopped at 0 by a RELOAD of 0 picks the new value up at the next tick.
            if ((csr_ & s::CSR_ENABLE) && !zero_.pending() && now >= anchor_t_ && current() == 0) {
                anchor_t_ = now + period_;
                anchor_v_ = rvr_;
                rearm();
            }
            break;
        }
        case s::CVR:
            // Any write clears the counter and COUNTFLAG; no exception.
            countflag_ = false;
            if (csr_ & s::CSR_ENABLE) {
                anchor_t_ = now + period_;
                anchor_v_ = rvr_;
            } else {
                anchor_v_ = 0;
            }
            rearm();
            break;
        case s::CALIB: break;  // read-only
        default: ctx_.report_misuse("SysTick: write to unknown register"); break;
    }
}

}  // namespace sim
