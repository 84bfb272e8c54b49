// delay_us on the SysTick counter (47 999 .. 0 at 48 MHz) and the tick.
#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

#include "app/main.hpp"
#include "hal/hal.hpp"
#include "hal/regmap.hpp"
#include "hal_fake_bus.hpp"

namespace {

constexpr std::uint32_t CVR = reg::systick::base + reg::systick::CVR;

// SysTick that drops `step` counts per read of the counter and per relax, and
// reloads (raising the tick) when it passes zero. The tick may also be raised by hand.
class SysTickScript {
public:
    SysTickScript(std::uint32_t start, std::uint32_t step) : count_(start), step_(step) {
        bus.on_read = [this](std::uint32_t a) -> std::optional<std::uint32_t> {
            if (a != CVR) return std::nullopt;
            const std::uint32_t now = count_;
            seen.push_back({now, HAL_GetTick()});
            run();
            return now;
        };
        bus.on_relax = [this] {
            if (++relaxes_ > 1'000'000) throw std::runtime_error("delay_us never returned");
            if (tick_after_ != 0 && relaxes_ == tick_after_) HAL_IncTick();
            run();
        };
    }
    void raise_tick_after_relaxes(unsigned n) { tick_after_ = n; }

    struct Reading {
        std::uint32_t count, tick;
    };
    fake::Bus bus;
    std::vector<Reading> seen;

private:
    void run() {
        if (count_ >= step_) {
            count_ -= step_;
        } else {
            count_ = count_ + 48000u - step_;
            HAL_IncTick();
        }
    }

    std::uint32_t count_, step_;
    unsigned long relaxes_ = 0;
    unsigned long tick_after_ = 0;
};

TEST(DelayUs, ZeroReturnsAtOnce) {
    SysTickScript st(30000, 0);
    delay_us(0);
    EXPECT_LE(st.seen.size(), 2u);
}

TEST(DelayUs, WithinOnePeriodReturnsWhenTheCountReachesStartMinus960) {
    SysTickScript st(30000, 100);
    delay_us(20);
    ASSERT_GE(st.seen.size(), 2u);
    EXPECT_LE(st.seen.back().count, 29040u);
    EXPECT_GT(st.seen[st.seen.size() - 2].count, 29040u) << "waited past the target";
}

TEST(DelayUs, WithinOnePeriodReturnsAsSoonAsTheTickChanges) {
    SysTickScript st(30000, 0);  // a counter that seems stuck: only the tick moves
    st.raise_tick_after_relaxes(5);
    delay_us(20);
    EXPECT_EQ(HAL_GetTick(), 1u);
    EXPECT_LE(st.seen.size(), 7u);
}

TEST(DelayUs, SpanningAReloadWaitsForTheTickThenForCountAt47140) {
    SysTickScript st(100, 10);
    delay_us(20);
    ASSERT_GE(st.seen.size(), 2u);
    EXPECT_EQ(HAL_GetTick(), 1u);
    EXPECT_LE(st.seen.back().count, 47140u);
    EXPECT_EQ(st.seen.back().tick, 1u);
    // Never done on the old tick, and no earlier reading on the new tick was at or below the target.
    for (std::size_t i = 0; i + 1 < st.seen.size(); ++i) {
        if (st.seen[i].tick == 1u) {
            EXPECT_GT(st.seen[i].count, 47140u) << i;
        }
    }
}

}  // namespace
