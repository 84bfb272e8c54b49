// I2C1 model driven register by register, as a polling driver does, against
// the EEPROM model on the bus.
#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <vector>

#include "hal/regmap.hpp"
#include "sim/core.hpp"
#include "sim/devices/eeprom.hpp"
#include "sim/peripherals/i2c.hpp"

namespace sim {
namespace {

namespace r = reg::i2c;

// timeout means that wait() gave up before any awaited flag rose; nack means that the device
// refused a byte or its address.
enum class Result { ok, nack, timeout };

std::array<std::uint8_t, 256> blank() {
    std::array<std::uint8_t, 256> a;
    a.fill(0xFF);
    return a;
}

// The I2C model and the EEPROM share one Context, whose virtual clock moves when wait(), wait_ms()
// or a test advances it. Tests start a transfer through CR2, let events run until a flag rises,
// serve the data register and clear the end flags through ICR, so that the next transfer starts
// without leftovers.
class I2cBus : public ::testing::Test {
protected:
    I2cBus() {
        ctx.i2c1_kernel_hz = 8'000'000;
        eeprom.emplace(ctx, blank());
        i2c.attach(&*eeprom);
        // The timing has to be written before PE is set: while the peripheral is enabled, the
        // model refuses the write and records a misuse.
        i2c.write(r::TIMINGR, 0x2000'090E, 4);
        i2c.write(r::CR1, r::CR1_PE, 4);
    }

    std::uint32_t isr() { return i2c.read(r::ISR, 4); }

    // Let virtual time run event by event until one of the flags is up.
    bool wait(std::uint32_t flags, Ticks limit = 50 * ticks_per_ms) {
        const Ticks deadline = ctx.clock.now() + limit;
        // The flags are tested before time moves, so one that is already up costs no time. Any one
        // of the flags ends the wait, and the caller has to look up which.
        while (!(isr() & flags)) {
            const Ticks next = ctx.clock.next_due();
            // With no event pending nothing can raise a flag any more, so a stalled transfer fails
            // at once instead of running to the deadline.
            if (next == never || next > deadline) return false;
            ctx.clock.advance_to(next);
        }
        return true;
    }

    Result nack_end() {
        // The STOP follows the NACK by itself. Clearing the flags before it arrived would leave
        // STOPF standing for the next transfer.
        wait(r::ISR_STOPF);
        i2c.write(r::ICR, r::ICR_NACKCF | r::ICR_STOPCF, 4);
        return Result::nack;
    }

    static std::uint32_t cr2(unsigned nbytes, std::uint32_t flags) {
        // The 7-bit address sits one bit up in CR2, so 0x50 becomes 0xA0.
        return (std::uint32_t(Eeprom::bus_address) << 1) | (nbytes << r::CR2_NBYTES_pos) | flags;
    }

    // Address byte and data in one count, STOP by AUTOEND.
    Result mem_write(std::uint8_t mem, const std::vector<std::uint8_t>& data) {
        // The memory address counts as a byte: three data bytes need a count of 4. Empty data
        // gives a count of 1, which just sets the EEPROM's pointer.
        i2c.write(r::CR2, cr2(unsigned(data.size()) + 1, r::CR2_AUTOEND | r::CR2_START), 4);
        std::vector<std::uint8_t> bytes{mem};
        bytes.insert(bytes.end(), data.begin(), data.end());
        for (std::uint8_t b : bytes) {
            if (!wait(r::ISR_TXIS | r::ISR_NACKF)) return Result::timeout;
            if (isr() & r::ISR_NACKF) return nack_end();
            i2c.write(r::TXDR, b, 4);
        }
        if (!wait(r::ISR_STOPF | r::ISR_NACKF)) return Result::timeout;
        // A refused transfer ends with a STOP as well, so STOPF alone does not prove success and
        // NACKF has to be checked first.
        if (isr() & r::ISR_NACKF) return nack_end();
        i2c.write(r::ICR, r::ICR_STOPCF, 4);
        return Result::ok;
    }

    // Address byte, TC, repeated START for reading, STOP by AUTOEND.
    Result mem_read(std::uint8_t mem, unsigned n, std::vector<std::uint8_t>& out) {
        out.clear();
        // Without AUTOEND the transfer stops at TC with the bus still held, which allows the
        // repeated START below.
        i2c.write(r::CR2, cr2(1, r::CR2_START), 4);
        if (!wait(r::ISR_TXIS | r::ISR_NACKF)) return Result::timeout;
        if (isr() & r::ISR_NACKF) return nack_end();
        i2c.write(r::TXDR, mem, 4);
        if (!wait(r::ISR_TC | r::ISR_NACKF)) return Result::timeout;
        if (isr() & r::ISR_NACKF) return nack_end();
        EXPECT_TRUE(isr() & r::ISR_BUSY) << "SCL is held after TC";
        i2c.write(r::CR2, cr2(n, r::CR2_RD_WRN | r::CR2_AUTOEND | r::CR2_START), 4);
        EXPECT_FALSE(isr() & r::ISR_TC) << "START clears TC";
        for (unsigned i = 0; i < n; ++i) {
            if (!wait(r::ISR_RXNE | r::ISR_NACKF)) return Result::timeout;
            if (isr() & r::ISR_NACKF) return nack_end();
            // Reading RXDR has to take RXNE down, or the next pass would collect the same byte
            // again.
            out.push_back(std::uint8_t(i2c.read(r::RXDR, 4)));
        }
        if (!wait(r::ISR_STOPF)) return Result::timeout;
        i2c.write(r::ICR, r::ICR_STOPCF, 4);
        return Result::ok;
    }

    void wait_ms(unsigned ms) { ctx.clock.advance_to(ctx.clock.now() + ms * ticks_per_ms); }

    Context ctx;
    // Declared after ctx because it is constructed from it.
    I2c i2c{ctx};
    // Optional so that a test can build it anew with other contents; the bus then has to be
    // attached to the new one.
    std::optional<Eeprom> eeprom;
};

TEST_F(I2cBus, MemoryWriteThenMemoryReadReturnTheBytes) {
    ASSERT_EQ(mem_write(0x10, {0x12, 0x34, 0x56}), Result::ok);
    // Outlasts the EEPROM's write cycle, during which it would refuse its address.
    wait_ms(6);
    std::vector<std::uint8_t> got;
    ASSERT_EQ(mem_read(0x10, 3, got), Result::ok);
    EXPECT_EQ(got, (std::vector<std::uint8_t>{0x12, 0x34, 0x56}));
    EXPECT_FALSE(isr() & r::ISR_BUSY);

    const auto& log = i2c.log();
    // One entry for the write and two for the read, since the repeated START opens an entry of its
    // own.
    ASSERT_EQ(log.size(), 3u);
    EXPECT_EQ(log[0].address7, 0x50);
    EXPECT_FALSE(log[0].read);
    EXPECT_TRUE(log[0].acked);
    EXPECT_EQ(log[0].bytes, (std::vector<std::uint8_t>{0x10, 0x12, 0x34, 0x56}));
    EXPECT_FALSE(log[1].read);
    EXPECT_EQ(log[1].bytes, (std::vector<std::uint8_t>{0x10}));
    EXPECT_TRUE(log[2].read);
    EXPECT_EQ(log[2].bytes, (std::vector<std::uint8_t>{0x12, 0x34, 0x56}));
    EXPECT_LT(log[1].t, log[2].t);
}

TEST_F(I2cBus, BlankEepromReadsFFUntilAByteIsWritten) {
    std::vector<std::uint8_t> got;
    ASSERT_EQ(mem_read(0, 1, got), Result::ok);
    EXPECT_EQ(got, std::vector<std::uint8_t>{0xFF});

    ASSERT_EQ(mem_write(0, {3}), Result::ok);
    wait_ms(6);
    ASSERT_EQ(mem_read(0, 2, got), Result::ok);
    EXPECT_EQ(got, (std::vector<std::uint8_t>{3, 0xFF}));
    auto expected = blank();
    expected[0] = 3;
    EXPECT_EQ(eeprom->contents(), expected);
}

TEST_F(I2cBus, ReloadCountCarriesTheAddressByteBeforeTheData) {
    // Memory address in a count of its own with RELOAD, then the data with AUTOEND.
    i2c.write(r::CR2, cr2(1, r::CR2_RELOAD | r::CR2_START), 4);
    ASSERT_TRUE(wait(r::ISR_TXIS));
    i2c.write(r::TXDR, 0x20, 4);
    // With RELOAD the end of a count raises TCR instead of TC, and the transfer waits for a new
    // count.
    ASSERT_TRUE(wait(r::ISR_TCR));
    EXPECT_FALSE(isr() & r::ISR_STOPF);
    // No START here: writing the new count carries on the same transfer, which is why the log
    // holds the three bytes in one entry.
    i2c.write(r::CR2, cr2(2, r::CR2_AUTOEND), 4);
    for (std::uint8_t b : {0xAB, 0xCD}) {
        ASSERT_TRUE(wait(r::ISR_TXIS));
        i2c.write(r::TXDR, b, 4);
    }
    ASSERT_TRUE(wait(r::ISR_STOPF));
    // Read without waiting: the contents change at the STOP, not at the end of the write cycle.
    EXPECT_EQ(eeprom->contents()[0x20], 0xAB);
    EXPECT_EQ(eeprom->contents()[0x21], 0xCD);
    EXPECT_EQ(i2c.log().back().bytes, (std::vector<std::uint8_t>{0x20, 0xAB, 0xCD}));
}

TEST_F(I2cBus, AbsentDeviceNacksAddressThenStopsWithoutTxis) {
    i2c.attach(nullptr);
    i2c.write(r::CR2, cr2(2, r::CR2_AUTOEND | r::CR2_START), 4);
    bool saw_txis = false, saw_nack_before_stop = false;
    // Stepping one event at a time makes the short state between NACK and STOP visible;
    // wait(ISR_STOPF) would run past it.
    while (!(isr() & r::ISR_STOPF)) {
        ASSERT_NE(ctx.clock.next_due(), never) << "transfer stalled";
        ctx.clock.advance_to(ctx.clock.next_due());
        const std::uint32_t s = isr();
        saw_txis |= (s & r::ISR_TXIS) != 0;
        if ((s & r::ISR_NACKF) && !(s & r::ISR_STOPF)) saw_nack_before_stop = true;
    }
    EXPECT_FALSE(saw_txis);
    EXPECT_TRUE(saw_nack_before_stop);
    EXPECT_TRUE(isr() & r::ISR_NACKF);
    EXPECT_FALSE(isr() & r::ISR_BUSY);
    i2c.write(r::ICR, r::ICR_NACKCF | r::ICR_STOPCF, 4);
    EXPECT_EQ(isr(), r::ISR_TXE);
    ASSERT_EQ(i2c.log().size(), 1u);
    EXPECT_FALSE(i2c.log()[0].acked);
    EXPECT_TRUE(i2c.log()[0].bytes.empty());
}

TEST_F(I2cBus, EepromNacksDuringItsWriteCycleAndAnswersAfterIt) {
    ASSERT_EQ(mem_write(0x40, {0x5A}), Result::ok);
    std::vector<std::uint8_t> got;
    // No time has passed since the STOP, so the write cycle is still running. The write to another
    // cell is refused too, as the whole device is busy.
    EXPECT_EQ(mem_read(0x40, 1, got), Result::nack);
    EXPECT_EQ(mem_write(0x41, {0x01}), Result::nack);
    wait_ms(5);
    ASSERT_EQ(mem_read(0x40, 1, got), Result::ok);
    EXPECT_EQ(got, std::vector<std::uint8_t>{0x5A});
    EXPECT_EQ(eeprom->contents()[0x41], 0xFF) << "a NACKed write stores nothing";
    EXPECT_EQ(eeprom->write_cycles(), 1u);
}

TEST_F(I2cBus, AddressOnlyWriteSetsPointerWithoutWriteCycle) {
    ASSERT_EQ(mem_write(0x33, {}), Result::ok);
    EXPECT_FALSE(eeprom->busy());
    EXPECT_EQ(eeprom->write_cycles(), 0u);
    // A read right away is acknowledged and starts at the pointer.
    i2c.write(r::CR2, cr2(1, r::CR2_RD_WRN | r::CR2_AUTOEND | r::CR2_START), 4);
    ASSERT_TRUE(wait(r::ISR_RXNE | r::ISR_NACKF));
    EXPECT_FALSE(isr() & r::ISR_NACKF);
    // The pointer was set to 0x33 and moved on by the one byte read.
    EXPECT_EQ(eeprom->pointer(), 0x34);
}

TEST_F(I2cBus, PageWriteWrapsWithinItsEightBytePage) {
    const std::vector<std::uint8_t> data{0xD0, 0xD1, 0xD2, 0xD3, 0xD4, 0xD5, 0xD6, 0xD7, 0xD8, 0xD9};
    ASSERT_EQ(mem_write(0x06, data), Result::ok);
    const auto c = eeprom->contents();
    // 0xD0, 0xD1 land at 6 and 7; the rest starts over at 0 and 0xD8, 0xD9 overwrite 6 and 7.
    const std::array<std::uint8_t, 9> expected{0xD2, 0xD3, 0xD4, 0xD5, 0xD6, 0xD7, 0xD8, 0xD9, 0xFF};
    // Cell 8 is checked as well: it must stay 0xFF, since nothing may spill into the next page.
    for (unsigned i = 0; i < expected.size(); ++i) EXPECT_EQ(c[i], expected[i]) << "cell " << i;
}

TEST_F(I2cBus, SequentialReadRunsOnPastTheLastCellToTheFirst) {
    // Unlike a page write, a read crosses page borders, and its 8-bit pointer goes from 0xFF to
    // 0x00.
    auto init = blank();
    init[0xFE] = 1, init[0xFF] = 2, init[0x00] = 3, init[0x01] = 4;
    eeprom.emplace(ctx, init);
    i2c.attach(&*eeprom);
    std::vector<std::uint8_t> got;
    ASSERT_EQ(mem_read(0xFE, 4, got), Result::ok);
    EXPECT_EQ(got, (std::vector<std::uint8_t>{1, 2, 3, 4}));
}

TEST_F(I2cBus, BusTimeFollowsTimingRegisterAndKernelClock) {
    // 0x2000090E at 8 MHz: SCL low 5.625 us + high 3.75 us + synchronisation, about 100 kHz.
    const double bit_us = double(i2c.bit_ticks()) * 1e6 / double(ticks_per_second);
    // The prescaler field 2 gives steps of 3 / 8 MHz = 0.375 us; 15 of them low and 10 high make
    // 9.375 us, so the lower limit demands some synchronisation delay on top.
    EXPECT_GT(bit_us, 9.4);
    EXPECT_LT(bit_us, 10.5);

    const Ticks t0 = ctx.clock.now();
    ASSERT_EQ(mem_write(0x00, {1, 2}), Result::ok);
    // START, address, memory address, two data bytes (9 bits each with ACK), STOP.
    const double us = double(ctx.clock.now() - t0) * 1e6 / double(ticks_per_second);
    // Four bytes of 9 bits are 36, plus about one bit time each for START and STOP.
    EXPECT_NEAR(us, 38 * bit_us, bit_us);

    // The same TIMINGR on a 48 MHz kernel clock runs six times faster, less the fixed filter delay.
    i2c.write(r::CR1, 0, 4);
    ctx.i2c1_kernel_hz = 48'000'000;
    i2c.write(r::CR1, r::CR1_PE, 4);
    const double fast_us = double(i2c.bit_ticks()) * 1e6 / double(ticks_per_second);
    // 9.375 us / 6 is about 1.56 us; the tolerance covers the part of the delay that does not
    // scale with the clock.
    EXPECT_NEAR(fast_us, bit_us / 6, 0.2);
}

TEST_F(I2cBus, TimingRegisterIsLockedWhileEnabled) {
    const Ticks before = i2c.bit_ticks();
    i2c.write(r::TIMINGR, 0x1000'0101, 4);
    EXPECT_EQ(i2c.peek(r::TIMINGR), 0x2000'090Eu);
    EXPECT_EQ(i2c.bit_ticks(), before);
    ASSERT_EQ(ctx.misuse.size(), 1u);
    i2c.write(r::CR1, 0, 4);
    i2c.write(r::TIMINGR, 0x1000'0101, 4);
    EXPECT_EQ(i2c.peek(r::TIMINGR), 0x1000'0101u);
    // Still the one entry from the refused write: with PE clear the same write is accepted.
    EXPECT_EQ(ctx.misuse.size(), 1u);
}

TEST_F(I2cBus, ClearingPeAbortsTheTransferAndResetsFlags) {
    i2c.write(r::CR2, cr2(3, r::CR2_AUTOEND | r::CR2_START), 4);
    ASSERT_TRUE(wait(r::ISR_TXIS));
    i2c.write(r::TXDR, 0x08, 4);
    ASSERT_TRUE(wait(r::ISR_TXIS));
    i2c.write(r::TXDR, 0x77, 4);  // data byte on the wire
    i2c.write(r::CR1, 0, 4);
    EXPECT_EQ(isr(), r::ISR_reset);
    // Clearing PE also has to cancel the pending bus event, or the dropped byte would still
    // complete later.
    EXPECT_EQ(ctx.clock.next_due(), never);
    EXPECT_EQ(i2c.peek(r::CR2) & (r::CR2_START | r::CR2_STOP), 0u);

    // No STOP was seen on the bus: nothing is written, and the next transfer works.
    i2c.write(r::CR1, r::CR1_PE, 4);
    EXPECT_FALSE(eeprom->busy());
    ASSERT_EQ(mem_write(0x09, {0x42}), Result::ok);
    EXPECT_EQ(eeprom->contents()[0x08], 0xFF);
    EXPECT_EQ(eeprom->contents()[0x09], 0x42);
}

TEST_F(I2cBus, InterruptLineRisesOnlyForEnabledFlags) {
    std::vector<bool> levels;
    // Records each call, so a repeated level would show up as an extra element.
    ctx.set_irq = [&](int irq, bool level) {
        EXPECT_EQ(irq, I2c::irq_line);
        levels.push_back(level);
    };
    ASSERT_EQ(mem_write(0x00, {1}), Result::ok);
    EXPECT_TRUE(levels.empty()) << "no interrupt enables, no line";

    i2c.attach(nullptr);
    i2c.write(r::CR1, r::CR1_PE | r::CR1_NACKIE | r::CR1_STOPIE, 4);
    i2c.write(r::CR2, cr2(1, r::CR2_AUTOEND | r::CR2_START), 4);
    ASSERT_TRUE(wait(r::ISR_STOPF));
    // NACKF and STOPF are both enabled and both up, yet the shared line rises once.
    EXPECT_EQ(levels, std::vector<bool>{true});
    i2c.write(r::ICR, r::ICR_NACKCF, 4);
    EXPECT_EQ(levels, std::vector<bool>{true}) << "STOPF still holds the line";
    i2c.write(r::ICR, r::ICR_STOPCF, 4);
    EXPECT_EQ(levels, (std::vector<bool>{true, false}));
}

}  // namespace
}  // namespace sim
