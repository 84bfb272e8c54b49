// I2C memory read and write against a register-level stand-in of the I2C
// master with a 256-byte memory device behind it.
#include <gtest/gtest.h>

#include <array>
#include <vector>

#include "hal/hal.hpp"
#include "hal/regmap.hpp"
#include "hal_fake_bus.hpp"

namespace {

using namespace reg;
// Runs the blocking I2C memory calls against a small model of the master and its memory device.
// Register writes drive the model, which raises the status flags that the driver polls; reads of
// the status and receive registers are answered from the model instead of the stored values. Tests
// then compare the recorded START words, the transmitted bytes and the memory contents with what
// the call should have caused. Switches for an absent device and a stuck bus lead into the error
// and time-out paths.
constexpr std::uint32_t base = i2c::i2c1_base;

std::uint32_t nbytes(std::uint32_t cr2) { return (cr2 & i2c::CR2_NBYTES) >> i2c::CR2_NBYTES_pos; }

// A START in CR2 loads the byte count and raises TXIS or RXNE. Each byte moved through TXDR or
// RXDR calls next(), which asks for another byte or raises the flag that ends the block. The
// driver sees all this only through isr, so a flag that is not raised here keeps it waiting.
class I2cFake {
public:
    I2cFake() {
        bus.on_read = [this](std::uint32_t a) -> std::optional<std::uint32_t> {
            if (a == base + i2c::ISR) return isr;
            if (a == base + i2c::RXDR) return receive();
            return std::nullopt;
        };
        // Addresses become offsets from the I2C base; an access to some other peripheral gives an
        // offset that matches no branch in written().
        bus.on_write = [this](std::uint32_t a, std::uint32_t v, unsigned) { written(a - base, v); };
        // Every cell gets a different value, so reading from a wrong address shows up. Cell 0x10,
        // for example, holds 0x4A.
        for (unsigned i = 0; i < mem.size(); ++i) mem[i] = static_cast<std::uint8_t>(i ^ 0x5A);
        handle.instance = base;
        handle.init.timing = 0x2000090E;
        handle.init.addressingMode = I2cAddressing7Bit;
        // Marking the handle ready lets the transfers run without an Init call.
        handle.state = HalStateReady;
    }

    fake::Bus bus;
    I2cHandle handle{};
    std::array<std::uint8_t, 256> mem{};
    bool present = true;
    bool stuck = false;
    std::uint32_t isr = i2c::ISR_TXE;
    std::vector<std::uint32_t> starts;  // CR2 at each START
    std::vector<std::uint8_t> tx;       // bytes written to TXDR
    unsigned peripheral_resets = 0;

private:
    void written(std::uint32_t off, std::uint32_t v) {
        // Switching PE off drops all pending flags, as a software reset of the peripheral does.
        // Each CR1 write with PE clear counts as one reset.
        if (off == i2c::CR1 && !(v & i2c::CR1_PE)) {
            isr = i2c::ISR_TXE;
            ++peripheral_resets;
        } else if (off == i2c::ICR) {
            if (v & i2c::ICR_NACKCF) isr &= ~i2c::ISR_NACKF;
            if (v & i2c::ICR_STOPCF) isr &= ~i2c::ISR_STOPF;
        } else if (off == i2c::CR2 && (v & i2c::CR2_START)) {
            starts.push_back(v);
            // The bus stored the value before calling the hook, so the bit can be cleared in regs
            // here.
            bus.regs[base + i2c::CR2] &= ~i2c::CR2_START;  // cleared once the address is out
            isr &= ~i2c::ISR_TC;
            // The START is recorded but no flag follows, so the driver can only run into its
            // time-out.
            if (stuck) return;
            if (!present) {
                // An absent device gives a NACK followed by a STOP, and both flags stay set until
                // the driver clears them through ICR or resets the peripheral.
                isr |= i2c::ISR_NACKF | i2c::ISR_STOPF;
                return;
            }
            reading_ = v & i2c::CR2_RD_WRN;
            // Only a write transfer begins with the memory address. A read goes on from pointer_,
            // which the preceding address write has set.
            first_ = !reading_;
            load(v);
        } else if (off == i2c::CR2 && (isr & i2c::ISR_TCR)) {
            // After a full block with RELOAD, writing CR2 without START supplies the next count,
            // and the direction stays as it was.
            isr &= ~i2c::ISR_TCR;
            load(v);
        } else if (off == i2c::TXDR) {
            // Cleared before next() runs, because next() may raise the flag again for the
            // following byte.
            isr &= ~i2c::ISR_TXIS;
            tx.push_back(static_cast<std::uint8_t>(v));
            if (first_) {
                pointer_ = static_cast<std::uint8_t>(v);
                first_ = false;
            } else {
                // pointer_ is eight bits wide, so after cell 255 it wraps to cell 0.
                mem[pointer_++] = static_cast<std::uint8_t>(v);
            }
            next();
        }
    }
    void load(std::uint32_t cr2) {
        // The count must be at least 1: next() decrements left_ before testing it, and 0 would
        // wrap to a huge number.
        left_ = nbytes(cr2);
        reload_ = cr2 & i2c::CR2_RELOAD;
        autoend_ = cr2 & i2c::CR2_AUTOEND;
        isr |= reading_ ? i2c::ISR_RXNE : i2c::ISR_TXIS;
    }
    std::uint32_t receive() {
        const std::uint32_t v = mem[pointer_++];
        isr &= ~i2c::ISR_RXNE;
        next();
        return v;
    }
    // Counts one byte as done. A 300-byte read goes as 255 bytes with RELOAD, ending in TCR, then
    // 45 bytes with AUTOEND, ending in STOPF. With neither bit set the bus is held at TC for a
    // repeated START.
    void next() {
        if (--left_ > 0) {
            isr |= reading_ ? i2c::ISR_RXNE : i2c::ISR_TXIS;
        } else if (reload_) {
            isr |= i2c::ISR_TCR;
        } else if (autoend_) {
            isr |= i2c::ISR_STOPF;
        } else {
            isr |= i2c::ISR_TC;
        }
    }

    bool reading_ = false, first_ = false, reload_ = false, autoend_ = false;
    std::uint32_t left_ = 0;
    std::uint8_t pointer_ = 0;
};

TEST(I2cMemRead, WritesTheAddressThenReadsAfterARepeatedStart) {
    I2cFake bus;
    std::uint8_t out[4] = {};
    ASSERT_EQ(HAL_I2C_Mem_Read(&bus.handle, 0xA1, 0x10, I2cMemAdd8Bit, out, 4, 1000), HalOk);

    for (unsigned i = 0; i < 4; ++i) EXPECT_EQ(out[i], bus.mem[0x10 + i]) << i;
    ASSERT_EQ(bus.starts.size(), 2u);
    // Address phase: write of one byte, no STOP (held at TC).
    EXPECT_EQ(bus.starts[0] & i2c::CR2_SADD, 0xA1u & i2c::CR2_SADD);
    EXPECT_EQ(nbytes(bus.starts[0]), 1u);
    EXPECT_FALSE(bus.starts[0] & (i2c::CR2_RD_WRN | i2c::CR2_AUTOEND));
    EXPECT_EQ(bus.tx, (std::vector<std::uint8_t>{0x10}));
    // Data phase: read of four bytes ended by an automatic STOP.
    EXPECT_TRUE(bus.starts[1] & i2c::CR2_RD_WRN);
    EXPECT_TRUE(bus.starts[1] & i2c::CR2_AUTOEND);
    EXPECT_EQ(nbytes(bus.starts[1]), 4u);
    // The model never drops STOPF by itself when a transfer ends, so the driver must have cleared
    // it.
    EXPECT_FALSE(bus.isr & i2c::ISR_STOPF) << "STOPF left set";
    EXPECT_EQ(bus.handle.state, HalStateReady);
}

TEST(I2cMemWrite, SendsAddressAndDataInOneTransferEndedByAutomaticStop) {
    I2cFake bus;
    std::uint8_t data[2] = {0x07, 0x08};
    ASSERT_EQ(HAL_I2C_Mem_Write(&bus.handle, 0xA0, 0x05, I2cMemAdd8Bit, data, 2, 1000), HalOk);

    ASSERT_EQ(bus.starts.size(), 1u);
    // One address byte and two data bytes share a single count.
    EXPECT_EQ(nbytes(bus.starts[0]), 3u);
    EXPECT_TRUE(bus.starts[0] & i2c::CR2_AUTOEND);
    EXPECT_FALSE(bus.starts[0] & i2c::CR2_RD_WRN);
    EXPECT_EQ(bus.tx, (std::vector<std::uint8_t>{0x05, 0x07, 0x08}));
    EXPECT_EQ(bus.mem[5], 0x07);
    EXPECT_EQ(bus.mem[6], 0x08);
    EXPECT_FALSE(bus.isr & i2c::ISR_STOPF);
}

TEST(I2cMem, AbsentDeviceReturnsErrorClearsTheFlagsAndTheNextTransferWorks) {
    I2cFake bus;
    bus.present = false;
    std::uint8_t b = 0x33;
    EXPECT_EQ(HAL_I2C_Mem_Read(&bus.handle, 0xA1, 0, I2cMemAdd8Bit, &b, 1, 1000), HalError);
    EXPECT_FALSE(bus.isr & (i2c::ISR_NACKF | i2c::ISR_STOPF));
    EXPECT_TRUE(bus.handle.errorCode & I2cErrorNack);
    EXPECT_EQ(HAL_I2C_Mem_Write(&bus.handle, 0xA0, 0, I2cMemAdd8Bit, &b, 1, 1000), HalError);
    EXPECT_FALSE(bus.isr & (i2c::ISR_NACKF | i2c::ISR_STOPF));
    EXPECT_TRUE(bus.tx.empty()) << "nothing may be written after a NACK";

    // Both failures must leave the handle and the flags usable, and a good transfer resets the
    // error code.
    bus.present = true;
    EXPECT_EQ(HAL_I2C_Mem_Read(&bus.handle, 0xA1, 3, I2cMemAdd8Bit, &b, 1, 1000), HalOk);
    EXPECT_EQ(b, bus.mem[3]);
    EXPECT_EQ(bus.handle.errorCode, I2cErrorNone);
}

TEST(I2cMem, StalledBusTimesOutAfterTheCallersTimeAndIsResetForTheNext) {
    I2cFake bus;
    bus.stuck = true;
    bus.bus.relaxes_per_tick = 4;
    // Set after the fake is built, because the bus constructor puts the tick back to 0. Four
    // relax() calls make one tick.
    uwTick = 100;
    std::uint8_t b = 0;
    EXPECT_EQ(HAL_I2C_Mem_Read(&bus.handle, 0xA1, 0, I2cMemAdd8Bit, &b, 1, 1000), HalTimeout);
    const std::uint32_t waited = uwTick - 100u;
    EXPECT_GT(waited, 1000u);
    EXPECT_LE(waited, 1002u);
    EXPECT_TRUE(bus.handle.errorCode & I2cErrorTimeout);
    // The timed-out call resets the peripheral once, and the next check makes sure that it is
    // switched on again.
    EXPECT_EQ(bus.peripheral_resets, 1u);
    EXPECT_TRUE(bus.bus.regs[base + i2c::CR1] & i2c::CR1_PE) << "left disabled";

    bus.stuck = false;
    EXPECT_EQ(HAL_I2C_Mem_Read(&bus.handle, 0xA1, 9, I2cMemAdd8Bit, &b, 1, 1000), HalOk);
    EXPECT_EQ(b, bus.mem[9]);
}

// The caller's time-out bounds the whole call: a bus that frees late leaves
// the transfer only what is left of it.
TEST(I2cMem, WaitForAFreeBusAndTheTransferShareOneTimeOut) {
    for (const bool read : {true, false}) {
        SCOPED_TRACE(read ? "read" : "write");
        I2cFake bus;
        bus.stuck = true;
        bus.bus.relaxes_per_tick = 4;
        uwTick = 100;
        bus.isr |= i2c::ISR_BUSY;
        // The bus frees after 600 ticks, which leaves about 400 for the transfer. A fresh time-out
        // for the transfer would end near 1600 and fail the upper bound.
        bus.bus.on_relax = [&] {
            if (uwTick - 100u >= 600u) bus.isr &= ~i2c::ISR_BUSY;
        };
        std::uint8_t b = 0;
        const HalStatus s = read ? HAL_I2C_Mem_Read(&bus.handle, 0xA1, 0, I2cMemAdd8Bit, &b, 1, 1000)
                                 : HAL_I2C_Mem_Write(&bus.handle, 0xA0, 0, I2cMemAdd8Bit, &b, 1, 1000);
        EXPECT_EQ(s, HalTimeout);
        EXPECT_EQ(bus.starts.size(), 1u) << "the transfer began once the bus was free";
        const std::uint32_t waited = uwTick - 100u;
        EXPECT_GT(waited, 1000u);
        EXPECT_LE(waited, 1002u);
    }
}

TEST(I2cMem, TransfersLongerThan255BytesReloadTheCount) {
    I2cFake bus;
    std::vector<std::uint8_t> out(300);
    ASSERT_EQ(HAL_I2C_Mem_Read(&bus.handle, 0xA1, 0, I2cMemAdd8Bit, out.data(), 300, 1000), HalOk);
    // The device address wraps, so out[256] must equal mem[0].
    for (unsigned i = 0; i < 300; ++i) ASSERT_EQ(out[i], bus.mem[i % 256]) << i;
    // One START for the address and one for the data; the reload adds none.
    ASSERT_EQ(bus.starts.size(), 2u);
    EXPECT_EQ(nbytes(bus.starts[1]), 255u);
    EXPECT_TRUE(bus.starts[1] & i2c::CR2_RELOAD);
    EXPECT_FALSE(bus.starts[1] & i2c::CR2_AUTOEND);
}

TEST(I2cMem, RefusesBadRequestsWithoutTouchingTheBus) {
    I2cFake bus;
    std::uint8_t b = 0;
    EXPECT_EQ(HAL_I2C_Mem_Read(&bus.handle, 0xA1, 0, I2cMemAdd8Bit, nullptr, 1, 1000), HalError);
    EXPECT_EQ(HAL_I2C_Mem_Read(&bus.handle, 0xA1, 0, I2cMemAdd8Bit, &b, 0, 1000), HalError);
    EXPECT_EQ(HAL_I2C_Mem_Write(&bus.handle, 0xA0, 0, 3, &b, 1, 1000), HalError);
    bus.handle.state = HalStateReset;
    // A handle that is not ready is reported as busy, not as a bad argument.
    EXPECT_EQ(HAL_I2C_Mem_Write(&bus.handle, 0xA0, 0, I2cMemAdd8Bit, &b, 1, 1000), HalBusy);
    EXPECT_TRUE(bus.starts.empty());
}

TEST(I2cFilters, ChangeOnlyWhileThePeripheralIsOff) {
    I2cFake bus;
    bus.bus.regs[base + i2c::CR1] = i2c::CR1_PE;
    ASSERT_EQ(HAL_I2CEx_ConfigAnalogFilter(&bus.handle, I2cAnalogFilterDisable), HalOk);
    ASSERT_EQ(HAL_I2CEx_ConfigDigitalFilter(&bus.handle, 3), HalOk);
    const auto w = bus.bus.writes_to(base + i2c::CR1);
    // Three writes per filter: PE off, the new setting with PE still off, then PE on.
    ASSERT_EQ(w.size(), 6u);
    for (unsigned i = 0; i < 2; ++i) {
        EXPECT_FALSE(w[3 * i].value & i2c::CR1_PE) << "filter " << i << " written with PE on";
        EXPECT_FALSE(w[3 * i + 1].value & i2c::CR1_PE);
        EXPECT_TRUE(w[3 * i + 2].value & i2c::CR1_PE);
    }
    // Setting the digital filter must keep the analog setting made before it.
    EXPECT_EQ(bus.bus.regs[base + i2c::CR1], i2c::CR1_PE | i2c::CR1_ANFOFF | (3u << i2c::CR1_DNF_pos));
    // The digital filter field is four bits wide, so 15 is the largest value.
    EXPECT_EQ(HAL_I2CEx_ConfigDigitalFilter(&bus.handle, 16), HalError);
}

}  // namespace
