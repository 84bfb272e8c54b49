// The panel link: command and data bytes over SPI1, window set-up, initialisation.
#pragma once
#include <cstdint>

#include "board/peripherals.hpp"
#include "hal/hal.hpp"

// Every byte or word is one transfer of its own; the call returns once the
// bytes have left and the SPI is idle.
constexpr std::uint32_t lcdSpiTimeoutMs = 500;

extern "C" {
// Inline, so that the drawing loops stream pixels without a call per pixel.
inline void LCD_WR_DATA8(std::uint8_t data) { HAL_SPI_Transmit(&hspi1, &data, 1, lcdSpiTimeoutMs); }
inline void LCD_WR_DATA(std::uint16_t data) {
    std::uint8_t bytes[2] = {static_cast<std::uint8_t>(data >> 8), static_cast<std::uint8_t>(data)};
    HAL_SPI_Transmit(&hspi1, bytes, 2, lcdSpiTimeoutMs);
}
void LCD_WR_REG(std::uint8_t cmd);
void LCD_Address_Set(std::uint16_t x0, std::uint16_t y0, std::uint16_t x1, std::uint16_t y1);
void LCD_Init(void);
}
