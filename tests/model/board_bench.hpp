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

// The DAC fed by DMA1 channel 3, circular, from `samples` half-word codes at
// `table`, one per TIM3 update (every arr + 1 timer clocks).
inline void start_dac_stream(Bench& k, const std::uint16_t* table, std::uint32_t samples, std::uint32_t arr) {
    namespace d = reg::dac;
    namespace m = reg::dma;
    namespace t = reg::tim;
    k.clock_on(reg::rcc::AHBENR, reg::rcc::AHBENR_DMA1EN);
    k.clock_on(reg::rcc::APB1ENR, reg::rcc::APB1ENR_DACEN | reg::rcc::APB1ENR_TIM3EN);
    k.w(m::ch3_base + m::CPAR, d::base + d::DHR12R1);
    k.w(m::ch3_base + m::CMAR, k.b.map_host_buffer(table, samples * 2));
    k.w(m::ch3_base + m::CNDTR, samples);
    k.w(m::ch3_base + m::CCR, m::CCR_DIR | m::CCR_CIRC | m::CCR_MINC | (m::SIZE_16 << m::CCR_PSIZE_pos) |
                                  (m::SIZE_16 << m::CCR_MSIZE_pos) | m::CCR_EN);
    k.w(d::base + d::CR, d::CR_EN1 | d::CR_TEN1 | (d::TSEL_TIM3 << d::CR_TSEL1_pos) | d::CR_DMAEN1);
    k.w(t::tim3_base + t::ARR, arr);
    k.w(t::tim3_base + t::CR2, t::MMS_UPDATE << t::CR2_MMS_pos);
    k.w(t::tim3_base + t::CR1, t::CR1_CEN);
}

// TIM2's channel 3 in PWM mode 1 on PB10 (AF2): a period of arr + 1 timer
// clocks, high for the first ccr.
inline void start_pwm(Bench& k, std::uint32_t arr, std::uint32_t ccr) {
    namespace g = reg::gpio;
    namespace t = reg::tim;
    k.clock_on(reg::rcc::AHBENR, reg::rcc::AHBENR_IOPBEN);
    k.clock_on(reg::rcc::APB1ENR, reg::rcc::APB1ENR_TIM2EN);
    k.w(g::b_base + g::MODER, k.r(g::b_base + g::MODER) | (2u << 20));
    k.w(g::b_base + g::AFRH, 2u << 8);
    k.w(t::tim2_base + t::ARR, arr);
    k.w(t::tim2_base + t::CCR3, ccr);
    k.w(t::tim2_base + t::CCMR2, t::OCM_PWM1 << t::CCMR2_OC3M_pos);
    k.w(t::tim2_base + t::CCER, t::CCER_CC3E);
    k.w(t::tim2_base + t::CR1, t::CR1_CEN);
}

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
