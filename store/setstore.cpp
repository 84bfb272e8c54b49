// The settings store on the I2C EEPROM (bus address 0x50, one-byte memory
// addresses, multi-byte values high byte first).
#include "store/setstore.hpp"

#include <cstdint>

#include "app/main.hpp"
#include "app/wave.hpp"
#include "board/peripherals.hpp"
#include "hal/hal.hpp"

WaveParam waveDataBack;
PwmParam pwmDataBack;
std::uint8_t switchWaveFlagBack;

namespace {

constexpr std::uint16_t deviceWrite = 0xA0;
constexpr std::uint16_t deviceRead = 0xA1;
constexpr std::uint32_t timeoutMs = 1000;
constexpr std::uint32_t writeCycleMs = 6;  // the device ignores the bus while it programs

// Byte map.
constexpr std::uint8_t addrMarker = 0;
constexpr std::uint8_t addrKind = 6;
constexpr std::uint8_t addrWaveFreq = 7;
constexpr std::uint8_t addrWaveScale = 9;
constexpr std::uint8_t addrPrecision = 10;
constexpr std::uint8_t addrMaxVal = 11;
constexpr std::uint8_t addrMinVal = 12;
constexpr std::uint8_t addrPwmFreq = 16;
constexpr std::uint8_t addrPwmScale = 18;
constexpr std::uint8_t addrDuty = 19;
constexpr std::uint16_t waveBlockSize = 7;
constexpr std::uint16_t pwmBlockSize = 4;
constexpr std::uint8_t markerInitialised = 3;

// Field limits and the power-up defaults, for bytes that are out of range
// (e.g. power lost while a blank device was being initialised).
constexpr std::uint8_t maxKind = 3, defaultKind = 0;
constexpr std::uint8_t maxWaveScale = 4, defaultWaveScale = 2;
constexpr std::uint8_t maxPrecision = 2, defaultPrecision = 0;
constexpr std::uint8_t maxLevel = 80, defaultMaxVal = 80, defaultMinVal = 0;
constexpr std::uint8_t maxPwmScale = 6, defaultPwmScale = 2;
constexpr std::uint8_t maxDuty = 100, defaultDuty = 50;

std::uint8_t inRangeOr(std::uint8_t value, std::uint8_t limit, std::uint8_t fallback) {
    return value <= limit ? value : fallback;
}

HalStatus readBytes(std::uint8_t address, std::uint8_t* data, std::uint16_t size) {
    return HAL_I2C_Mem_Read(&hi2c1, deviceRead, address, I2cMemAdd8Bit, data, size, timeoutMs);
}

// One byte, then the device's write cycle waited out whatever the outcome.
HalStatus writeByte(std::uint8_t address, std::uint8_t value) {
    const HalStatus s = HAL_I2C_Mem_Write(&hi2c1, deviceWrite, address, I2cMemAdd8Bit, &value, 1, timeoutMs);
    HAL_Delay(writeCycleMs);
    return s;
}

// The defaults onto a blank device, the fields first and the marker last,
// stopping at the first write the device does not acknowledge. Returns that
// write's status, or HalOk once the marker is written.
HalStatus initialise() {
    const struct {
        std::uint8_t address;
        std::uint8_t value;
    } fields[] = {
        {addrKind, switchWaveFlag},
        {addrWaveFreq, static_cast<std::uint8_t>(waveData.freq >> 8)},
        {addrWaveFreq + 1, static_cast<std::uint8_t>(waveData.freq & 0xFF)},
        {addrWaveScale, waveData.freqScale},
        {addrPrecision, waveData.precision},
        {addrMaxVal, waveData.maxVal},
        {addrMinVal, waveData.minVal},
        {addrPwmFreq, static_cast<std::uint8_t>(pwmData.freq >> 8)},
        {addrPwmFreq + 1, static_cast<std::uint8_t>(pwmData.freq & 0xFF)},
        {addrPwmScale, pwmData.freqScale},
        {addrDuty, pwmData.duty},
        {addrMarker, markerInitialised},
    };
    for (const auto& f : fields)
        if (const HalStatus s = writeByte(f.address, f.value); s != HalOk) return s;
    return HalOk;
}

// Copies a changed field into its shadow first, then writes it: a failed
// write is not repeated by a later call.
void saveIfChanged(std::uint8_t live, std::uint8_t& shadow, std::uint8_t address) {
    if (live == shadow) return;
    shadow = live;
    at20c_oneFlagWrite(address, live);
}

void saveIfChanged(std::uint16_t live, std::uint16_t& shadow, std::uint8_t address) {
    if (live == shadow) return;
    shadow = live;
    at20c_FrequencyWrite(address, live);
}

}  // namespace

extern "C" {

void at20c_oneFlagWrite(std::uint8_t address, std::uint8_t value) {
    if (atcworkflag != 0) return;
    (void)writeByte(address, value);
}

void at20c_FrequencyWrite(std::uint8_t address, std::uint16_t value) {
    if (atcworkflag != 0) return;
    at20c_oneFlagWrite(address, static_cast<std::uint8_t>(value >> 8));
    at20c_oneFlagWrite(static_cast<std::uint8_t>(address + 1), static_cast<std::uint8_t>(value & 0xFF));
}

void at20c_waveRead(void) {
    if (atcworkflag != 0) return;
    std::uint8_t b[waveBlockSize] = {};
    // A failed read leaves the settings as they are rather than loading junk.
    if (readBytes(addrKind, b, waveBlockSize) != HalOk) return;
    switchWaveFlag = inRangeOr(b[0], maxKind, defaultKind);
    waveData.freq = static_cast<std::uint16_t>(b[1] * 256 + b[2]);
    waveData.freqScale = inRangeOr(b[3], maxWaveScale, defaultWaveScale);
    waveData.precision = inRangeOr(b[4], maxPrecision, defaultPrecision);
    waveData.maxVal = inRangeOr(b[5], maxLevel, defaultMaxVal);
    waveData.minVal = inRangeOr(b[6], maxLevel, defaultMinVal);
    // Not the menu's rule: a stored precision 2 runs with 256 samples.
    waveData.codeNum = waveData.precision == 1 ? 128 : 256;
}

void at20c_pwmRead(void) {
    if (atcworkflag != 0) return;
    std::uint8_t b[pwmBlockSize] = {};
    if (readBytes(addrPwmFreq, b, pwmBlockSize) != HalOk) return;
    pwmData.freq = static_cast<std::uint16_t>(b[0] * 256 + b[1]);
    pwmData.freqScale = inRangeOr(b[2], maxPwmScale, defaultPwmScale);
    pwmData.duty = inRangeOr(b[3], maxDuty, defaultDuty);
}

void at20c_Init(void) {
    Wave_Init_Num();

    pwmDataBack.freq = pwmData.freq;
    pwmDataBack.freqScale = pwmData.freqScale;
    pwmDataBack.duty = pwmData.duty;
    waveDataBack.freq = waveData.freq;
    waveDataBack.freqScale = waveData.freqScale;
    waveDataBack.precision = waveData.precision;
    waveDataBack.maxVal = waveData.maxVal;
    waveDataBack.minVal = waveData.minVal;
    switchWaveFlagBack = switchWaveFlag;

    std::uint8_t marker = 0;
    if (readBytes(addrMarker, &marker, 1) != HalOk) {
        // One retry; its status decides whether the store stays on for this run.
        atcworkflag = readBytes(addrMarker, &marker, 1);
        return;
    }
    atcworkflag = 0;

    if (marker == markerInitialised) {
        at20c_waveRead();
        at20c_pwmRead();
        return;
    }

    // Blank device. A power loss part-way leaves no marker over unwritten
    // fields; a write the device refused leaves the marker off too and turns
    // the store off for this run, so the next start initialises again.
    atcworkflag = initialise();
}

void at20c_updta(void) {
    if (atcworkflag != 0) return;
    saveIfChanged(waveData.freq, waveDataBack.freq, addrWaveFreq);
    saveIfChanged(waveData.freqScale, waveDataBack.freqScale, addrWaveScale);
    saveIfChanged(waveData.precision, waveDataBack.precision, addrPrecision);
    saveIfChanged(waveData.maxVal, waveDataBack.maxVal, addrMaxVal);
    saveIfChanged(waveData.minVal, waveDataBack.minVal, addrMinVal);
    saveIfChanged(switchWaveFlag, switchWaveFlagBack, addrKind);
    saveIfChanged(pwmData.freq, pwmDataBack.freq, addrPwmFreq);
    saveIfChanged(pwmData.freqScale, pwmDataBack.freqScale, addrPwmScale);
    saveIfChanged(pwmData.duty, pwmDataBack.duty, addrDuty);
}

}  // extern "C"
