// Shared by the firmware modules: the error hook and the store's run state.
#pragma once
#include <cstdint>

extern "C" {
void Error_Handler(void);
// 0 while the EEPROM answers; the failed status once the store is off.
extern std::uint8_t atcworkflag;
int main(void);
// Busy-waits us microseconds (0..1000) on the SysTick counter.
void delay_us(std::uint32_t us);
}
