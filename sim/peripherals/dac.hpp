// DAC channel 1 on PA4: data holding and output registers, hardware triggers,
// the DMA request per trigger and the DMA underrun. Channel 2 registers are
// kept but not converted (the board uses channel 1 only).
#pragma once
#include <cstdint>
#include <functional>

#include "hal/regmap.hpp"
#include "sim/core.hpp"

namespace sim {

class Dac final : public Peripheral {
public:
    explicit Dac(Context& ctx) : ctx_(ctx) {}
    std::uint32_t read(std::uint32_t offset, unsigned bytes) override;
    void write(std::uint32_t offset, std::uint32_t value, unsigned bytes) override;
    std::uint32_t peek(std::uint32_t offset) const override;

    // Output voltage convention: VDDA = 3.3 V, V = 3.3 * DOR / 4095, while EN1.
    static constexpr double vdda = 3.3;
    static double volts_of(std::uint32_t code) { return vdda * code / 4095.0; }
    // The same from the table the output uses (code taken modulo 4096).
    static double table_volts(std::uint32_t code);

    // A rising edge of a trigger source, in TSEL1 coding (001 = TIM3 TRGO).
    void trigger(unsigned tsel);
    // DMA1 channel 3 request line and its acknowledge: the DMA served the
    // request and has dropped its side of the line, so the DAC does not echo.
    Hook<void(bool)> dma_request;
    void dma_ack() { request_ = false; }

    // The DMA's path, which write() takes first: a half-word or word into a
    // channel 1 data register. Their bits above the data read 0, so the
    // register merge comes to value & width. False for any other write.
    bool data_write(std::uint32_t offset, std::uint32_t value, unsigned bytes) {
        namespace d = reg::dac;
        if ((bytes != 2 && bytes != 4) || (offset != d::DHR12R1 && offset != d::DHR12L1 && offset != d::DHR8R1))
            return false;
        const std::uint32_t v = bytes == 4 ? value : value & 0xFFFFu;
        load_dhr1(offset == d::DHR12R1 ? v & 0xFFFu : offset == d::DHR12L1 ? (v >> 4) & 0xFFFu : (v & 0xFFu) << 4);
        return true;
    }

    bool enabled() const { return cr_ & 1u; }
    bool dma_enabled() const { return (cr_ >> 12) & 1u; }
    bool underrun() const { return (sr_ >> 13) & 1u; }
    std::uint32_t dor() const { return dor1_; }
    double volts() const { return enabled() ? volts_of(dor1_) : 0.0; }
    std::uint32_t underruns() const { return underruns_; }
    std::uint64_t triggers() const { return triggers_; }
    // Spacing of the last two triggers of the running stream (0 if unknown).
    Ticks trigger_interval() const { return interval_; }
    Ticks last_trigger() const { return last_trigger_; }

    // For a stream run ahead of the clock: triggers from tsel, each served by
    // the DMA before the next, with no listener but the probes.
    bool steady_stream(unsigned tsel) const {
        namespace d = reg::dac;
        constexpr std::uint32_t sel = d::CR_EN1 | d::CR_TEN1 | d::CR_TSEL1 | d::CR_DMAEN1;
        const std::uint32_t want = d::CR_EN1 | d::CR_TEN1 | d::CR_DMAEN1 | (tsel << d::CR_TSEL1_pos);
        return (cr_ & sel) == want && !(sr_ & d::SR_DMAUDR1) && !request_ && ctx_.on_pin_voltage.empty();
    }
    // A trigger at t, its DMA request left to the caller, and its count and
    // spacing left to triggers_ahead (steady only).
    void load_ahead(Ticks t) {
        dor1_ = dhr1_;
        set_output(t);
    }
    // n such triggers, period apart, the last at t.
    void triggers_ahead(Ticks t, std::uint64_t n, Ticks period) {
        triggers_ += n;
        interval_ = n > 1 ? period : window_ ? t - last_trigger_ : 0;
        last_trigger_ = t;
        window_ = true;
    }
    // Back to events between a trigger and its DMA service: the request stands.
    void hold_request() { request_ = true; }

private:
    void load_dor(std::uint32_t v) {
        dor1_ = v & 0xFFFu;
        set_output(ctx_.clock.now());
    }
    // Channel 1 data in; without a trigger DOR follows (one APB clock), as does
    // channel 2's without its trigger.
    void load_dhr1(std::uint32_t v) {
        dhr1_ = v;
        if (!(cr_ & reg::dac::CR_TEN1)) load_dor(dhr1_);
        if (!(cr_ & cr_ten2)) dor2_ = dhr2_;
    }
    void write_register(std::uint32_t offset, std::uint32_t value, unsigned bytes);
    void set_output(Ticks t);
    [[gnu::noinline]] void tell_listeners(double v);
    void set_request(bool r) {
        if (r == request_) return;
        request_ = r;
        if (dma_request) dma_request(r);
    }
    void update_irq();

    static constexpr std::uint32_t cr_ten2 = reg::bit(18);  // CR.TEN2
    Context& ctx_;
    std::uint32_t cr_ = 0, sr_ = 0;
    std::uint32_t dhr1_ = 0, dhr2_ = 0, dor1_ = 0, dor2_ = 0;
    bool request_ = false, irq_ = false;
    double out_volts_ = 0;
    std::uint32_t underruns_ = 0;
    std::uint64_t triggers_ = 0;
    bool window_ = false;
    Ticks last_trigger_ = 0, interval_ = 0;
};

}  // namespace sim
