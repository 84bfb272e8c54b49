// System start-up hook and the clock tree.
#include "app/main.hpp"
#include "board/peripherals.hpp"

extern "C" {

// Runs before the static data is set up: the clock tree stays at its reset
// state (HSI 8 MHz) until main calls SystemClock_Config.
void SystemInit(void) {}

// HSI48 as system clock, AHB and APB undivided (48 MHz everywhere), one flash
// wait state; I2C1 keeps the 8 MHz HSI as its kernel clock.
void SystemClock_Config(void) {
    RccOscInit osc{};
    osc.oscillatorType = RccOscHsi | RccOscHsi48;
    osc.hsiState = RccOn;
    osc.hsiCalibration = 16;
    osc.hsi48State = RccOn;
    osc.pll.state = RccOff;
    if (HAL_RCC_OscConfig(&osc) != HalOk) Error_Handler();

    RccClkInit clk{};
    clk.clockType = RccClockHclk | RccClockSysclk | RccClockPclk1;
    clk.sysclkSource = RccSysclkHsi48;
    clk.ahbDivider = RccAhbDiv1;
    clk.apb1Divider = RccApbDiv1;
    if (HAL_RCC_ClockConfig(&clk, FlashLatency1) != HalOk) Error_Handler();

    RccPeriphClkInit periph{};
    periph.periphClockSelection = RccPeriphI2c1;
    periph.i2c1Source = RccI2c1Hsi;
    if (HAL_RCCEx_PeriphCLKConfig(&periph) != HalOk) Error_Handler();
}

}  // extern "C"
