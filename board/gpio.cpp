// Plain pins: the five keys and the panel's data/command and reset lines.
#include "board/peripherals.hpp"

extern "C" void MX_GPIO_Init(void) {
    HAL_RCC_ClockEnable(RccGateGpioC);
    HAL_RCC_ClockEnable(RccGateGpioF);
    HAL_RCC_ClockEnable(RccGateGpioA);
    HAL_RCC_ClockEnable(RccGateGpioB);

    // Low before they become outputs: the panel stays in reset until LCD_Init.
    HAL_GPIO_WritePin(&gpioA, gpioPin(15), GpioPinReset);
    HAL_GPIO_WritePin(&gpioB, gpioPin(4), GpioPinReset);

    // Keys read high while pressed.
    GpioInit keys{};
    keys.pins = gpioPin(13) | gpioPin(14) | gpioPin(15);
    keys.mode = GpioModeInput;
    keys.pull = GpioPullDown;
    HAL_GPIO_Init(&gpioC, &keys);

    keys.pins = gpioPin(0) | gpioPin(1);
    HAL_GPIO_Init(&gpioF, &keys);

    GpioInit out{};
    out.mode = GpioModeOutputPushPull;
    out.pull = GpioNoPull;
    out.speed = GpioSpeedLow;
    out.pins = gpioPin(15);
    HAL_GPIO_Init(&gpioA, &out);

    out.pins = gpioPin(4);
    HAL_GPIO_Init(&gpioB, &out);
}
