// The board model brought up as main does before the panel, for tests of the
// front panel and the display: the panel's wire traffic, its frame, its keys.
#pragma once
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "board/peripherals.hpp"
#include "display/lcd_init.hpp"
#include "hal/hal.hpp"
#include "sim/board.hpp"
#include "sim/host/host_engine.hpp"
#include "sim/host/power_up.hpp"

namespace bench {

struct SpiByte {
    std::uint8_t byte;
    bool dc;          // PA15 while the byte went out
    std::uint64_t t;  // virtual time in 48 MHz periods
};
constexpr std::uint64_t ticksPerMs = sim::ticks_per_ms;

enum class KeyName : unsigned { page = 0, next = 1, down = 2, spare = 3, up = 4 };

class Bench {
public:
    // panelReady: run LCD_Init too, so drawing lands in the frame; the
    // traffic starts empty either way.
    explicit Bench(bool panelReady = true) : board_(host::power_up()) {
        run([] {
            HAL_Init();
            SystemClock_Config();
            MX_GPIO_Init();
            MX_DMA_Init();
            MX_DAC_Init();
            MX_SPI1_Init();
            MX_TIM2_Init();
            MX_TIM3_Init();
            MX_TIM6_Init();  // configured only: the tests drive the key records themselves
        });
        if (panelReady) run([] { LCD_Init(); });
        clearTraffic();
    }

    template <typename F>
    void run(F&& f) {
        if (!host::run_for(*board_, board_->now() + 60 * sim::ticks_per_second, std::forward<F>(f))) {
            ADD_FAILURE() << "ran out of virtual time";
        }
    }

    std::vector<SpiByte> traffic() const {
        std::vector<SpiByte> out;
        for (const auto& b : board_->panel_traffic()) out.push_back({b.byte, b.dc, b.t});
        return out;
    }
    void clearTraffic() { board_->clear_logs(); }
    std::uint16_t pixel(unsigned x, unsigned y) const { return board_->panel().frame[y * 240 + x]; }
    std::vector<std::string> ruleBreaks() const { return board_->panel().rule_breaks; }
    std::uint64_t now() const { return board_->now(); }
    bool panelOn() const { return board_->panel().on; }
    bool panelInverted() const { return board_->panel().inverted; }
    void setKey(KeyName k, bool down) { board_->set_key(static_cast<sim::Key>(k), down); }
    sim::Board& model() { return *board_; }

private:
    std::unique_ptr<sim::Board> board_;
};

}  // namespace bench
