// Settings of both channels, the waveform table synthesis, the sample clock
// with DAC streaming and the PWM output.
#include "app/wave.hpp"

#include <array>
#include <cmath>
#include <cstdint>

#include "app/main.hpp"
#include "app/softfloat.hpp"
#include "app/wave_sine.hpp"
#include "board/peripherals.hpp"
#include "hal/hal.hpp"

// Zero at reset. buf is the circular DMA source: a static object, so it stays
// at one address for the whole run, half-word aligned by its element type.
WaveParam waveData;
PwmParam pwmData;
std::uint8_t switchWaveFlag;

static_assert(alignof(WaveParam) >= 2, "buf must be half-word aligned for the DMA");

namespace {

constexpr std::uint32_t timerClockHz = 48000000;

// The codes depend on the precision of every step, so each float operation is
// its own statement with explicit types (and -ffp-contract=off keeps them apart).
constexpr float ten = 10.0f;
constexpr float voltsPerUnit = 0.4125f;
constexpr double clampVolts = 3.3;
constexpr float fullScale = 3.3f;
using wave_sine::halfTurn;  // 3.14159f, not pi rounded to single
constexpr float codesPerVolt = static_cast<float>(4095.0 / 3.3);
constexpr float oneHalf = 0.5f;

// Complementary DAC code of a level voltage; the table keeps the low 16 bits.
// The per-sample operations go through softfloat: the same roundings, faster.
std::uint16_t dacCode(float v) {
    const float above = softfloat::sub(fullScale, v);
    const float scaled = softfloat::mul(above, codesPerVolt);
    const std::int32_t code = softfloat::to_int(scaled);
    return static_cast<std::uint16_t>(code);
}

// i as a float, for the sample indices (exact below 2^24).
constexpr std::array<float, 256> indexFloats = [] {
    std::array<float, 256> f{};
    for (unsigned i = 0; i < f.size(); ++i) f[i] = static_cast<float>(i);
    return f;
}();

float levelVolts(std::uint8_t level) {
    const float units = static_cast<float>(level);
    const float tenths = units / ten;
    const float volts = tenths * voltsPerUnit;
    return volts;
}

void fillSine(float hi, float lo, std::uint16_t* table, std::uint16_t n) {
    const int halfSteps = n / 2 - 1;
    const float divisor = static_cast<float>(halfSteps);
    const float step = halfTurn / divisor;
    const float sum = hi + lo;
    const float mid = sum * oneHalf;
    const float amplitude = hi - mid;
    if (const float* sines = wave_sine::table_for(n)) {
        // The usual lengths: the same sines, computed at build time.
        for (int i = 1; i <= n - 2; ++i) {
            const float swing = softfloat::mul(amplitude, sines[i]);
            const float v = softfloat::add(swing, mid);
            table[i] = dacCode(v);
        }
    } else {
        for (int i = 1; i <= n - 2; ++i) {
            const float fi = static_cast<float>(i);
            const float x = fi * step;
            const double xWide = static_cast<double>(x);
            const double sWide = std::sin(xWide);
            const float s = static_cast<float>(sWide);
            const float swing = amplitude * s;
            const float v = swing + mid;
            table[i] = dacCode(v);
        }
    }
    const std::uint16_t c = dacCode(mid);
    table[0] = c;
    table[n - 1] = c;
}

void fillSawtooth(float hi, float lo, std::uint16_t* table, std::uint16_t n) {
    const float span = hi - lo;
    const double spanWide = static_cast<double>(span);
    const double count = static_cast<double>(n);
    const double stepWide = spanWide / count;
    const float step = static_cast<float>(stepWide);
    for (int i = 0; i < n; ++i) {
        const float fi = indexFloats[static_cast<unsigned>(i)];
        const float rise = softfloat::mul(fi, step);
        const float v = softfloat::add(rise, lo);
        table[i] = dacCode(v);
    }
}

void fillTriangle(float hi, float lo, std::uint16_t* table, std::uint16_t n) {
    const int h = n / 2;
    const float span = hi - lo;
    const float halfCount = static_cast<float>(h);
    const float step = span / halfCount;
    for (int i = 0; i < h; ++i) {
        const float fi = indexFloats[static_cast<unsigned>(i)];
        const float rise = softfloat::mul(fi, step);
        const float v = softfloat::add(rise, lo);
        table[i] = dacCode(v);
    }
    // Falling half, from the end backwards.
    for (int j = 0; j < n - h; ++j) {
        const float fj = indexFloats[static_cast<unsigned>(j)];
        const float rise = softfloat::mul(fj, step);
        const float v = softfloat::add(rise, lo);
        table[n - 1 - j] = dacCode(v);
    }
}

void fillRectangle(float hi, float lo, std::uint16_t* table, std::uint16_t n) {
    const int h = n / 2;
    const std::uint16_t high = dacCode(hi);
    const std::uint16_t low = dacCode(lo);
    for (int i = 0; i < h; ++i) table[i] = high;
    for (int i = h; i < n; ++i) table[i] = low;
}

void startStream() {
    HAL_DAC_Start_DMA(&hdac, DacChannel1, reinterpret_cast<std::uint32_t*>(waveData.buf), waveData.codeNum,
                      DacAlign12bR);
}

void rebuildAndClock() {
    Set_Waveform12bit(waveData.maxVal, waveData.minVal, waveData.buf, waveData.codeNum, switchWaveFlag);
    const std::uint32_t f = wave_requested_hz(waveData.freq, waveData.freqScale);
    Set_Period(HzCalc(timerClockHz, waveData.codeNum, f));
}

}  // namespace

std::uint32_t wave_requested_hz(std::uint16_t mantissa, std::uint8_t exponent) {
    const double m = static_cast<double>(mantissa);
    const double e = static_cast<double>(exponent);
    const double scale = std::pow(10.0, e);
    const double hz = m * scale;
    // The chip's double-to-unsigned conversion saturates; out of range is UB in C++.
    if (!(hz < 4294967296.0)) return 0xFFFFFFFFu;
    return static_cast<std::uint32_t>(hz);
}

extern "C" {

void Wave_Init_Num(void) {
    pwmData.freq = 5;
    pwmData.freqScale = 2;
    pwmData.duty = 50;
    waveData.codeNum = 256;
    waveData.precision = 0;
    waveData.freq = 5;
    waveData.freqScale = 2;
    waveData.maxVal = 80;
    waveData.minVal = 0;
}

void Wave_codeNum_Updata(void) {
    switch (waveData.precision) {
    case 0: waveData.codeNum = 256; break;
    case 1: waveData.codeNum = 128; break;
    case 2: waveData.codeNum = 60; break;
    default: break;
    }
}

void Set_Waveform12bit(std::uint8_t upper, std::uint8_t lower, std::uint16_t* table, std::uint16_t n,
                       std::uint8_t kind) {
    // No TIM3 trigger may reach the DAC while the table changes.
    HAL_TIM_Base_Stop(&htim3);

    float hi = levelVolts(upper);
    float lo = levelVolts(lower);
    const double hiWide = static_cast<double>(hi);
    if (hiWide > clampVolts) hi = fullScale;
    if (hi <= lo) {
        lo = 0.0f;
        hi = fullScale;
    }

    switch (kind) {
    case 0: fillSine(hi, lo, table, n); break;
    case 1: fillSawtooth(hi, lo, table, n); break;
    case 2: fillTriangle(hi, lo, table, n); break;
    case 3: fillRectangle(hi, lo, table, n); break;
    default: break;  // unknown kind: the table keeps its contents
    }

    HAL_TIM_Base_Start(&htim3);
}

std::uint32_t HzCalc(std::uint32_t clock, std::uint32_t samples, std::uint32_t freq) {
    // A zero divisor gives the quotient 0 (the slowest period), as on the chip.
    std::uint32_t q = samples == 0 ? 0 : clock / samples;
    q = freq == 0 ? 0 : q / freq;
    std::uint32_t p = q - 1;
    if (p < 4) p = 4;
    if (p > 65535) p = 65535;
    return p;
}

void Set_Period(std::uint32_t period) {
    HAL_TIM_Base_Stop(&htim3);
    htim3.init.period = period;
    HAL_TIM_Base_Init(&htim3);
    HAL_TIM_Base_Start(&htim3);
}

void Wave_Init(void) {
    // The DMA has never run here, so the table needs no stop first.
    pwm_Updata();
    rebuildAndClock();
    startStream();
}

void Wave_Updata(void) {
    HAL_DAC_Stop_DMA(&hdac, DacChannel1);
    rebuildAndClock();
    startStream();
}

void pwm_Updata(void) {
    const std::uint32_t f = wave_requested_hz(pwmData.freq, pwmData.freqScale);
    // The PWM frequency argument is 16 bits wide: larger products arrive modulo 65536.
    MX_TIM2_Pwm_Change(static_cast<std::uint16_t>(f), pwmData.duty);
}

void MX_TIM2_Pwm_Change(std::uint16_t freq, std::uint8_t duty) {
    if (duty > 100) return;

    HAL_TIM_PWM_Stop(&htim2, TimChannel3);

    // 100 ticks per period, so the compare value is the duty in percent. F * 100
    // fits int32 for every 16-bit F; F = 0 gives q = 0 as the chip's division does.
    const std::int32_t ticksPerSecond = static_cast<std::int32_t>(freq) * 100;
    const std::int32_t q = ticksPerSecond == 0 ? 0 : static_cast<std::int32_t>(timerClockHz) / ticksPerSecond;
    // The prescaler field takes the low 16 bits of q - 1.
    TIM2_Pwm_Setup(static_cast<std::uint16_t>(q - 1), 99, duty);
    HAL_TIM_PWM_Start(&htim2, TimChannel3);
}

}  // extern "C"
