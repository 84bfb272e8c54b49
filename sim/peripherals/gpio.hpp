// One GPIO port: mode, type, speed, pull, data registers and alternate
// functions; the pin level combines the output, the AF output and external drive.
#pragma once
#include <array>
#include <cstdint>

#include "hal/regmap.hpp"
#include "sim/core.hpp"

namespace sim {

class Gpio final : public Peripheral {
public:
    struct Reset {
        std::uint32_t moder = 0, ospeedr = 0, pupdr = 0;
    };
    Gpio(Context& ctx, char port, Reset reset);
    std::uint32_t read(std::uint32_t offset, unsigned bytes) override;
    void write(std::uint32_t offset, std::uint32_t value, unsigned bytes) override;
    std::uint32_t peek(std::uint32_t offset) const override;
    bool stable(std::uint32_t offset) const override { return offset <= 0x28; }  // up to BRR

    char port() const { return port_; }
    bool level(unsigned pin) const { return (levels_ >> pin) & 1u; }
    unsigned mode(unsigned pin) const { return (moder_ >> (2 * pin)) & 3u; }
    unsigned otype(unsigned pin) const { return (otyper_ >> pin) & 1u; }
    unsigned speed(unsigned pin) const { return (ospeedr_ >> (2 * pin)) & 3u; }
    unsigned pull(unsigned pin) const { return (pupdr_ >> (2 * pin)) & 3u; }
    unsigned af(unsigned pin) const {
        return pin < 8 ? (afrl_ >> (4 * pin)) & 0xFu : (afrh_ >> (4 * (pin - 8))) & 0xFu;
    }

    // A peripheral's alternate-function output for this pin (used while the
    // pin is in AF mode with that AF number selected).
    void set_af_output(unsigned pin, unsigned af_number, bool level);
    // The same without telling the pin listeners: true when the pin's level changed.
    bool set_af_output_untold(unsigned pin, unsigned af_number, bool level) {
        const std::uint16_t bit = static_cast<std::uint16_t>(1u << af_number);
        const std::uint16_t n = level ? (af_out_[pin] | bit) : (af_out_[pin] & ~bit);
        if (n == af_out_[pin]) return false;
        af_out_[pin] = n;
        const bool v = level_of(pin);
        if (v == this->level(pin)) return false;
        levels_ = static_cast<std::uint16_t>(levels_ ^ (1u << pin));
        return true;
    }
    // A device drives the pin from outside, or stops driving it.
    void drive(unsigned pin, bool level);
    void release(unsigned pin);

private:
    // From mode, output, AF output, drive and pull.
    bool level_of(unsigned p) const {
        namespace g = reg::gpio;
        const bool ext = (driven_ >> p) & 1u;
        // Level of an undriven pin: external drive, else the pull (floating reads low).
        const bool idle = ext ? ((ext_level_ >> p) & 1u) : pull(p) == g::PULL_UP;
        switch (mode(p)) {
            case g::MODE_INPUT: return idle;
            case g::MODE_OUTPUT: {
                const bool out = (odr_ >> p) & 1u;
                return otype(p) ? (out && idle) : out;  // open drain only pulls low
            }
            case g::MODE_ALTERNATE: {
                const bool out = (af_out_[p] >> af(p)) & 1u;
                return otype(p) ? (out && idle) : out;
            }
            default: return false;  // analog: the digital input reads 0
        }
    }
    void update();
    void update_pins(std::uint16_t pins);
    void update_pin(unsigned pin);

    Context& ctx_;
    char port_;
    std::uint32_t moder_, otyper_ = 0, ospeedr_, pupdr_, odr_ = 0, lckr_ = 0, afrl_ = 0, afrh_ = 0;
    std::uint16_t driven_ = 0, ext_level_ = 0;
    std::array<std::uint16_t, 16> af_out_{};  // bit n: level of AF n on that pin
    std::uint16_t levels_ = 0;
};

}  // namespace sim
