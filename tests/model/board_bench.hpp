// A board driven by raw register accesses, for the model's own tests.
#pragma once
#include <cstdint>

#include "hal/bus.hpp"
#include "hal/regmap.hpp"
#include "sim/board.hpp"

namespace modeltest {

inline sim::BoardOptions exact_options() {
    sim::BoardOptions o;
    o.access_cycles = 0;  // accesses take no time: timing checks count only the model's own clocks
    o.relax_cycles = 1;
    return o;
}

struct Bench {
    explicit Bench(const sim::BoardOptions& o = exact_options()) : b(o) {}
    sim::Board b;

    void w(std::uint32_t a, std::uint32_t v) { b.write(a, v, 4); }
    std::uint32_t r(std::uint32_t a) { return b.read(a, 4); }
    void set(std::uint32_t a, std::uint32_t bits) { w(a, r(a) | bits); }
    void clock_on(std::uint32_t enr, std::uint32_t bits) { set(reg::rcc::base + enr, bits); }
    void run_for(sim::Ticks t) { b.idle_until(b.now() + t); }

    // Flash wait state, HSI48 on and ready, SYSCLK = HSI48.
    void to_48mhz() {
        w(reg::flash::base + reg::flash::ACR, reg::flash::ACR_PRFTBE | 1u);
        set(reg::rcc::base + reg::rcc::CR2, reg::rcc::CR2_HSI48ON);
        for (int i = 0; i < 100000 && !(r(reg::rcc::base + reg::rcc::CR2) & reg::rcc::CR2_HSI48RDY); ++i) b.relax();
        w(reg::rcc::base + reg::rcc::CFGR, reg::rcc::SW_HSI48);
    }
};

// The board behind the bus seam, with hal::Bus's own loops: the poll, and
// the write followed by the poll.
class PlainBus final : public hal::Bus {
public:
    explicit PlainBus(sim::Board& b) : b_(b) {}
    std::uint32_t read(std::uint32_t a, unsigned n) override { return b_.read(a, n); }
    void write(std::uint32_t a, std::uint32_t v, unsigned n) override { b_.write(a, v, n); }
    void relax() override { b_.relax(); }
    std::uint32_t map_buffer(const void* p, std::uint32_t n) override { return b_.map_buffer(p, n); }

private:
    sim::Board& b_;
};

}  // namespace modeltest
