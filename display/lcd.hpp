// Drawing primitives and text, straight into the panel's memory.
#pragma once
#include <cstdint>

// Draws by opening a window on the panel and streaming 16-bit colours into it, with no frame
// buffer. Strings and numbers go through LCD_ShowChar, and LCD_ShowChinese picks the function for
// its size. Colours hold red, green and blue in 5, 6 and 5 bits.
constexpr std::uint16_t WHITE = 0xFFFF;
constexpr std::uint16_t BLACK = 0x0000;
constexpr std::uint16_t BLUE = 0x001F;
constexpr std::uint16_t LIGHTBLUE = 0x7D7C;

extern "C" {
// x1 and y1 are exclusive: (10, 20, 13, 22) fills 3 x 2 pixels.
void LCD_Fill(std::uint16_t x0, std::uint16_t y0, std::uint16_t x1, std::uint16_t y1, std::uint16_t color);
void LCD_DrawPoint(std::uint16_t x, std::uint16_t y, std::uint16_t color);
void LCD_DrawLine(std::uint16_t x0, std::uint16_t y0, std::uint16_t x1, std::uint16_t y1, std::uint16_t color);
// size is the cell height (12, 16, 24 or 32) and the width is half of it; other sizes draw
// nothing. A nonzero mode ignores bg.
void LCD_ShowChar(std::uint16_t x, std::uint16_t y, std::uint8_t ch, std::uint16_t fg, std::uint16_t bg,
                  std::uint8_t size, std::uint8_t mode);
void LCD_ShowString(std::uint16_t x, std::uint16_t y, const std::uint8_t* text, std::uint16_t fg, std::uint16_t bg,
                    std::uint8_t size, std::uint8_t mode);
// Leading zeros become spaces and higher digits that do not fit are dropped: 1234 in 2 digits
// shows 34.
void LCD_ShowIntNum(std::uint16_t x, std::uint16_t y, std::uint16_t value, std::uint8_t digits, std::uint16_t fg,
                    std::uint16_t bg, std::uint8_t size);
// A code missing from the table still moves x on by size.
void LCD_ShowChinese(std::uint16_t x, std::uint16_t y, const std::uint8_t* text, std::uint16_t fg, std::uint16_t bg,
                     std::uint8_t size, std::uint8_t mode);
void LCD_ShowChinese12x12(std::uint16_t x, std::uint16_t y, const std::uint8_t* text, std::uint16_t fg,
                          std::uint16_t bg, std::uint8_t size, std::uint8_t mode);
void LCD_ShowChinese16x16(std::uint16_t x, std::uint16_t y, const std::uint8_t* text, std::uint16_t fg,
                          std::uint16_t bg, std::uint8_t size, std::uint8_t mode);
void LCD_ShowChinese24x24(std::uint16_t x, std::uint16_t y, const std::uint8_t* text, std::uint16_t fg,
                          std::uint16_t bg, std::uint8_t size, std::uint8_t mode);
void LCD_ShowChinese32x32(std::uint16_t x, std::uint16_t y, const std::uint8_t* text, std::uint16_t fg,
                          std::uint16_t bg, std::uint8_t size, std::uint8_t mode);
}
