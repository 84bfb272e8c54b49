// The panel link: bytes over SPI1 (write only), D/C on PA15, reset on PB4.
#include "display/lcd_init.hpp"

#include "app/main.hpp"
#include "board/peripherals.hpp"
#include "hal/hal.hpp"

namespace {

void dcLow() { HAL_GPIO_WritePin(&gpioA, gpioPin(15), GpioPinReset); }
void dcHigh() { HAL_GPIO_WritePin(&gpioA, gpioPin(15), GpioPinSet); }

// One command with its parameter bytes, as sent at start-up.
struct InitCommand {
    std::uint8_t cmd;
    std::uint8_t count;
    std::uint8_t params[14];
};

const InitCommand initTable[] = {
    {0x36, 1, {0x00}},                                   // memory access: no mirroring, RGB
    {0x3A, 1, {0x05}},                                   // 16 bits per pixel
    {0xB2, 5, {0x0C, 0x0C, 0x00, 0x33, 0x33}},           // porch
    {0xB7, 1, {0x35}},                                   // gate
    {0xBB, 1, {0x32}},                                   // VCOM
    {0xC2, 1, {0x01}},                                   // VDV/VRH from commands
    {0xC3, 1, {0x15}},                                   // VRH
    {0xC4, 1, {0x20}},                                   // VDV
    {0xC6, 1, {0x0F}},                                   // frame rate, normal mode
    {0xD0, 2, {0xA4, 0xA1}},                             // power control 1
    {0xE0, 14, {0xD0, 0x08, 0x0E, 0x09, 0x09, 0x05, 0x31, 0x33, 0x48, 0x17, 0x14, 0x15, 0x31, 0x34}},
    {0xE1, 14, {0xD0, 0x08, 0x0E, 0x09, 0x09, 0x15, 0x31, 0x33, 0x48, 0x17, 0x14, 0x15, 0x31, 0x34}},
    {0x21, 0, {}},                                       // inversion on
    {0x29, 0, {}},                                       // display on
};

}  // namespace

void LCD_WR_REG(std::uint8_t cmd) {
    dcLow();
    LCD_WR_DATA8(cmd);  // returns once the byte has left and the SPI is idle
    dcHigh();
}

void LCD_Address_Set(std::uint16_t x0, std::uint16_t y0, std::uint16_t x1, std::uint16_t y1) {
    LCD_WR_REG(0x2A);
    LCD_WR_DATA(x0);
    LCD_WR_DATA(x1);
    LCD_WR_REG(0x2B);
    LCD_WR_DATA(y0);
    LCD_WR_DATA(y1);
    LCD_WR_REG(0x2C);
}

void LCD_Init(void) {
    HAL_GPIO_WritePin(&gpioB, gpioPin(4), GpioPinReset);
    delay_us(20);
    HAL_GPIO_WritePin(&gpioB, gpioPin(4), GpioPinSet);
    HAL_Delay(120);  // the panel needs 120 ms after reset before Sleep Out

    LCD_WR_REG(0x11);  // sleep out
    HAL_Delay(5);

    for (const InitCommand& c : initTable) {
        LCD_WR_REG(c.cmd);
        for (std::uint8_t i = 0; i < c.count; ++i) LCD_WR_DATA8(c.params[i]);
    }
}
