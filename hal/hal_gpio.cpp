// GPIO: pin configuration, output and input.
#include "hal/hal.hpp"
#include "hal/mmio.hpp"

extern "C" {

// Configures the pins of a port and sets or reads their levels. A port object holds just a
// register base address, so the pin state lives in the hardware. HAL_GPIO_Init translates the mode
// once into ModeBits and then applies the same settings to each pin in the mask.
const GpioPort gpioA{reg::gpio::a_base};
const GpioPort gpioB{reg::gpio::b_base};
const GpioPort gpioC{reg::gpio::c_base};
const GpioPort gpioF{reg::gpio::f_base};

}  // extern "C"

namespace {

using namespace reg;

struct ModeBits {
    std::uint32_t moder;
    // Has an effect only when driven is true; otherwise OTYPER is left as it was.
    bool open_drain;
    bool driven;  // output or alternate: speed and output type apply
};

bool mode_bits(GpioMode mode, ModeBits& out) {
    switch (mode) {
        case GpioModeInput: out = {gpio::MODE_INPUT, false, false}; return true;
        case GpioModeOutputPushPull: out = {gpio::MODE_OUTPUT, false, true}; return true;
        case GpioModeOutputOpenDrain: out = {gpio::MODE_OUTPUT, true, true}; return true;
        case GpioModeAfPushPull: out = {gpio::MODE_ALTERNATE, false, true}; return true;
        case GpioModeAfOpenDrain: out = {gpio::MODE_ALTERNATE, true, true}; return true;
        case GpioModeAnalog: out = {gpio::MODE_ANALOG, false, false}; return true;
    }
    return false;
}

}  // namespace

extern "C" {

void HAL_GPIO_Init(const GpioPort* port, GpioInit* init) {
    if (port == nullptr || init == nullptr) return;
    ModeBits m{};
    // Both checks run before the first register write, so a bad mode or pull leaves all pins
    // unchanged.
    if (!mode_bits(init->mode, m) || init->pull > GpioPullDown) return;
    const std::uint32_t base = port->base;
    for (unsigned n = 0; n < 16; ++n) {
        if (!(init->pins & (1u << n))) continue;
        // Two bits per pin: pin 5 uses bits 10 and 11.
        const unsigned p2 = 2u * n;
        if (m.driven) {
            mmio::modify32(base + gpio::OSPEEDR, field(p2, 2), (std::uint32_t{init->speed} & 3u) << p2);
            mmio::modify32(base + gpio::OTYPER, bit(n), m.open_drain ? bit(n) : 0u);
        }
        mmio::modify32(base + gpio::PUPDR, field(p2, 2), std::uint32_t{init->pull} << p2);
        // The alternate function is chosen before the pin is handed to it.
        if (m.moder == gpio::MODE_ALTERNATE) {
            const std::uint32_t afr = n < 8 ? gpio::AFRL : gpio::AFRH;
            // Four bits per pin, eight pins per register: pin 9 lands in AFRH at shift 4.
            const unsigned p4 = 4u * (n % 8u);
            mmio::modify32(base + afr, field(p4, 4), (std::uint32_t{init->alternate} & 0xFu) << p4);
        }
        // The mode is written last, so a pin starts driving with its speed, output type and pull
        // already in place.
        mmio::modify32(base + gpio::MODER, field(p2, 2), m.moder << p2);
    }
}

void HAL_GPIO_WritePin(const GpioPort* port, std::uint16_t pins, GpioPinState state) {
    if (port == nullptr) return;
    if (state == GpioPinReset) {
        // Only the 1 bits act, so other pins keep their level and no read-modify-write can be
        // interrupted halfway.
        mmio::write32(port->base + gpio::BRR, pins);
    } else {
        mmio::write32(port->base + gpio::BSRR, pins);
    }
}

GpioPinState HAL_GPIO_ReadPin(const GpioPort* port, std::uint16_t pin) {
    if (port == nullptr) return GpioPinReset;
    // With several pins in the mask, one high pin is enough for GpioPinSet.
    return (mmio::read32(port->base + gpio::IDR) & pin) ? GpioPinSet : GpioPinReset;
}

}  // extern "C"
