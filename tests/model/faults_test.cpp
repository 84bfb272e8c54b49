// Faults on demand: the --fault texts, and each fault as the model of the
// part concerned produces it.
#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <vector>

#include "hal/regmap.hpp"
#include "sim/core.hpp"
#include "sim/devices/buttons.hpp"
#include "sim/devices/eeprom.hpp"
#include "sim/faults.hpp"
#include "sim/peripherals/i2c.hpp"
#include "sim/peripherals/spi.hpp"

namespace sim {
namespace {

// ---------------------------------------------------------------- texts

TEST(FaultText, AcceptedFaultsFillThePlan) {
    FaultPlan p;
    for (const char* s : {"i2c-nack:3", "i2c-nack:4:2", "i2c-stuck:1500", "power-cut:write=7:42",
                          "power-cut:ms=2000", "spi-stall:0", "dac-underrun:3000", "dac-underrun:2500",
                          "hsi48-dead", "bounce:4:9"})
        EXPECT_EQ(add_fault(s, p), "") << s;
    ASSERT_EQ(p.i2c_nack.size(), 2u);
    EXPECT_EQ(p.i2c_nack[0].transfer, 3u);
    EXPECT_EQ(p.i2c_nack[0].byte, 0u) << "the address byte by default";
    EXPECT_EQ(p.i2c_nack[1].transfer, 4u);
    EXPECT_EQ(p.i2c_nack[1].byte, 2u);
    EXPECT_EQ(p.i2c_stuck_at, 1500 * ticks_per_ms);
    EXPECT_EQ(p.power_cut_write, 7u);
    EXPECT_EQ(p.power_cut_seed, 42u);
    EXPECT_EQ(p.power_cut_at, 2000 * ticks_per_ms);
    // Zero is a valid stall time, unlike a transfer number or a bounce length, where zero is
    // refused.
    EXPECT_EQ(p.spi_stall_at, 0u);
    // This fault may be repeated, and the times keep the order they were given in: 3000 stays
    // ahead of 2500.
    EXPECT_EQ(p.dac_underrun_at, (std::vector<Ticks>{3000 * ticks_per_ms, 2500 * ticks_per_ms}));
    EXPECT_TRUE(p.hsi48_dead);
    EXPECT_EQ(p.bounce, 4 * ticks_per_ms);
    EXPECT_EQ(p.bounce_seed, 9u);
    EXPECT_FALSE(p.empty());
    EXPECT_TRUE(FaultPlan{}.empty());
}

struct BadFault {
    const char* text;
    const char* message;  // part of the one-line error
};

class FaultTextRefused : public ::testing::TestWithParam<BadFault> {};

TEST_P(FaultTextRefused, WithAMessageNamingIt) {
    FaultPlan p;
    // The message has to quote the refused text in single quotes. For the empty text the search is
    // for two quotes side by side.
    const std::string err = add_fault(GetParam().text, p);
    EXPECT_NE(err.find(std::string("'") + GetParam().text + "'"), std::string::npos) << err;
    EXPECT_NE(err.find(GetParam().message), std::string::npos) << err;
    EXPECT_EQ(err.find('\n'), std::string::npos);
}

// The cases cover unknown names, missing or surplus fields, signs, exponents and values out of
// range. Each is paired with a fragment particular to its cause, so a text refused for the wrong
// reason fails too.
INSTANTIATE_TEST_SUITE_P(
    Malformed, FaultTextRefused,
    ::testing::Values(BadFault{"", "unknown fault"}, BadFault{"brownout:5", "unknown fault"},
                      BadFault{"i2c-nack", "expected i2c-nack:N"}, BadFault{"i2c-nack:0", "N counts transfers from 1"},
                      BadFault{"i2c-nack:2:x", "B is a byte"}, BadFault{"i2c-nack:2:1:3", "expected i2c-nack:N"},
                      BadFault{"i2c-nack:-1", "N counts"}, BadFault{"i2c-nack:99999999999", "N counts"},
                      BadFault{"i2c-stuck:", "MS is a time"}, BadFault{"i2c-stuck:1e3", "MS is a time"},
                      BadFault{"spi-stall:86400001", "MS is a time"}, BadFault{"dac-underrun", "expected dac-underrun:MS"},
                      BadFault{"power-cut:write=0", "N counts EEPROM write cycles"},
                      BadFault{"power-cut:at=5", "expected power-cut:write=N"},
                      BadFault{"power-cut:ms=5:seed", "SEED is a whole number"},
                      BadFault{"hsi48-dead:1", "takes no value"}, BadFault{"bounce:0", "MS is the chatter"},
                      BadFault{"bounce:1001", "MS is the chatter"}, BadFault{"bounce", "expected bounce:MS"}));

TEST(FaultText, OneTimeFaultsGivenTwiceAreRefused) {
    // i2c-nack and dac-underrun are left out because the plan holds lists of them. The two
    // power-cut forms are separate entries here: one plan accepts both, but neither form twice.
    for (const char* s : {"i2c-stuck:5", "spi-stall:5", "bounce:3", "power-cut:write=2", "power-cut:ms=9"}) {
        FaultPlan p;
        ASSERT_EQ(add_fault(s, p), "");
        EXPECT_NE(add_fault(s, p).find("given twice"), std::string::npos) << s;
    }
}

// ---------------------------------------------------------------- keys

// Pin edges as the key pins see them.
struct Edge {
    Ticks t;
    bool high;
};

class BouncingKey : public ::testing::Test {
protected:
    BouncingKey() {
        // Both callbacks feed one log, and a released pin is logged as low. Key up therefore shows
        // as an edge with high = false, whichever callback reports it.
        ctx.drive_input = [this](PinId p, bool level) { record(p, level); };
        ctx.release_input = [this](PinId p) { record(p, false); };
    }
    void record(PinId p, bool level) {
        // Other key pins are dropped, so the log holds edges of the `up` pin alone.
        if (p == Buttons::pins[4]) edges.push_back({ctx.clock.now(), level});
    }
    // Press `up` at 10 ms for 100 ms; returns the pin's edges.
    std::vector<Edge> press(Ticks bounce, std::uint64_t seed) {
        // The log is shared by all presses of a test. Callers get a copy, so clearing it here
        // leaves earlier results intact.
        edges.clear();
        keys.set_bounce(bounce, seed);
        const Ticks t0 = ctx.clock.now() + 10 * ticks_per_ms;
        ctx.clock.advance_to(t0);
        keys.set_key(Key::up, true);
        ctx.clock.advance_to(t0 + 100 * ticks_per_ms);
        keys.set_key(Key::up, false);
        // Chatter edges appear only as the clock moves. This last stretch must outlast the bounce
        // after the release, or late edges would land in the next press. A whole call takes 10 +
        // 100 + 100 = 210 ms.
        ctx.clock.advance_to(t0 + 200 * ticks_per_ms);
        pressed_at = t0;
        return edges;
    }

    Context ctx;
    Buttons keys{ctx};  // one for the fixture: its chatter events live on the clock
    std::vector<Edge> edges;
    Ticks pressed_at = 0;
};

TEST_F(BouncingKey, ChattersForItsLengthAfterEachEdgeThenSettles) {
    const Ticks bounce = 4 * ticks_per_ms;
    const auto e = press(bounce, 5);
    const Ticks release = pressed_at + 100 * ticks_per_ms;
    unsigned on_press = 0, on_release = 0;
    bool saw_low_in_press = false, saw_high_in_release = false;
    for (const Edge& x : e) {
        // Both ends of a window count, because the settling edge falls exactly at its end. With
        // the first press at 10 ms and a 4 ms bounce, the windows are 10 to 14 ms and 110 to 114
        // ms.
        if (x.t >= pressed_at && x.t <= pressed_at + bounce) {
            ++on_press;
            saw_low_in_press |= !x.high;
        } else if (x.t >= release && x.t <= release + bounce) {
            ++on_release;
            saw_high_in_release |= x.high;
        } else {
            ADD_FAILURE() << "edge outside the chatter at " << x.t;
        }
    }
    // Three is the least that shows chatter: to the new level, back, and to the new level again.
    EXPECT_GE(on_press, 3u);
    EXPECT_GE(on_release, 3u);
    EXPECT_TRUE(saw_low_in_press);
    EXPECT_TRUE(saw_high_in_release);
    ASSERT_FALSE(e.empty());
    // The last change in each window leaves the level the script asked for.
    bool level_at_press_end = false;
    // Edges are logged in time order, so the last assignment that passes the test is the level the
    // press settled on.
    for (const Edge& x : e)
        if (x.t <= pressed_at + bounce) level_at_press_end = x.high;
    EXPECT_TRUE(level_at_press_end);
    EXPECT_FALSE(e.back().high);
    EXPECT_EQ(e.back().t, release + bounce);
}

TEST_F(BouncingKey, SameSeedSameChatterOtherSeedOther) {
    const auto a = press(4 * ticks_per_ms, 11);
    const auto b = press(4 * ticks_per_ms, 11);
    const auto c = press(4 * ticks_per_ms, 12);
    // Shifts edge times to a common base so that presses made at different times can be compared.
    // The three presses begin at 10, 220 and 430 ms, which bases of 0, 210 and 420 ms all turn
    // into 10 ms.
    auto offsets = [](const std::vector<Edge>& v, Ticks t0) {
        std::vector<Ticks> o;
        for (const Edge& x : v) o.push_back(x.t - t0);
        return o;
    };
    // Each press starts 10 ms after the previous one ended.
    const Ticks period = 210 * ticks_per_ms;
    EXPECT_EQ(offsets(a, 0), offsets(b, period));
    EXPECT_NE(offsets(a, 0), offsets(c, 2 * period));
}

TEST_F(BouncingKey, WithoutBounceOneEdgeEach) {
    const auto e = press(0, 1);
    // A bounce of zero must add nothing, so exactly the press and the release remain.
    ASSERT_EQ(e.size(), 2u);
    EXPECT_TRUE(e[0].high);
    EXPECT_FALSE(e[1].high);
}

// ---------------------------------------------------------------- I2C

namespace ri = reg::i2c;

// Plays the firmware's part: tests drive the I2C peripheral through its registers with an EEPROM
// attached, and faults are set on the peripheral itself. Cells start at 0xFF, so any other value
// proves that a write got through.
class FaultyBus : public ::testing::Test {
protected:
    FaultyBus() {
        std::array<std::uint8_t, 256> mem;
        mem.fill(0xFF);
        eeprom.emplace(ctx, mem);
        i2c.attach(&*eeprom);
        // Timing is set while PE is still clear, as the STM32 peripheral requires.
        i2c.write(ri::TIMINGR, 0x2000'090E, 4);
        i2c.write(ri::CR1, ri::CR1_PE, 4);
    }
    std::uint32_t isr() { return i2c.read(ri::ISR, 4); }
    // Returns true as soon as any one of the flags is set. It jumps from one scheduled event to
    // the next instead of polling tick by tick, and gives up when nothing is due within 50 ms of
    // the call. That is how a hung bus shows up without an endless loop.
    bool wait(std::uint32_t flags) {
        const Ticks deadline = ctx.clock.now() + 50 * ticks_per_ms;
        while (!(isr() & flags)) {
            const Ticks next = ctx.clock.next_due();
            if (next == never || next > deadline) return false;
            ctx.clock.advance_to(next);
        }
        return true;
    }
    // One byte at a memory address; "ok", "nack at N" or "stalled".
    std::string write(std::uint8_t mem, std::uint8_t value) {
        // The 7-bit address sits one bit up, so 0x50 goes in as 0xA0. Two bytes follow it, the
        // memory address and the value, and AUTOEND then sends the STOP without a further register
        // write.
        i2c.write(ri::CR2, (0x50u << 1) | (2u << ri::CR2_NBYTES_pos) | ri::CR2_AUTOEND | ri::CR2_START, 4);
        const std::uint8_t bytes[2] = {mem, value};
        for (unsigned i = 0; i < 2; ++i) {
            if (!wait(ri::ISR_TXIS | ri::ISR_NACKF)) return "stalled";
            // Checked before the next byte is loaded, so i is the number of bytes handed over so
            // far: 0 means the address was refused, 1 the memory address.
            if (isr() & ri::ISR_NACKF) return end_nack(i);
            i2c.write(ri::TXDR, bytes[i], 4);
        }
        // A refusal of the value can only show here, after both bytes have been loaded, and is
        // reported as "nack after 2".
        if (!wait(ri::ISR_STOPF | ri::ISR_NACKF)) return "stalled";
        if (isr() & ri::ISR_NACKF) return end_nack(2);
        i2c.write(ri::ICR, ri::ICR_STOPCF, 4);
        // Longer than the 5 ms write cycle, during which the EEPROM would not answer the next
        // transfer.
        ctx.clock.advance_to(ctx.clock.now() + 6 * ticks_per_ms);  // the write cycle
        return "ok";
    }
    std::string end_nack(unsigned sent) {
        // The STOP follows the NACK, so it is awaited before both flags are cleared. Otherwise
        // STOPF could rise later and be taken for the end of the next transfer.
        wait(ri::ISR_STOPF);
        i2c.write(ri::ICR, ri::ICR_NACKCF | ri::ICR_STOPCF, 4);
        // Writing TXE flushes the transmit register, so a byte loaded before the refusal cannot
        // leak into the next transfer.
        i2c.write(ri::ISR, ri::ISR_TXE, 4);
        ctx.clock.advance_to(ctx.clock.now() + 6 * ticks_per_ms);
        return "nack after " + std::to_string(sent);
    }

    Context ctx;
    // Optional because the memory image is filled in the constructor body first. Declared ahead of
    // i2c, it outlives the peripheral that was given its address.
    std::optional<Eeprom> eeprom;
    I2c i2c{ctx};
};

TEST_F(FaultyBus, RefusedByteEndsTheTransferAndTheDeviceNeverTakesIt) {
    std::vector<std::pair<std::uint64_t, unsigned>> asked;
    // Transfers count from 1 and bytes from 0, with byte 0 the address. Returning true refuses
    // that byte.
    i2c.refuse_byte = [&](std::uint64_t transfer, unsigned byte) {
        asked.emplace_back(transfer, byte);
        return (transfer == 2 && byte == 2) || (transfer == 3 && byte == 0);
    };
    EXPECT_EQ(write(0x10, 0x11), "ok");
    EXPECT_EQ(write(0x20, 0x22), "nack after 2") << "the data byte of the second transfer";
    EXPECT_EQ(write(0x30, 0x33), "nack after 0") << "the address byte of the third";
    EXPECT_EQ(write(0x40, 0x44), "ok");
    const auto mem = eeprom->contents();
    EXPECT_EQ(mem[0x10], 0x11);
    EXPECT_EQ(mem[0x20], 0xFF);
    EXPECT_EQ(mem[0x30], 0xFF);
    EXPECT_EQ(mem[0x40], 0x44);
    // Only the first and fourth transfers program anything. In the second, the memory address was
    // accepted but no data, so its STOP starts no cycle.
    EXPECT_EQ(eeprom->write_cycles(), 2u);
    // After a refusal no later byte of that transfer is asked about, hence the lone {3, 0}.
    // Refused transfers still use up a number, so the next one is 4.
    const std::vector<std::pair<std::uint64_t, unsigned>> expected = {
        {1, 0}, {1, 1}, {1, 2}, {2, 0}, {2, 1}, {2, 2}, {3, 0}, {4, 0}, {4, 1}, {4, 2}};
    EXPECT_EQ(asked, expected);
}

TEST_F(FaultyBus, StuckBusIsBusyForEverAndFinishesNothing) {
    // Late enough for the first write and its 6 ms pause to finish on a healthy bus.
    i2c.stuck_from = 10 * ticks_per_ms;
    EXPECT_EQ(write(0x10, 0x11), "ok");
    EXPECT_FALSE(isr() & ri::ISR_BUSY);
    ctx.clock.advance_to(10 * ticks_per_ms);
    EXPECT_TRUE(isr() & ri::ISR_BUSY);
    EXPECT_EQ(write(0x20, 0x22), "stalled");
    // A peripheral reset does not free the line.
    i2c.write(ri::CR1, 0, 4);
    i2c.write(ri::CR1, ri::CR1_PE, 4);
    ctx.clock.advance_to(ctx.clock.now() + 1000 * ticks_per_ms);
    EXPECT_TRUE(isr() & ri::ISR_BUSY);
    EXPECT_EQ(eeprom->contents()[0x20], 0xFF);
}

// ---------------------------------------------------------------- SPI

TEST(FaultySpi, StalledLinkKeepsItsFrameAndBusyForEver) {
    namespace rs = reg::spi;
    Context ctx;
    ctx.sysclk_hz = ctx.pclk_hz = 48'000'000;
    Spi spi(ctx);
    std::vector<std::uint8_t> out;
    spi.on_byte = [&](std::uint8_t b) { out.push_back(b); };
    spi.stall_from = ticks_per_ms;
    // Master on a single data line, set to output. SSM with SSI holds the select input high
    // internally, without which a master would drop out with a mode fault.
    const std::uint32_t cr1 = rs::CR1_MSTR | rs::CR1_SSM | rs::CR1_SSI | rs::CR1_BIDIMODE | rs::CR1_BIDIOE;
    spi.write(rs::CR1, cr1 | rs::CR1_SPE, 2);
    // The access width matters: a one-byte write queues one frame, while a two-byte write would
    // pack two.
    spi.write(rs::DR, 0x11, 1);
    ctx.clock.advance_to(ticks_per_ms - 1);
    EXPECT_EQ(out, std::vector<std::uint8_t>{0x11});
    // Queued one tick before the stall, so the first of these is caught in mid-frame and the
    // others pile up behind it.
    for (std::uint8_t b : {0x22, 0x33, 0x44, 0x55}) spi.write(rs::DR, b, 1);
    ctx.clock.advance_to(ticks_per_ms + 500 * ticks_per_ms);
    EXPECT_EQ(out, std::vector<std::uint8_t>{0x11}) << "nothing finishes once stalled";
    const std::uint32_t sr = spi.read(rs::SR, 2);
    EXPECT_TRUE(sr & rs::SR_BSY);
    EXPECT_FALSE(sr & rs::SR_TXE) << "the FIFO fills up behind the stuck frame";
}

// ---------------------------------------------------------------- power

TEST(PowerCut, TearsOnlyTheBytesBeingProgrammedAndLeavesTheDeviceDead) {
    Context ctx;
    std::array<std::uint8_t, 256> mem;
    mem.fill(0xFF);
    Eeprom rom(ctx, mem);
    // ASSERT_TRUE leaves only this lambda when it fails; the test itself carries on.
    auto write = [&](std::uint8_t cell, std::uint8_t v) {
        ASSERT_TRUE(rom.start(0x50, false));
        rom.write_byte(cell);
        rom.write_byte(v);
        rom.stop();
    };
    write(6, 0x12);
    ctx.clock.advance_to(Eeprom::write_cycle);  // done: never torn
    write(7, 0xA5);
    ctx.clock.advance_to(ctx.clock.now() + Eeprom::write_cycle / 2);
    // The callback chooses what a half-programmed cell ends up holding. Here it keeps the old high
    // nibble and takes the new low one: 0xFF and 0xA5 give 0xF5, which matches neither value and
    // so proves the result was stored.
    const auto torn = rom.power_cut([](std::uint8_t old_value, std::uint8_t new_value) {
        return static_cast<std::uint8_t>((old_value & 0xF0) | (new_value & 0x0F));
    });
    ASSERT_EQ(torn.size(), 1u);
    EXPECT_EQ(torn[0].cell, 7);
    EXPECT_EQ(torn[0].old_value, 0xFF);
    // The report carries the value that was being written, not the torn one left in the cell.
    EXPECT_EQ(torn[0].new_value, 0xA5);
    EXPECT_EQ(rom.contents()[7], 0xF5);
    EXPECT_EQ(rom.contents()[6], 0x12);
    // Far beyond any write cycle, so silence now cannot be mistaken for a busy device.
    ctx.clock.advance_to(ctx.clock.now() + 100 * Eeprom::write_cycle);
    EXPECT_FALSE(rom.start(0x50, true)) << "no power, no answer";
}

TEST(PowerCut, AtItsTimeTheBoardLosesPowerOnce) {
    BoardOptions o;
    o.faults.power_cut_at = 3 * ticks_per_ms;
    Board board(o);
    // Stops one tick early to show that the cut comes neither too soon nor with a report in
    // advance.
    board.idle_until(3 * ticks_per_ms - 1);
    EXPECT_TRUE(board.powered());
    EXPECT_EQ(board.power_report(), "");
    // Runs past the cut, yet the report must give the 3 ms at which power went, not the 4 ms idled
    // to.
    board.idle_until(4 * ticks_per_ms);
    EXPECT_FALSE(board.powered());
    EXPECT_NE(board.power_report().find("power cut at 3.000 ms"), std::string::npos) << board.power_report();
    EXPECT_EQ(board.power_report().find("torn"), std::string::npos) << "no write cycle was running";
}

}  // namespace
}  // namespace sim
