// The EEPROM settings store.
#pragma once
#include <cstdint>

#include "app/wave.hpp"

extern "C" {

extern WaveParam waveDataBack;
extern PwmParam pwmDataBack;
extern std::uint8_t switchWaveFlagBack;

// Call this before the others: it sets atcworkflag, and while that is nonzero they all return
// without touching the bus.
void at20c_Init(void);
void at20c_waveRead(void);
void at20c_pwmRead(void);
void at20c_oneFlagWrite(std::uint8_t address, std::uint8_t value);
void at20c_FrequencyWrite(std::uint8_t address, std::uint16_t value);
void at20c_updta(void);

}  // extern "C"
