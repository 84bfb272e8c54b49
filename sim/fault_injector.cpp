/*
 * Turns a fault plan into hooks and times set in the bus, button and EEPROM models, then handles
 * the power cut and the missed DMA requests itself. A cut at a set time and one inside an EEPROM
 * write cycle share the event cut_, and the earlier wins. When it fires, cut_power() ends the
 * powered state, tears the bytes being programmed and writes the report.
 */
#include "sim/fault_injector.hpp"

#include <algorithm>
#include <cstdio>

#include "sim/devices/buttons.hpp"
#include "sim/devices/eeprom.hpp"
#include "sim/peripherals/i2c.hpp"
#include "sim/peripherals/spi.hpp"

namespace sim {

FaultInjector::FaultInjector(Context& ctx, const FaultPlan& plan, I2c& i2c, Spi& spi, Buttons& buttons,
                             Eeprom* eeprom)
    : ctx_(ctx), plan_(plan), eeprom_(eeprom), rng_(plan.power_cut_seed) {
    // take_underrun() steps through the times by index, so they must be in ascending order.
    std::sort(plan_.dac_underrun_at.begin(), plan_.dac_underrun_at.end());
    if (!plan_.dac_underrun_at.empty()) next_underrun_at_ = plan_.dac_underrun_at.front();
    if (!plan_.i2c_nack.empty()) {
        i2c.refuse_byte = [this](std::uint64_t transfer, unsigned byte) {
            for (const FaultPlan::I2cNack& n : plan_.i2c_nack)
                if (n.transfer == transfer && n.byte == byte) return true;
            return false;
        };
    }
    i2c.stuck_from = plan_.i2c_stuck_at;
    spi.stall_from = plan_.spi_stall_at;
    if (plan_.bounce) buttons.set_bounce(plan_.bounce, plan_.bounce_seed);
    if (plan_.power_cut_at != FaultPlan::none) {
        cut_reason_ = "at its set time";
        ctx_.clock.schedule(cut_, plan_.power_cut_at);
    }
    if (plan_.power_cut_write != 0 && eeprom_ != nullptr) {
        // Somewhere inside the cycle, never at its very start or end.
        eeprom_->on_write_cycle = [this](unsigned cycle) {
            if (cycle != plan_.power_cut_write || !powered_) return;
            const Ticks span = Eeprom::write_cycle;
            // For a span of 1000 ticks the offset is 100 plus 0..799, so the cut falls 100..899
            // ticks into the cycle.
            const Ticks at = ctx_.clock.now() + span / 10 + fault_random(rng_) % (span * 8 / 10);
            if (!cut_.pending() || at < cut_.due()) {
                cut_reason_ = "inside EEPROM write cycle " + std::to_string(cycle);
                ctx_.clock.schedule(cut_, at);
            }
        };
    }
}

bool FaultInjector::take_underrun() {
    if (next_underrun_ >= plan_.dac_underrun_at.size()) return false;  // all taken, and now is never
    ++next_underrun_;
    // One entry is used up per missed request. Planned times 10, 10 and 20 make two successive
    // requests from 10 on miss, then the first from 20 on.
    next_underrun_at_ = next_underrun_ < plan_.dac_underrun_at.size() ? plan_.dac_underrun_at[next_underrun_] : never;
    return true;
}

void FaultInjector::cut_power() {
    if (!powered_) return;
    // Cleared first, so a second call returns at once and the write cycle hook sets no further
    // cut.
    powered_ = false;
    char line[160];
    std::snprintf(line, sizeof line, "power cut at %.3f ms %s", double(ctx_.clock.now()) / double(ticks_per_ms),
                  cut_reason_.c_str());
    report_ = line;
    if (eeprom_ == nullptr) return;
    // Each bit of a byte being programmed is left old or new, as the seed says.
    const auto torn = eeprom_->power_cut([this](std::uint8_t old_value, std::uint8_t new_value) {
        const auto take_new = static_cast<std::uint8_t>(fault_random(rng_));
        // A set bit in take_new picks the new bit: old 0xF0, new 0x0F and take_new 0x3C leave
        // 0xCC.
        return static_cast<std::uint8_t>((old_value & ~take_new) | (new_value & take_new));
    });
    for (const Eeprom::Torn& t : torn) {
        std::snprintf(line, sizeof line, "; EEPROM byte %u torn: 0x%02X -> 0x%02X left 0x%02X", t.cell,
                      t.old_value, t.new_value, t.left);
        report_ += line;
    }
}

}  // namespace sim
