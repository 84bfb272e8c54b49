// Signal settings of both channels, the waveform table and the two outputs.
#pragma once
#include <cstdint>

extern "C" {

struct WaveParam {
    std::uint16_t codeNum;    // samples per period: 256, 128 or 60
    std::uint8_t precision;   // 0, 1, 2
    std::uint16_t buf[256];   // DAC codes, 12-bit right aligned
    std::uint16_t freq;       // frequency mantissa
    std::uint8_t freqScale;   // decimal exponent, 0..4
    std::uint8_t maxVal;      // upper level 0..80
    std::uint8_t minVal;      // lower level 0..80
};

struct PwmParam {
    std::uint16_t freq;       // frequency mantissa
    std::uint8_t freqScale;   // decimal exponent, 0..6
    std::uint8_t duty;        // percent 0..100
};

extern WaveParam waveData;
extern PwmParam pwmData;
extern std::uint8_t switchWaveFlag;  // 0 sine, 1 sawtooth, 2 triangle, 3 rectangle

void Wave_Init_Num(void);
void Wave_codeNum_Updata(void);
void Set_Waveform12bit(std::uint8_t upper, std::uint8_t lower, std::uint16_t* table, std::uint16_t n,
                       std::uint8_t kind);
std::uint32_t HzCalc(std::uint32_t clock, std::uint32_t samples, std::uint32_t freq);
void Set_Period(std::uint32_t period);
void Wave_Init(void);
void Wave_Updata(void);
void pwm_Updata(void);
void MX_TIM2_Pwm_Change(std::uint16_t freq, std::uint8_t duty);

}  // extern "C"

// mantissa x 10^exponent in double precision, truncated to 32 bits (saturating).
std::uint32_t wave_requested_hz(std::uint16_t mantissa, std::uint8_t exponent);
