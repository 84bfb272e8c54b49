// What the outputs must be for given settings, and what a start loads from a
// given EEPROM image: worked out here from the rules, not from the firmware.
#pragma once
#include <array>
#include <cmath>
#include <cstdint>
#include <vector>

#include "sim/runner/runner.hpp"

namespace robust {

using Image = std::array<std::uint8_t, 256>;

constexpr std::uint8_t marker = 3;
constexpr double wave_limit_hz = 12000;  // the highest limit of any precision
constexpr double pwm_limit_hz = 60000;

// mantissa x 10^exponent in double precision, truncated, saturating at 2^32 - 1.
inline std::uint32_t requested_hz(std::uint16_t mantissa, std::uint8_t exponent) {
    const double hz = double(mantissa) * std::pow(10.0, double(exponent));
    return hz < 4294967296.0 ? std::uint32_t(hz) : 0xFFFFFFFFu;
}

inline std::uint16_t codes_for(std::uint8_t precision) {
    return precision == 0 ? 256 : precision == 1 ? 128 : 60;
}

// The settings a start leaves: the defaults without a marker (which are then
// written), else the stored fields, each out-of-range byte replaced by its default.
inline runner::FirmwareState loaded(const Image& e) {
    runner::FirmwareState s;
    s.kind = 0;
    s.wave = {5, 2, 0, 256, 80, 0};
    s.pwm = {5, 2, 50};
    if (e[0] != marker) return s;
    const auto in = [](std::uint8_t v, std::uint8_t max, std::uint8_t fallback) { return v <= max ? v : fallback; };
    s.kind = in(e[6], 3, 0);
    s.wave.freq = std::uint16_t(e[7] << 8 | e[8]);
    s.wave.freqScale = in(e[9], 4, 2);
    s.wave.precision = in(e[10], 2, 0);
    s.wave.codeNum = e[10] == 1 ? 128 : 256;
    s.wave.maxVal = in(e[11], 80, 80);
    s.wave.minVal = in(e[12], 80, 0);
    s.pwm.freq = std::uint16_t(e[16] << 8 | e[17]);
    s.pwm.freqScale = in(e[18], 6, 2);
    s.pwm.duty = in(e[19], 100, 50);
    return s;
}

// The EEPROM after a start: unchanged when marked, else the defaults written.
inline Image after_start(Image e) {
    if (e[0] == marker) return e;
    const std::pair<unsigned, std::uint8_t> defaults[] = {{0, 3},  {6, 0},  {7, 0},  {8, 5},  {9, 2},  {10, 0},
                                                          {11, 80}, {12, 0}, {16, 0}, {17, 5}, {18, 2}, {19, 50}};
    for (const auto& [address, value] : defaults) e[address] = value;
    return e;
}

// TIM3 period for the sample clock.
inline std::uint32_t tim3_period(std::uint16_t samples, std::uint32_t hz) {
    std::uint32_t q = 48'000'000u / samples;
    q = hz == 0 ? 0 : q / hz;
    std::uint32_t p = q - 1;
    if (p < 4) p = 4;
    if (p > 65535) p = 65535;
    return p;
}

// TIM2 prescaler for the PWM (period 100 ticks); the frequency argument is 16 bits.
inline std::uint32_t tim2_prescaler(std::uint32_t hz) {
    const std::int32_t ticks = std::int32_t(std::uint16_t(hz)) * 100;
    const std::int32_t q = ticks == 0 ? 0 : 48'000'000 / ticks;
    return std::uint16_t(q - 1);
}

// One period of the waveform as 12-bit DAC codes, in single precision.
inline std::vector<std::uint16_t> dac_table(std::uint8_t upper, std::uint8_t lower, std::uint16_t n,
                                            std::uint8_t kind) {
    const float full = 3.3f, per_volt = 1240.9090576171875f;
    const auto code = [&](float v) { return std::uint16_t(int((full - v) * per_volt)); };
    float hi = (float(upper) / 10.0f) * 0.4125f;
    float lo = (float(lower) / 10.0f) * 0.4125f;
    if (double(hi) > 3.3) hi = full;
    if (hi <= lo) lo = 0.0f, hi = full;
    std::vector<std::uint16_t> t(n);
    const unsigned h = n / 2;
    switch (kind) {
        case 0: {
            const float step = 3.14159f / float(h - 1);
            const float mid = (hi + lo) * 0.5f;
            for (unsigned i = 1; i + 1 < n; ++i) {
                const float x = float(i) * step;
                const float s = float(std::sin(double(x)));
                t[i] = code((hi - mid) * s + mid);
            }
            t[0] = t[n - 1] = code(mid);
            break;
        }
        case 1: {
            const float step = float(double(hi - lo) / double(n));
            for (unsigned i = 0; i < n; ++i) t[i] = code(float(i) * step + lo);
            break;
        }
        case 2: {
            const float step = (hi - lo) / float(h);
            for (unsigned i = 0; i < h; ++i) t[i] = code(float(i) * step + lo);
            for (unsigned j = 0; j < n - h; ++j) t[n - 1 - j] = code(float(j) * step + lo);
            break;
        }
        default:
            for (unsigned i = 0; i < n; ++i) t[i] = code(i < h ? hi : lo);
            break;
    }
    return t;
}

}  // namespace robust
