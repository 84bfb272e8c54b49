// GPIO ports and the buttons on them.
#include <gtest/gtest.h>

#include "tests/model/board_bench.hpp"

using modeltest::Bench;
namespace g = reg::gpio;
namespace rc = reg::rcc;

namespace {
struct Gpio : ::testing::Test {
    Bench k;
    void SetUp() override {
        k.clock_on(rc::AHBENR, rc::AHBENR_IOPAEN | rc::AHBENR_IOPBEN | rc::AHBENR_IOPCEN | rc::AHBENR_IOPFEN);
    }
};
}  // namespace

TEST_F(Gpio, PortAResetsWithTheDebugPinsOnTheirAlternateFunction) {
    EXPECT_EQ(k.r(g::a_base + g::MODER), 0x2800'0000u);
    EXPECT_EQ(k.r(g::a_base + g::OSPEEDR), 0x0C00'0000u);
    EXPECT_EQ(k.r(g::a_base + g::PUPDR), 0x2400'0000u);
    EXPECT_EQ(k.r(g::b_base + g::MODER), 0u);
}

TEST_F(Gpio, KeysReadHighWhilePressedAndFallToThePullDown) {
    k.w(g::c_base + g::PUPDR, (2u << 26) | (2u << 28) | (2u << 30));
    k.w(g::f_base + g::PUPDR, 2u | (2u << 2));
    EXPECT_EQ(k.r(g::c_base + g::IDR) & 0xE000u, 0u);
    EXPECT_EQ(k.r(g::f_base + g::IDR) & 3u, 0u);
    const struct {
        sim::Key key;
        std::uint32_t port;
        unsigned pin;
    } keys[] = {{sim::Key::page, g::c_base, 13}, {sim::Key::next, g::c_base, 14}, {sim::Key::down, g::c_base, 15},
                {sim::Key::spare, g::f_base, 0}, {sim::Key::up, g::f_base, 1}};
    for (const auto& key : keys) {
        k.b.set_key(key.key, true);
        EXPECT_TRUE(k.r(key.port + g::IDR) & (1u << key.pin)) << key.pin;
        k.b.set_key(key.key, false);
        EXPECT_FALSE(k.r(key.port + g::IDR) & (1u << key.pin)) << key.pin;
    }
    // A floating input with a pull-up reads high.
    k.w(g::c_base + g::PUPDR, 1u << 26);
    EXPECT_TRUE(k.b.pin_level('C', 13));
}

TEST_F(Gpio, OutputsFollowOdrBsrrAndBrrWithSetWinning) {
    k.w(g::b_base + g::MODER, 1u << 8);  // PB4 output
    EXPECT_FALSE(k.b.pin_level('B', 4));
    k.w(g::b_base + g::BSRR, 1u << 4);
    EXPECT_TRUE(k.b.pin_level('B', 4));
    k.w(g::b_base + g::BRR, 1u << 4);
    EXPECT_FALSE(k.b.pin_level('B', 4));
    k.w(g::b_base + g::BSRR, (1u << 4) | (1u << 20));
    EXPECT_TRUE(k.b.pin_level('B', 4)) << "set wins over reset";
    k.b.write(g::b_base + g::BSRR + 2, 1u << 4, 2);  // halfword write to the reset half
    EXPECT_FALSE(k.b.pin_level('B', 4));
    EXPECT_EQ(k.r(g::b_base + g::IDR) & (1u << 4), 0u);
    // Open drain with ODR = 1 releases the pin to its pull.
    k.w(g::b_base + g::OTYPER, 1u << 4);
    k.w(g::b_base + g::ODR, 1u << 4);
    EXPECT_FALSE(k.b.pin_level('B', 4));
    k.w(g::b_base + g::PUPDR, 1u << 8);
    EXPECT_TRUE(k.b.pin_level('B', 4));
}

TEST_F(Gpio, PinConfigReportsTheRegisterCodings) {
    k.w(g::b_base + g::MODER, 2u << 20);
    k.w(g::b_base + g::AFRH, 2u << 8);
    k.w(g::b_base + g::OSPEEDR, 3u << 20);
    k.w(g::b_base + g::PUPDR, 2u << 20);
    const sim::Board::PinConfig c = k.b.pin('B', 10);
    EXPECT_EQ(c.mode, g::MODE_ALTERNATE);
    EXPECT_EQ(c.af, 2u);
    EXPECT_EQ(c.speed, g::SPEED_HIGH);
    EXPECT_EQ(c.pull, g::PULL_DOWN);
    EXPECT_EQ(c.otype, 0u);
}
