// GPIO: atomic pin writes, pin set-up order and reach, pin reads.
#include <gtest/gtest.h>

#include "hal/hal.hpp"
#include "hal/regmap.hpp"
#include "hal_fake_bus.hpp"

namespace {

using namespace reg;
// Checks the GPIO calls through the registers they touch on a fake bus. Each test builds its own
// bus, which attaches itself to the HAL on construction and detaches at the end, so no register
// state passes between tests. Starting values are put straight into regs, which keeps them out of
// the log.
constexpr std::uint32_t B = gpio::b_base;

TEST(GpioWrite, SetsAndClearsThroughTheAtomicRegistersOnly) {
    fake::Bus bus;
    HAL_GPIO_WritePin(&gpioB, gpioPin(4), GpioPinSet);
    HAL_GPIO_WritePin(&gpioB, gpioPin(4) | gpioPin(3), GpioPinReset);
    // The log holds reads as well, so exactly two entries prove one write per call and no read.
    ASSERT_EQ(bus.log.size(), 2u) << "no read-modify-write of ODR, which an interrupt could break";
    EXPECT_EQ(bus.log[0].addr, B + gpio::BSRR);
    EXPECT_EQ(bus.log[0].value, 1u << 4);
    EXPECT_EQ(bus.log[1].addr, B + gpio::BRR);
    EXPECT_EQ(bus.log[1].value, (1u << 4) | (1u << 3));
}

TEST(GpioRead, GivesSetForAHighPin) {
    fake::Bus bus;
    bus.regs[gpio::f_base + gpio::IDR] = 1u << 1;
    EXPECT_EQ(HAL_GPIO_ReadPin(&gpioF, gpioPin(1)), GpioPinSet);
    EXPECT_EQ(HAL_GPIO_ReadPin(&gpioF, gpioPin(0)), GpioPinReset);
}

TEST(GpioInit, AlternatePinsGetTheirFunctionBeforeTheModeAndOnlyTheirOwnBits) {
    fake::Bus bus;
    // MODER has two bits per pin, so pins 6 and 7 own bits 12 to 15.
    bus.regs[B + gpio::MODER] = 0xFFFF'FFFF & ~(0xFu << 12);  // every other pin analog
    GpioInit i2c{};
    i2c.pins = gpioPin(6) | gpioPin(7);
    i2c.mode = GpioModeAfOpenDrain;
    i2c.pull = GpioPullUp;
    i2c.speed = GpioSpeedHigh;
    i2c.alternate = 1;
    HAL_GPIO_Init(&gpioB, &i2c);

    // AFRL has four bits per pin: function 1 lands at bit 24 for pin 6 and bit 28 for pin 7.
    EXPECT_EQ(bus.regs[B + gpio::AFRL], 0x1100'0000u);
    EXPECT_EQ(bus.regs[B + gpio::OTYPER], 0xC0u);
    EXPECT_EQ(bus.regs[B + gpio::OSPEEDR], 0xF000u);
    EXPECT_EQ(bus.regs[B + gpio::PUPDR], 0x5000u);
    EXPECT_EQ(bus.regs[B + gpio::MODER], (0xFFFF'FFFFu & ~(0xFu << 12)) | (0xAu << 12));
    // Pins are set up one after the other, so the n-th writes belong together. A pin switched to
    // alternate mode first would briefly carry its old function.
    for (unsigned n = 0; n < 2; ++n)
        EXPECT_LT(bus.index_of_write(B + gpio::AFRL, n), bus.index_of_write(B + gpio::MODER, n)) << "pin " << 6 + n;

    GpioInit pwm{};
    pwm.pins = gpioPin(10);
    pwm.mode = GpioModeAfPushPull;
    pwm.alternate = 2;
    HAL_GPIO_Init(&gpioB, &pwm);
    // Pins 8 to 15 use AFRH, so pin 10 sits at bit (10 - 8) * 4 = 8.
    EXPECT_EQ(bus.regs[B + gpio::AFRH], 0x0000'0200u);
}

TEST(GpioInit, InputsAndAnalogPinsKeepSpeedAndOutputType) {
    fake::Bus bus;
    bus.regs[gpio::c_base + gpio::OSPEEDR] = 0xFC00'0000;
    GpioInit keys{};
    keys.pins = gpioPin(13) | gpioPin(14) | gpioPin(15);
    keys.mode = GpioModeInput;
    keys.pull = GpioPullDown;
    HAL_GPIO_Init(&gpioC, &keys);
    // Pull-down is binary 10 in each two-bit field; pins 13 to 15 fill bits 26 to 31, giving
    // 0xA8000000.
    EXPECT_EQ(bus.regs[gpio::c_base + gpio::PUPDR], 0xA800'0000u);
    EXPECT_EQ(bus.regs[gpio::c_base + gpio::MODER], 0u);
    EXPECT_TRUE(bus.writes_to(gpio::c_base + gpio::OSPEEDR).empty());
    EXPECT_TRUE(bus.writes_to(gpio::c_base + gpio::OTYPER).empty());
}

}  // namespace
