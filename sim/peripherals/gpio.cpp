#include "sim/peripherals/gpio.hpp"

#include "hal/regmap.hpp"

namespace sim {
namespace g = reg::gpio;

Gpio::Gpio(Context& ctx, char port, Reset reset)
    : ctx_(ctx), port_(port), moder_(reset.moder), ospeedr_(reset.ospeedr), pupdr_(reset.pupdr) {
    update();  // levels at reset (no subscriber yet)
}

void Gpio::set_af_output(unsigned pin, unsigned af_number, bool level) {
    const std::uint16_t bit = static_cast<std::uint16_t>(1u << af_number);
    const std::uint16_t n = level ? (af_out_[pin] | bit) : (af_out_[pin] & ~bit);
    if (n == af_out_[pin]) return;
    af_out_[pin] = n;
    update_pin(pin);  // a timer output toggles here at its own rate
}

void Gpio::drive(unsigned pin, bool level) {
    driven_ |= static_cast<std::uint16_t>(1u << pin);
    if (level)
        ext_level_ |= static_cast<std::uint16_t>(1u << pin);
    else
        ext_level_ &= static_cast<std::uint16_t>(~(1u << pin));
    update_pin(pin);
}

void Gpio::release(unsigned pin) {
    driven_ &= static_cast<std::uint16_t>(~(1u << pin));
    update_pin(pin);
}

// Every change of a pin's inputs comes through update() or update_pin(), so
// the other pins' levels are current and only this one can change.
void Gpio::update_pin(unsigned p) {
    const bool v = level_of(p);
    if (v == level(p)) return;
    levels_ = static_cast<std::uint16_t>(levels_ ^ (1u << p));
    ctx_.notify_pin(PinId{port_, p}, v);
}

// update() when only the pins in `pins` can have changed (their output bits):
// the others keep their levels.
void Gpio::update_pins(std::uint16_t pins) {
    std::uint16_t n = levels_;
    for (unsigned p = 0; p < 16; ++p) {
        if (!((pins >> p) & 1u)) continue;
        if (level_of(p))
            n = static_cast<std::uint16_t>(n | (1u << p));
        else
            n = static_cast<std::uint16_t>(n & ~(1u << p));
    }
    const std::uint16_t changed = n ^ levels_;
    levels_ = n;
    if (changed == 0) return;
    for (unsigned p = 0; p < 16; ++p)
        if ((changed >> p) & 1u) ctx_.notify_pin(PinId{port_, p}, (n >> p) & 1u);
}

void Gpio::update() {
    std::uint16_t n = 0;
    for (unsigned p = 0; p < 16; ++p)
        if (level_of(p)) n |= static_cast<std::uint16_t>(1u << p);
    const std::uint16_t changed = n ^ levels_;
    levels_ = n;
    if (changed == 0) return;
    for (unsigned p = 0; p < 16; ++p)
        if ((changed >> p) & 1u) ctx_.notify_pin(PinId{port_, p}, (n >> p) & 1u);
}

std::uint32_t Gpio::peek(std::uint32_t offset) const {
    switch (offset) {
        case g::MODER: return moder_;
        case g::OTYPER: return otyper_;
        case g::OSPEEDR: return ospeedr_;
        case g::PUPDR: return pupdr_;
        case g::IDR: return levels_;
        case g::ODR: return odr_;
        case g::LCKR: return lckr_;
        case g::AFRL: return afrl_;
        case g::AFRH: return afrh_;
        default: return 0;  // BSRR, BRR are write-only
    }
}

std::uint32_t Gpio::read(std::uint32_t offset, unsigned bytes) {
    const Lane l = lane_of(offset, bytes);
    if (l.word > g::BRR) {
        ctx_.report_misuse(std::string("GPIO") + port_ + ": access to unknown register");
        return 0;
    }
    return (peek(l.word) & l.mask) >> l.shift;
}

void Gpio::write(std::uint32_t offset, std::uint32_t value, unsigned bytes) {
    const Lane l = lane_of(offset, bytes);
    const std::uint32_t lane_value = (value << l.shift) & l.mask;
    const std::uint32_t v = merge(peek(l.word), value, l);
    const std::uint16_t odr_before = odr_;
    switch (l.word) {
        case g::MODER: moder_ = v; break;
        case g::OTYPER: otyper_ = v & 0xFFFFu; break;
        case g::OSPEEDR: ospeedr_ = v; break;
        case g::PUPDR: pupdr_ = v; break;
        case g::IDR: return;  // read-only
        case g::ODR: odr_ = v & 0xFFFFu; return update_pins(odr_before ^ odr_);
        case g::BSRR:
            // Set wins over reset for the same pin.
            odr_ = ((odr_ & ~(lane_value >> 16)) | lane_value) & 0xFFFFu;
            return update_pins(odr_before ^ odr_);
        case g::LCKR: lckr_ = v; return;  // the lock sequence is not modelled
        case g::AFRL: afrl_ = v; break;
        case g::AFRH: afrh_ = v; break;
        case g::BRR: odr_ &= ~lane_value & 0xFFFFu; return update_pins(odr_before ^ odr_);
        default: ctx_.report_misuse(std::string("GPIO") + port_ + ": write to unknown register"); return;
    }
    update();
}

}  // namespace sim
