// A 24C02-class serial EEPROM: 256 bytes at bus address 0x50, one-byte memory
// addresses, 8-byte pages, and a 5 ms write cycle after each write.
#pragma once
#include <array>
#include <cstdint>
#include <functional>
#include <vector>

#include "sim/core.hpp"
#include "sim/peripherals/i2c.hpp"

namespace sim {

class Eeprom : public I2cTarget {
public:
    static constexpr std::uint8_t bus_address = 0x50;
    static constexpr unsigned page_size = 8;             // as the 24C02
    static constexpr Ticks write_cycle = 5 * ticks_per_ms;

    Eeprom(Context& ctx, const std::array<std::uint8_t, 256>& initial);

    // What the cells hold; a write is committed at its STOP (the 5 ms cycle
    // only makes the part deaf meanwhile).
    std::array<std::uint8_t, 256> contents() const { return mem_; }
    std::uint8_t pointer() const { return pointer_; }
    bool busy() const;                   // inside a write cycle
    unsigned write_cycles() const { return write_cycles_; }

    // Faults on demand (sim/faults.hpp): told at the start of each write
    // cycle with its number (from 1).
    std::function<void(unsigned cycle)> on_write_cycle;
    // Power fails now. Inside a write cycle each byte being programmed keeps
    // a mix of its old and new bits (mix(old, new) gives the byte left);
    // afterwards the part never answers again. Returns the cells torn.
    struct Torn {
        std::uint8_t cell, old_value, new_value, left;
    };
    std::vector<Torn> power_cut(const std::function<std::uint8_t(std::uint8_t, std::uint8_t)>& mix);

    bool start(std::uint8_t address7, bool read) override;
    bool write_byte(std::uint8_t b) override;
    std::uint8_t read_byte() override;
    void stop() override;

private:
    enum class State { idle, want_address, writing, reading };

    Context& ctx_;
    std::array<std::uint8_t, 256> mem_;
    std::uint8_t pointer_ = 0;
    State state_ = State::idle;
    std::vector<std::pair<std::uint8_t, std::uint8_t>> pending_;  // cell, value
    Ticks busy_until_ = 0;
    unsigned write_cycles_ = 0;
    std::vector<Torn> programming_;  // the cells of the current write cycle
    bool dead_ = false;              // power lost
};

}  // namespace sim
