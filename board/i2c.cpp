// I2C1 on PB6 (SCL) / PB7 (SDA): the EEPROM bus, about 100 kHz from the 8 MHz HSI.
#include "app/main.hpp"
#include "board/peripherals.hpp"

extern "C" {

I2cHandle hi2c1;

void MX_I2C1_Init(void) {
    hi2c1.instance = reg::i2c::i2c1_base;
    hi2c1.init.timing = 0x2000090E;  // PRESC 2, SCLDEL 0, SDADEL 0, SCLH 9, SCLL 14
    hi2c1.init.ownAddress1 = 0;
    hi2c1.init.addressingMode = I2cAddressing7Bit;
    hi2c1.init.dualAddressMode = I2cDisable;
    hi2c1.init.ownAddress2 = 0;
    hi2c1.init.ownAddress2Masks = 0;
    hi2c1.init.generalCallMode = I2cDisable;
    hi2c1.init.noStretchMode = I2cDisable;
    if (HAL_I2C_Init(&hi2c1) != HalOk) Error_Handler();
    if (HAL_I2CEx_ConfigAnalogFilter(&hi2c1, I2cAnalogFilterEnable) != HalOk) Error_Handler();
    if (HAL_I2CEx_ConfigDigitalFilter(&hi2c1, 0) != HalOk) Error_Handler();
}

void HAL_I2C_MspInit(I2cHandle* h) {
    if (h == nullptr || h->instance != reg::i2c::i2c1_base) return;
    HAL_RCC_ClockEnable(RccGateGpioB);

    GpioInit pins{};
    pins.pins = gpioPin(6) | gpioPin(7);
    pins.mode = GpioModeAfOpenDrain;
    pins.pull = GpioPullUp;
    pins.speed = GpioSpeedHigh;
    pins.alternate = 1;
    HAL_GPIO_Init(&gpioB, &pins);

    // The clock only once the pins are on the bus.
    HAL_RCC_ClockEnable(RccGateI2c1);
}

}  // extern "C"
