// Arms a fault plan in the board's models and keeps what only the board as a
// whole knows: whether it still has power, and which DMA request to miss.
#pragma once
#include <cstdint>
#include <memory>
#include <string>

#include "sim/core.hpp"
#include "sim/faults.hpp"

namespace sim {

class Buttons;
class Eeprom;
class I2c;
class Spi;

class FaultInjector {
public:
    FaultInjector(Context& ctx, const FaultPlan& plan, I2c& i2c, Spi& spi, Buttons& buttons, Eeprom* eeprom);
    FaultInjector(const FaultInjector&) = delete;
    FaultInjector& operator=(const FaultInjector&) = delete;

    bool powered() const { return powered_; }
    // One line on the power cut ("" while powered).
    const std::string& power_report() const { return report_; }
    // Whether the DMA misses this rising request of the DAC: the first one at
    // or after each planned time.
    bool miss_dma_request() { return ctx_.clock.now() >= next_underrun_at_ && take_underrun(); }

private:
    void cut_power();
    [[gnu::noinline]] bool take_underrun();

    Context& ctx_;
    FaultPlan plan_;
    Eeprom* eeprom_;
    std::uint64_t rng_;
    bool powered_ = true;
    std::string report_;
    Event cut_{[this] { cut_power(); }};
    std::string cut_reason_;
    std::size_t next_underrun_ = 0;
    // The time of plan_.dac_underrun_at[next_underrun_], never once all are taken.
    Ticks next_underrun_at_ = never;
};

}  // namespace sim
