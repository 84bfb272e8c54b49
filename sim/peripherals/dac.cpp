/*
 * Works out DAC register accesses, triggers and the voltage on PA4. A bus write goes to
 * data_write() first and to write_register() if that refuses it. Channel 1 data then waits in
 * dhr1_ until a trigger, or moves on at once when triggers are off. Whatever loads dor1_ calls
 * set_output() next, which passes on changes of voltage only. A hardware trigger also raises the
 * DMA request, and the DMA answers with a data write for the trigger after it.
 */
#include "sim/peripherals/dac.hpp"

#include <array>

#include "hal/regmap.hpp"
#include "sim/devices/probes.hpp"

namespace sim {
namespace d = reg::dac;

namespace {
constexpr std::uint32_t DHR12R2 = 0x14, DHR12L2 = 0x18, DHR8R2 = 0x1C, DHR12RD = 0x20, DHR12LD = 0x24,
                        DHR8RD = 0x28, DOR2 = 0x30;
constexpr std::uint32_t SR_DMAUDR2 = reg::bit(29);
constexpr std::uint32_t CR_EN2 = reg::bit(16);
constexpr PinId pa4{'A', 4};

// volts_of for every code, worked out once with the same arithmetic.
std::array<double, 4096> make_volts() {
    std::array<double, 4096> v{};
    for (std::uint32_t c = 0; c < v.size(); ++c) v[c] = Dac::volts_of(c);
    return v;
}
// Filled during static initialisation. set_output() indexes it with dor1_ unmasked, so each path
// into dor1_ must keep it to 12 bits.
const std::array<double, 4096> volts_table = make_volts();
}  // namespace

double Dac::table_volts(std::uint32_t code) { return volts_table[code & 0xFFFu]; }

void Dac::set_output(Ticks t) {
    // The exact comparison of doubles works because both values come from the same table or are
    // 0.0. Code 0 also gives 0.0, so enabling the channel at code 0 reports nothing. The probes
    // get t, which may differ from the clock when a stream is run ahead.
    const double v = enabled() ? volts_table[dor1_] : 0.0;
    if (v == out_volts_) return;
    out_volts_ = v;
    if (ctx_.probes != nullptr) ctx_.probes->pa4_voltage_at(t, v);
    if (!ctx_.on_pin_voltage.empty()) tell_listeners(v);
}

void Dac::tell_listeners(double v) {
    for (auto& f : ctx_.on_pin_voltage) f(pa4, v);
}

// The line is the flag and its enable together, so this must follow each change to sr_ or cr_.
// Repeated levels stop here.
void Dac::update_irq() {
    const bool level = (sr_ & d::SR_DMAUDR1) && (cr_ & d::CR_DMAUDRIE1);
    if (level == irq_) return;
    irq_ = level;
    if (ctx_.set_irq_source) ctx_.set_irq_source(reg::irq::TIM6_DAC, 2, level);
}

void Dac::trigger(unsigned tsel) {
    constexpr std::uint32_t sel = d::CR_EN1 | d::CR_TEN1 | d::CR_TSEL1;
    // One comparison checks that the channel is on, that triggers are on and that the selected
    // source is tsel. Other sources leave the DAC untouched.
    if ((cr_ & sel) != (d::CR_EN1 | d::CR_TEN1 | (tsel << d::CR_TSEL1_pos))) return;
    ++triggers_;
    const Ticks now = ctx_.clock.now();
    // The output takes the value held before this trigger. What the DMA fetches in answer to it
    // appears one trigger later.
    load_dor(dhr1_);
    // A standing underrun stops requests until software clears the flag, though the output keeps
    // reloading dhr1_.
    if (!(cr_ & d::CR_DMAEN1) || (sr_ & d::SR_DMAUDR1)) {
        window_ = false;
        return;
    }
    if (request_) {
        // The previous request was never served: underrun, no more requests.
        sr_ |= d::SR_DMAUDR1;
        ++underruns_;
        window_ = false;
        set_request(false);
        update_irq();
        return;
    }
    // Triggers at 1000 and 1500 give 500. The first trigger of a new window gives 0, as
    // last_trigger_ then belongs to an earlier stream.
    interval_ = window_ ? now - last_trigger_ : 0;
    last_trigger_ = now;
    window_ = true;
    set_request(true);
}

// Each alignment is derived from the one 12-bit value: 0xABC reads as 0xABC0 left-aligned and as
// 0xAB in 8 bits.
std::uint32_t Dac::peek(std::uint32_t offset) const {
    switch (offset) {
        case d::CR: return cr_;
        case d::SWTRIGR: return 0;
        case d::DHR12R1: return dhr1_;
        case d::DHR12L1: return dhr1_ << 4;
        case d::DHR8R1: return dhr1_ >> 4;
        case DHR12R2: return dhr2_;
        case DHR12L2: return dhr2_ << 4;
        case DHR8R2: return dhr2_ >> 4;
        case DHR12RD: return dhr1_ | (dhr2_ << 16);
        case DHR12LD: return (dhr1_ << 4) | (dhr2_ << 20);
        case DHR8RD: return (dhr1_ >> 4) | ((dhr2_ >> 4) << 8);
        case d::DOR1: return dor1_;
        case DOR2: return dor2_;
        case d::SR: return sr_;
        default: return 0;
    }
}

std::uint32_t Dac::read(std::uint32_t offset, unsigned bytes) {
    const Lane l = lane_of(offset, bytes);
    if (l.word > d::SR) {
        ctx_.report_misuse("DAC: access to unknown register");
        return 0;
    }
    return (peek(l.word) & l.mask) >> l.shift;
}

void Dac::write(std::uint32_t offset, std::uint32_t value, unsigned bytes) {
    if (!data_write(offset, value, bytes)) write_register(offset, value, bytes);
}

void Dac::write_register(std::uint32_t offset, std::uint32_t value, unsigned bytes) {
    const Lane l = lane_of(offset, bytes);
    const std::uint32_t v = merge(peek(l.word), value, l);
    // SWTRIGR and SR must see only the bits written. With the merged value, a narrow write to SR
    // would also clear flags that stood in the bytes it left alone.
    const std::uint32_t lane_value = (value << l.shift) & l.mask;
    bool ch1_data = false;
    switch (l.word) {
        case d::CR: {
            const std::uint32_t old = cr_;
            if ((old & d::CR_EN1) && (v & d::CR_EN1) && ((old ^ v) & d::CR_TSEL1))
                ctx_.report_misuse("DAC: TSEL1 changed while EN1 = 1");
            if ((v & d::CR_WAVE1) != 0) ctx_.report_misuse("DAC: wave generation not modelled");
            cr_ = v & 0x3FFF'3FFFu;
            // Takes back an unserved request, which would otherwise count as an underrun at the
            // first trigger after the channel is enabled again.
            if (!(cr_ & d::CR_DMAEN1) || !(cr_ & d::CR_EN1)) set_request(false);
            if ((old ^ cr_) & (d::CR_EN1 | d::CR_DMAEN1 | d::CR_TSEL1 | d::CR_TEN1)) window_ = false;
            // EN1 alone can change the voltage, and enabled() reads cr_, so this comes after cr_
            // is stored.
            set_output(ctx_.clock.now());
            update_irq();
            return;
        }
        case d::SWTRIGR:
            if ((lane_value & 1u) && (cr_ & d::CR_EN1) && (cr_ & d::CR_TEN1) &&
                ((cr_ & d::CR_TSEL1) >> d::CR_TSEL1_pos) == d::TSEL_SOFTWARE)
                load_dor(dhr1_);  // no DMA request for a software trigger
            if ((lane_value & 2u) && (cr_ & CR_EN2) && (cr_ & cr_ten2)) dor2_ = dhr2_;
            return;
        case d::DHR12R1: dhr1_ = v & 0xFFFu; ch1_data = true; break;
        case d::DHR12L1: dhr1_ = (v >> 4) & 0xFFFu; ch1_data = true; break;
        // Eight-bit data fills the upper bits of the 12: 0x80 becomes 0x800.
        case d::DHR8R1: dhr1_ = (v & 0xFFu) << 4; ch1_data = true; break;
        case DHR12R2: dhr2_ = v & 0xFFFu; break;
        case DHR12L2: dhr2_ = (v >> 4) & 0xFFFu; break;
        case DHR8R2: dhr2_ = (v & 0xFFu) << 4; break;
        case DHR12RD: dhr1_ = v & 0xFFFu; dhr2_ = (v >> 16) & 0xFFFu; ch1_data = true; break;
        case DHR12LD: dhr1_ = (v >> 4) & 0xFFFu; dhr2_ = (v >> 20) & 0xFFFu; ch1_data = true; break;
        case DHR8RD: dhr1_ = (v & 0xFFu) << 4; dhr2_ = ((v >> 8) & 0xFFu) << 4; ch1_data = true; break;
        case d::DOR1: case DOR2: return;  // read-only
        case d::SR:
            sr_ &= ~(lane_value & (d::SR_DMAUDR1 | SR_DMAUDR2));  // write 1 to clear
            update_irq();
            return;
        default: ctx_.report_misuse("DAC: write to unknown register"); return;
    }
    // Without a trigger the data goes to DOR straight away (one APB clock).
    if (ch1_data && !(cr_ & d::CR_TEN1)) load_dor(dhr1_);
    if (!(cr_ & cr_ten2)) dor2_ = dhr2_;
}

}  // namespace sim
