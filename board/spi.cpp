// SPI1 on PB3 (SCK) / PB5 (MOSI): the panel link, transmit only, 12 MHz, mode 0.
#include "app/main.hpp"
#include "board/peripherals.hpp"

extern "C" {

// Sets up the handle that LCD_WR_DATA8 and LCD_WR_DATA send panel bytes through. HAL_SPI_Init
// calls back into HAL_SPI_MspInit for the clocks and pins, which compares the instance, so
// MX_SPI1_Init has to fill that in first.
SpiHandle hspi1;

void MX_SPI1_Init(void) {
    hspi1.instance = reg::spi::spi1_base;
    hspi1.init.mode = SpiModeMaster;
    hspi1.init.direction = SpiDirection1Line;
    hspi1.init.dataSize = 8;
    hspi1.init.clkPolarity = SpiPolarityLow;
    hspi1.init.clkPhase = SpiPhase1Edge;
    hspi1.init.nss = SpiNssSoft;
    hspi1.init.baudRatePrescaler = 1;  // PCLK / 4
    hspi1.init.firstBit = SpiFirstBitMsb;
    hspi1.init.tiMode = 0;
    hspi1.init.crcCalculation = 0;
    // Has no effect while crcCalculation is 0.
    hspi1.init.crcPolynomial = 7;
    hspi1.init.crcLength = SpiCrcLengthDataSize;
    hspi1.init.nssPulseMode = 1;
    if (HAL_SPI_Init(&hspi1) != HalOk) Error_Handler();
}

void HAL_SPI_MspInit(SpiHandle* h) {
    if (h == nullptr || h->instance != reg::spi::spi1_base) return;
    // Writes to a peripheral or port are lost while its clock is off, so both gates open before
    // the pins are configured.
    HAL_RCC_ClockEnable(RccGateSpi1);
    HAL_RCC_ClockEnable(RccGateGpioB);

    GpioInit pins{};
    pins.pins = gpioPin(3) | gpioPin(5);
    pins.mode = GpioModeAfPushPull;
    pins.pull = GpioNoPull;
    pins.speed = GpioSpeedHigh;
    pins.alternate = 0;
    HAL_GPIO_Init(&gpioB, &pins);
}

}  // extern "C"
