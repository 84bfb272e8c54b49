// A bit-level view of the board's wires for a waveform dump. The SPI and I2C
// models work per frame and per bus phase; they report each one once it has
// left the wire, with the times it started and ended, and the listener lays
// out the clock and data edges in between. Pins and the DAC are reported live.
#pragma once
#include <cstdint>

#include "sim/core.hpp"

namespace sim {

class WireTap {
public:
    // SCL timing of the I2C master: one bit takes `period`, SCL is low for the
    // first `low` of it, and SDA changes `data_delay` after SCL fell.
    struct I2cBit {
        Ticks period, low, data_delay;
    };

    virtual void pin(PinId p, bool level, Ticks t) = 0;
    virtual void voltage(PinId p, double volts, Ticks t) = 0;
    // One SPI frame on SCK and MOSI: `bits` bits of `wire`, most significant
    // first as they went out, evenly over [start, end).
    virtual void spi_frame(Ticks start, Ticks end, unsigned bits, std::uint16_t wire, bool cpol, bool cpha) = 0;
    // SCK's idle level (CPOL) as programmed from t on.
    virtual void spi_idle(Ticks t, bool level) = 0;
    // A START (or repeated START) condition taking one bit from `start`.
    virtual void i2c_start(Ticks start, const I2cBit& bit) = 0;
    // Eight bits of `byte` and the acknowledge bit (ack = SDA held low) from `start`.
    virtual void i2c_byte(Ticks start, const I2cBit& bit, std::uint8_t byte, bool ack) = 0;
    // A STOP condition taking one bit from `start`.
    virtual void i2c_stop(Ticks start, const I2cBit& bit) = 0;
    // The master let go of both lines at t without a STOP (PE cleared).
    virtual void i2c_release(Ticks t) = 0;

protected:
    ~WireTap() = default;
};

}  // namespace sim
