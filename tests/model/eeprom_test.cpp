// The EEPROM device on its own, driven through the bus events a master makes.
#include <gtest/gtest.h>

#include <array>

#include "sim/core.hpp"
#include "sim/devices/eeprom.hpp"

namespace sim {
namespace {

// Puts a simulated EEPROM through the start, byte and stop calls a master makes, then checks its
// stored bytes, its address pointer and the time it stays silent after a write. The fixture fills
// cells with their own index, so an untouched cell is recognisable by its value. Tests write
// through one helper and then read the contents or move the shared clock, which decides when the
// device answers again.
class EepromDevice : public ::testing::Test {
protected:
    EepromDevice() : rom(ctx, initial()) {}

    static std::array<std::uint8_t, 256> initial() {
        std::array<std::uint8_t, 256> a;
        for (unsigned i = 0; i < a.size(); ++i) a[i] = std::uint8_t(i);
        return a;
    }

    // The first byte after the start sets the memory pointer, so an empty list only moves it. With
    // stop = false the transfer stays open and its data is not yet programmed.
    bool write(std::uint8_t mem, std::initializer_list<std::uint8_t> data, bool stop = true) {
        if (!rom.start(Eeprom::bus_address, false)) return false;
        rom.write_byte(mem);
        for (std::uint8_t b : data) rom.write_byte(b);
        if (stop) rom.stop();
        return true;
    }

    // Must be declared before rom, whose constructor takes it.
    Context ctx;
    Eeprom rom;
};

TEST_F(EepromDevice, AnswersOnlyItsOwnAddress) {
    EXPECT_FALSE(rom.start(0x51, false));
    EXPECT_FALSE(rom.start(0x50 ^ 0x08, true));
    EXPECT_FALSE(rom.write_byte(0x00)) << "not addressed, does not acknowledge";
    EXPECT_TRUE(rom.start(0x50, true));
}

TEST_F(EepromDevice, WriteCycleLastsFiveMillisecondsFromStop) {
    ctx.clock.advance_to(1000);
    ASSERT_TRUE(write(0x10, {0xAA}));
    EXPECT_EQ(rom.contents()[0x10], 0xAA);
    EXPECT_TRUE(rom.busy());
    // One tick short of the full cycle, both directions must still be refused.
    ctx.clock.advance_to(1000 + Eeprom::write_cycle - 1);
    EXPECT_FALSE(rom.start(0x50, true));
    EXPECT_FALSE(rom.start(0x50, false));
    ctx.clock.advance_to(1000 + Eeprom::write_cycle);
    EXPECT_TRUE(rom.start(0x50, true));
}

TEST_F(EepromDevice, DataEndedByRepeatedStartIsNotWritten) {
    ASSERT_TRUE(write(0x20, {0x01, 0x02}, /*stop=*/false));
    ASSERT_TRUE(rom.start(0x50, true));
    rom.stop();
    EXPECT_EQ(rom.contents()[0x20], 0x20);
    EXPECT_EQ(rom.contents()[0x21], 0x21);
    EXPECT_FALSE(rom.busy());
    EXPECT_EQ(rom.write_cycles(), 0u);
    // Nor does it ride along with the next write that ends properly.
    ASSERT_TRUE(write(0x30, {0x03}, /*stop=*/false));
    ASSERT_TRUE(write(0x40, {0x04}));
    EXPECT_EQ(rom.contents()[0x30], 0x30);
    EXPECT_EQ(rom.contents()[0x40], 0x04);
}

TEST_F(EepromDevice, ReadContinuesFromWherePointerWasSet) {
    ASSERT_TRUE(write(0x7E, {}));  // set pointer
    ASSERT_TRUE(rom.start(0x50, true));
    EXPECT_EQ(rom.read_byte(), 0x7E);
    EXPECT_EQ(rom.read_byte(), 0x7F);
    rom.stop();
    // A new read without setting the pointer goes on from there.
    ASSERT_TRUE(rom.start(0x50, true));
    EXPECT_EQ(rom.read_byte(), 0x80);
    rom.stop();
}

TEST_F(EepromDevice, PointerAfterPageWriteStaysInsideThePage) {
    ASSERT_TRUE(write(0x0E, {0xA0, 0xA1, 0xA2}));
    EXPECT_EQ(rom.contents()[0x0E], 0xA0);
    EXPECT_EQ(rom.contents()[0x0F], 0xA1);
    // The third byte wraps from 0x0F back to 0x08, not on to 0x10, which leaves the pointer at
    // 0x09.
    EXPECT_EQ(rom.contents()[0x08], 0xA2);
    EXPECT_EQ(rom.contents()[0x10], 0x10);
    EXPECT_EQ(rom.pointer(), 0x09);
}

}  // namespace
}  // namespace sim
