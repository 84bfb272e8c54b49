// What every peripheral and device model shares: the virtual clock with its
// scheduled events, the pins, the interrupt lines and the misuse counter.
#pragma once
#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "sim/board.hpp"

namespace sim {

constexpr Ticks never = std::numeric_limits<Ticks>::max();

// A scheduled event owned by a model. Re-scheduling moves it; it fires once.
class Event {
public:
    explicit Event(std::function<void()> fire) : fire_(std::move(fire)) {}
    Event(const Event&) = delete;
    Event& operator=(const Event&) = delete;
    Ticks due() const { return due_; }
    bool pending() const { return due_ != never; }

private:
    friend class Clock;
    std::function<void()> fire_;
    Ticks due_ = never;
};

// Virtual time in 48 MHz periods. Events run in due order as time passes.
class Clock {
public:
    Ticks now() const { return now_; }
    void schedule(Event& e, Ticks at);  // at >= now
    void cancel(Event& e);
    Ticks next_due() const;
    // Advance to t, firing every event due at or before t, each at its own time.
    void advance_to(Ticks t);

private:
    Ticks now_ = 0;
    std::vector<Event*> events_;
};

// The pin side of the GPIO model, as the devices on the board see it.
struct PinId {
    char port;     // 'A', 'B', 'C', 'F'
    unsigned pin;  // 0..15
    bool operator==(const PinId&) const = default;
};

class Context {
public:
    Clock clock;

    // Clock tree as programmed (RCC model keeps these current).
    std::uint32_t sysclk_hz = 8'000'000;
    std::uint32_t pclk_hz = 8'000'000;
    std::uint32_t i2c1_kernel_hz = 8'000'000;
    Ticks ticks_per_core_cycle() const { return ticks_per_second / sysclk_hz; }
    Ticks ticks_per_pclk() const { return ticks_per_second / pclk_hz; }

    // Pins: what a pin drives (its output level if an output, or the
    // alternate function's level), and external drive from devices.
    std::function<bool(PinId)> pin_level;
    std::function<void(PinId, bool)> drive_input;   // a button or other device drives an input pin
    // Notifications when an output pin changes level (devices subscribe).
    std::vector<std::function<void(PinId, bool)>> on_pin_change;
    void notify_pin(PinId p, bool level) {
        for (auto& f : on_pin_change) f(p, level);
    }

    // Interrupt lines into the NVIC: level-sensitive, as on the chip.
    std::function<void(int irq, bool asserted)> set_irq;

    // Clock gates (RCC model answers).
    std::function<bool(std::uint32_t enr_offset, unsigned bit)> clock_enabled;

    // Misuse the silicon would not report but a test wants to see.
    std::vector<std::string> misuse;
    void report_misuse(std::string what) { misuse.push_back(std::move(what)); }
};

// A memory-mapped register block.
class Peripheral {
public:
    virtual ~Peripheral() = default;
    virtual std::uint32_t read(std::uint32_t offset, unsigned bytes) = 0;
    virtual void write(std::uint32_t offset, std::uint32_t value, unsigned bytes) = 0;
    // Read without side effects (for tests and --state).
    virtual std::uint32_t peek(std::uint32_t offset) const = 0;
};

}  // namespace sim
