// GPIO ports and the buttons on them.
#include <gtest/gtest.h>

#include <array>

#include "sim/peripherals/gpio.hpp"
#include "tests/model/board_bench.hpp"

using modeltest::Bench;
namespace g = reg::gpio;
namespace rc = reg::rcc;

namespace {
// Each test gets its own bench, so register writes cannot leak from one test into the next. SetUp
// turns on the clocks of ports A, B, C and F before a test body touches their registers.
struct Gpio : ::testing::Test {
    Bench k;
    void SetUp() override {
        k.clock_on(rc::AHBENR, rc::AHBENR_IOPAEN | rc::AHBENR_IOPBEN | rc::AHBENR_IOPCEN | rc::AHBENR_IOPFEN);
    }
};
}  // namespace

TEST_F(Gpio, PortAResetsWithTheDebugPinsOnTheirAlternateFunction) {
    // MODER holds two bits per pin, so 0x28000000 is code 2 on pins 13 and 14. In the same way
    // OSPEEDR has code 3 on pin 13, and PUPDR pulls pin 13 up (1) and pin 14 down (2).
    EXPECT_EQ(k.r(g::a_base + g::MODER), 0x2800'0000u);
    EXPECT_EQ(k.r(g::a_base + g::OSPEEDR), 0x0C00'0000u);
    EXPECT_EQ(k.r(g::a_base + g::PUPDR), 0x2400'0000u);
    EXPECT_EQ(k.r(g::b_base + g::MODER), 0u);
}

TEST_F(Gpio, KeysReadHighWhilePressedAndFallToThePullDown) {
    // Pin n has its pull code at bit 2n, so shifts 26, 28 and 30 give pins 13 to 15 the pull-down
    // code 2.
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
    // The write replaced the whole register, and the key was released in the loop, so the new
    // pull-up alone sets this level.
    EXPECT_TRUE(k.b.pin_level('C', 13));
}

TEST_F(Gpio, OutputsFollowOdrBsrrAndBrrWithSetWinning) {
    k.w(g::b_base + g::MODER, 1u << 8);  // PB4 output
    EXPECT_FALSE(k.b.pin_level('B', 4));
    k.w(g::b_base + g::BSRR, 1u << 4);
    EXPECT_TRUE(k.b.pin_level('B', 4));
    k.w(g::b_base + g::BRR, 1u << 4);
    EXPECT_FALSE(k.b.pin_level('B', 4));
    // Bit 4 sets the pin and bit 20 (16 + 4) resets it, both in one write.
    k.w(g::b_base + g::BSRR, (1u << 4) | (1u << 20));
    EXPECT_TRUE(k.b.pin_level('B', 4)) << "set wins over reset";
    // Offset 2 is the upper half of the word, so bit 4 here is bit 20 of BSRR.
    k.b.write(g::b_base + g::BSRR + 2, 1u << 4, 2);  // halfword write to the reset half
    EXPECT_FALSE(k.b.pin_level('B', 4));
    EXPECT_EQ(k.r(g::b_base + g::IDR) & (1u << 4), 0u);
    // Open drain with ODR = 1 releases the pin to its pull.
    k.w(g::b_base + g::OTYPER, 1u << 4);
    k.w(g::b_base + g::ODR, 1u << 4);
    // No pull is configured yet, and a released pin without one reads low.
    EXPECT_FALSE(k.b.pin_level('B', 4));
    k.w(g::b_base + g::PUPDR, 1u << 8);
    EXPECT_TRUE(k.b.pin_level('B', 4));
}

TEST_F(Gpio, PinConfigReportsTheRegisterCodings) {
    k.w(g::b_base + g::MODER, 2u << 20);
    // AFRH has four bits per pin from pin 8 up, so pin 10 sits at bit (10 - 8) * 4 = 8.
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

// The level of every pin after any mix of register writes, alternate-function
// outputs and outside drive, against the levels worked out here from scratch;
// each change is told once, with its new level (a pin worked out alone must
// leave the others as they were).
TEST(GpioLevels, FollowEveryInputChangeAndTellEachChangeOnce) {
    sim::Context ctx;
    sim::Gpio port(ctx, 'B', {});
    std::uint16_t told = 0;  // levels as the listener saw them
    int wrong_tells = 0;
    ctx.on_pin_change.push_back([&](sim::PinId p, bool level) {
        // A tell that repeats the recorded level is wrong. The bit is toggled anyway, so a single
        // repeat also makes told differ from the expected levels after the step.
        if (p.port != 'B' || ((told >> p.pin) & 1u) == level) ++wrong_tells;
        told = static_cast<std::uint16_t>(told ^ (1u << p.pin));
    });
    std::uint32_t moder = 0, otyper = 0, pupdr = 0, odr = 0, afrl = 0, afrh = 0;
    std::uint16_t driven = 0, ext = 0;
    std::array<std::uint16_t, 16> af_out{};
    const auto expected = [&] {
        std::uint16_t n = 0;
        for (unsigned p = 0; p < 16; ++p) {
            // Outside drive wins over the pull. An undriven pin is high with a pull-up and low
            // with a pull-down or no pull.
            const bool idle = (driven >> p) & 1u ? (ext >> p) & 1u : ((pupdr >> (2 * p)) & 3u) == g::PULL_UP;
            const unsigned af = p < 8 ? (afrl >> (4 * p)) & 15u : (afrh >> (4 * (p - 8))) & 15u;
            const bool od = (otyper >> p) & 1u;
            bool v = false;
            switch ((moder >> (2 * p)) & 3u) {
                case g::MODE_INPUT: v = idle; break;
                // A push-pull output follows ODR whatever drives the pin from outside; an
                // open-drain one with ODR = 1 takes the idle level.
                case g::MODE_OUTPUT: v = ((odr >> p) & 1u) && (!od || idle); break;
                case g::MODE_ALTERNATE: v = ((af_out[p] >> af) & 1u) && (!od || idle); break;
                // Mode 3 (analog) reads low.
                default: break;
            }
            if (v) n = static_cast<std::uint16_t>(n | (1u << p));
        }
        return n;
    };
    std::uint32_t seed = 12345;
    const auto next = [&] {
        seed = seed * 1664525u + 1013904223u;
        // The low bits of a generator modulo 2^32 repeat after short periods, so they are dropped.
        // The fixed seed makes a failing step repeatable.
        return seed >> 8;
    };
    // One draw has 24 bits; the second, shifted by 16, fills the top byte too.
    const auto word = [&] { return next() ^ (next() << 16); };
    for (int step = 0; step < 4000; ++step) {
        const unsigned pin = next() % 16, what = next() % 10;
        const bool level = next() & 1u;
        switch (what) {
            case 0:  // one pin's mode changed, or all of them
                // The shift binds tighter than ^, so this changes the two bits of one pin. A draw
                // of 0 rewrites the same value, which must cause no tell.
                moder = level ? moder ^ (next() % 4u) << (2 * pin) : word();
                port.write(g::MODER, moder, 4);
                break;
            case 1: otyper ^= 1u << pin; port.write(g::OTYPER, otyper, 4); break;
            // The remainder is 0 to 2, so pull code 3 is not used.
            case 2: pupdr = (pupdr & ~(3u << (2 * pin))) | ((next() % 3) << (2 * pin)); port.write(g::PUPDR, pupdr, 4); break;
            case 3: odr ^= 1u << pin; port.write(g::ODR, odr, 4); break;
            case 4: afrl = word(); port.write(g::AFRL, afrl, 4); break;
            case 5: afrh = word(); port.write(g::AFRH, afrh, 4); break;
            case 6:
            case 7: {
                const unsigned af = next() % 4;
                af_out[pin] = static_cast<std::uint16_t>(level ? af_out[pin] | (1u << af) : af_out[pin] & ~(1u << af));
                port.set_af_output(pin, af, level);
                break;
            }
            case 8:
                driven = static_cast<std::uint16_t>(driven | (1u << pin));
                ext = static_cast<std::uint16_t>(level ? ext | (1u << pin) : ext & ~(1u << pin));
                port.drive(pin, level);
                break;
            default:
                // ext keeps its old bit, which expected() ignores while driven is clear.
                driven = static_cast<std::uint16_t>(driven & ~(1u << pin));
                port.release(pin);
                break;
        }
        ASSERT_EQ(port.peek(g::IDR), expected()) << "step " << step << ", operation " << what << " on pin " << pin;
        ASSERT_EQ(told, expected()) << "step " << step;
    }
    // Finds repeats that cancel out within one step: two tells of high for a pin already high
    // toggle told twice and leave it looking right.
    EXPECT_EQ(wrong_tells, 0);
}
