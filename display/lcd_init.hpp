// The panel link: command and data bytes over SPI1, window set-up, initialisation.
#pragma once
#include <cstdint>

extern "C" {
void LCD_WR_DATA8(std::uint8_t data);
void LCD_WR_DATA(std::uint16_t data);
void LCD_WR_REG(std::uint8_t cmd);
void LCD_Address_Set(std::uint16_t x0, std::uint16_t y0, std::uint16_t x1, std::uint16_t y1);
void LCD_Init(void);
}
