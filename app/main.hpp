// Shared by the firmware modules: the error hook and the store's run state.
#pragma once
#include <cstdint>

extern "C" {
void Error_Handler(void);
// 0 while the EEPROM answers; the failed status once the store is off.
extern std::uint8_t atcworkflag;
int main(void);
}
