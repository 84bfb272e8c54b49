// SPI transmit and set-up against a register-level stand-in of the SPI with
// its 4-frame TX FIFO and shifter.
#include <gtest/gtest.h>

#include <deque>
#include <vector>

#include "hal/hal.hpp"
#include "hal/regmap.hpp"
#include "hal_fake_bus.hpp"

namespace {

using namespace reg;
constexpr std::uint32_t SR = spi::spi1_base + spi::SR;
constexpr std::uint32_t DR = spi::spi1_base + spi::DR;
constexpr std::uint32_t CR1 = spi::spi1_base + spi::CR1;
constexpr std::uint32_t CR2 = spi::spi1_base + spi::CR2;

// One frame leaves the shifter per relax(); TXE while the FIFO is at most half full.
class SpiFake {
public:
    SpiFake() {
        bus.on_read = [this](std::uint32_t a) -> std::optional<std::uint32_t> {
            if (a == SR) return status();
            return std::nullopt;
        };
        bus.on_write = [this](std::uint32_t a, std::uint32_t v, unsigned bytes) {
            if (a != DR) return;
            widths.push_back(bytes);
            if (fifo.size() > 2) ++overruns;  // written without TXE
            fifo.push_back(static_cast<std::uint8_t>(v));
            if (bytes == 2) fifo.push_back(static_cast<std::uint8_t>(v >> 8));
        };
        bus.on_relax = [this] {
            if (stuck) return;
            if (shifting) {
                sent.push_back(shifter);
                shifting = false;
            }
            if (!fifo.empty()) {
                shifter = fifo.front();
                fifo.pop_front();
                shifting = true;
            }
        };
        handle.instance = spi::spi1_base;
        handle.init.mode = SpiModeMaster;
        handle.init.direction = SpiDirection1Line;
        handle.init.dataSize = 8;
        handle.init.nss = SpiNssSoft;
        handle.init.baudRatePrescaler = 1;
        handle.init.nssPulseMode = 1;
        handle.state = HalStateReady;
    }

    std::uint32_t status() const {
        std::uint32_t s = 0;
        if (fifo.size() <= 2) s |= spi::SR_TXE;
        const std::uint32_t level = fifo.size() >= 4 ? 3u : static_cast<std::uint32_t>(fifo.size());
        s |= level << spi::SR_FTLVL_pos;
        if (shifting || !fifo.empty()) s |= spi::SR_BSY;
        return s;
    }
    bool idle() const { return fifo.empty() && !shifting; }
    // The link frees and forgets what went before.
    void free_again() {
        stuck = false;
        fifo.clear();
        shifting = false;
        sent.clear();
        widths.clear();
    }

    fake::Bus bus;
    SpiHandle handle{};
    std::deque<std::uint8_t> fifo;
    std::uint8_t shifter = 0;
    bool shifting = false;
    bool stuck = false;
    std::vector<std::uint8_t> sent;
    std::vector<unsigned> widths;
    unsigned overruns = 0;
};

TEST(SpiTransmit, PushesOneFramePerByteWriteAndReturnsOnlyWhenTheLastBitIsOut) {
    SpiFake spi;
    std::vector<std::uint8_t> bytes{0x2A, 0x00, 0x0A, 0x00, 0x0A, 0x2B, 0x00, 0x14, 0x00, 0x14, 0x2C};
    ASSERT_EQ(HAL_SPI_Transmit(&spi.handle, bytes.data(), static_cast<std::uint16_t>(bytes.size()), 500), HalOk);

    EXPECT_TRUE(spi.idle()) << "returned with frames still in the FIFO or shifter";
    EXPECT_EQ(spi.sent, bytes);
    EXPECT_EQ(spi.widths, std::vector<unsigned>(bytes.size(), 1u)) << "DR must be written one byte at a time";
    EXPECT_EQ(spi.overruns, 0u) << "a byte was written while TXE was low";
    EXPECT_EQ(spi.handle.state, HalStateReady);
}

TEST(SpiTransmit, SwitchesTheSpiOnAndTheSingleLineToOutput) {
    SpiFake spi;
    std::uint8_t b = 0x11;
    ASSERT_EQ(HAL_SPI_Transmit(&spi.handle, &b, 1, 500), HalOk);
    EXPECT_TRUE(spi.bus.regs[CR1] & spi::CR1_SPE);
    EXPECT_TRUE(spi.bus.regs[CR1] & spi::CR1_BIDIOE);
}

TEST(SpiTransmit, StalledLinkTimesOutAfterTheCallersTimeAndStaysUsable) {
    SpiFake spi;
    spi.stuck = true;
    spi.bus.relaxes_per_tick = 3;
    uwTick = 7000;
    std::uint8_t bytes[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    EXPECT_EQ(HAL_SPI_Transmit(&spi.handle, bytes, 8, 500), HalTimeout);
    const std::uint32_t waited = uwTick - 7000u;
    EXPECT_GT(waited, 500u);
    EXPECT_LE(waited, 502u);
    EXPECT_EQ(spi.handle.state, HalStateReady);
    EXPECT_NE(spi.handle.errorCode, SpiErrorNone);

    spi.free_again();
    EXPECT_EQ(HAL_SPI_Transmit(&spi.handle, bytes, 2, 500), HalOk);
    EXPECT_EQ(spi.sent, (std::vector<std::uint8_t>{1, 2}));
}

// Once a call has timed out, a link whose FIFO is still full is stuck: later
// calls give up at once instead of each waiting out the time-out again.
TEST(SpiTransmit, LinkStillStuckAfterATimeOutGivesUpAtOnce) {
    for (const SpiDirection direction : {SpiDirection1Line, SpiDirection2Lines}) {
        SCOPED_TRACE(direction == SpiDirection1Line ? "one line" : "two lines");
        SpiFake spi;
        spi.handle.init.direction = direction;
        spi.stuck = true;
        spi.bus.relaxes_per_tick = 3;
        uwTick = 100;
        std::uint8_t bytes[2] = {1, 2};
        // The first calls fill the FIFO behind the stuck frame, each waiting 500 ms.
        unsigned waits = 0;
        for (int i = 0; i < 4; ++i) {
            const std::uint32_t before = uwTick;
            EXPECT_EQ(HAL_SPI_Transmit(&spi.handle, bytes, 2, 500), HalTimeout);
            if (uwTick - before > 500u) ++waits;
        }
        EXPECT_EQ(waits, 1u);
        EXPECT_EQ(spi.handle.state, HalStateReady);
        EXPECT_NE(spi.handle.errorCode, SpiErrorNone);

        // Free again: the next call goes through and clears the error.
        spi.free_again();
        EXPECT_EQ(HAL_SPI_Transmit(&spi.handle, bytes, 2, 500), HalOk);
        EXPECT_EQ(spi.sent, (std::vector<std::uint8_t>{1, 2}));
        EXPECT_EQ(spi.handle.errorCode, SpiErrorNone);
    }
}

// After a transfer has left the SPI on and idle, a pixel (2 bytes) is one
// half-word write into the empty FIFO and one poll for idle.
TEST(SpiTransmit, AShortTransferAfterTheFirstIsOneHalfWordWriteAndStillEndsIdle) {
    SpiFake spi;
    std::uint8_t first = 0x2C;
    ASSERT_EQ(HAL_SPI_Transmit(&spi.handle, &first, 1, 500), HalOk);
    spi.widths.clear();
    spi.sent.clear();
    std::uint8_t pixel[2] = {0x7D, 0x7C};
    ASSERT_EQ(HAL_SPI_Transmit(&spi.handle, pixel, 2, 500), HalOk);
    EXPECT_TRUE(spi.idle());
    EXPECT_EQ(spi.sent, (std::vector<std::uint8_t>{0x7D, 0x7C})) << "high byte first, as given";
    EXPECT_EQ(spi.widths, std::vector<unsigned>{2u});
    EXPECT_EQ(spi.overruns, 0u);
    EXPECT_EQ(spi.handle.state, HalStateReady);
    EXPECT_EQ(spi.handle.errorCode, SpiErrorNone);

    // Init switches the SPI off: the next transfer switches it on again.
    spi.handle.state = HalStateReset;
    ASSERT_EQ(HAL_SPI_Init(&spi.handle), HalOk);
    spi.widths.clear();
    ASSERT_EQ(HAL_SPI_Transmit(&spi.handle, pixel, 2, 500), HalOk);
    EXPECT_TRUE(spi.bus.regs[CR1] & spi::CR1_SPE);
    EXPECT_EQ(spi.widths, (std::vector<unsigned>{1u, 1u}));
}

TEST(SpiTransmit, AShortTransferOnAStalledLinkTimesOutAndTheNextOneStartsAfresh) {
    SpiFake spi;
    std::uint8_t first = 0x2C;
    ASSERT_EQ(HAL_SPI_Transmit(&spi.handle, &first, 1, 500), HalOk);
    spi.stuck = true;
    spi.bus.relaxes_per_tick = 3;
    uwTick = 100;
    std::uint8_t pixel[2] = {1, 2};
    EXPECT_EQ(HAL_SPI_Transmit(&spi.handle, pixel, 2, 500), HalTimeout);
    // The time-out counts from when the inline poll gives up (its reads take
    // a few hundred cycles on the chip; here each read is a third of a tick).
    EXPECT_GT(uwTick - 100u, 500u);
    EXPECT_LE(uwTick - 100u, 503u + 2u * hal::spi_inline_polls / 3u);
    EXPECT_NE(spi.handle.errorCode, SpiErrorNone);
    EXPECT_EQ(spi.handle.state, HalStateReady);

    // Bytes may still sit in the FIFO: the next call waits for TXE again.
    spi.free_again();
    EXPECT_EQ(HAL_SPI_Transmit(&spi.handle, pixel, 2, 500), HalOk);
    EXPECT_EQ(spi.sent, (std::vector<std::uint8_t>{1, 2}));
    EXPECT_EQ(spi.widths, (std::vector<unsigned>{1u, 1u}));
    EXPECT_EQ(spi.handle.errorCode, SpiErrorNone);
}

TEST(SpiTransmit, RefusesEmptyOrMissingDataAndAnUninitialisedHandle) {
    SpiFake spi;
    std::uint8_t b = 0;
    EXPECT_EQ(HAL_SPI_Transmit(&spi.handle, nullptr, 1, 500), HalError);
    EXPECT_EQ(HAL_SPI_Transmit(&spi.handle, &b, 0, 500), HalError);
    EXPECT_EQ(HAL_SPI_Transmit(nullptr, &b, 1, 500), HalError);
    spi.handle.state = HalStateReset;
    EXPECT_EQ(HAL_SPI_Transmit(&spi.handle, &b, 1, 500), HalBusy);
    EXPECT_TRUE(spi.widths.empty());
}

TEST(SpiInit, ProgramsMasterSingleLineTransmitMode0With8BitFrames) {
    SpiFake spi;
    spi.handle.state = HalStateReset;
    ASSERT_EQ(HAL_SPI_Init(&spi.handle), HalOk);
    EXPECT_EQ(spi.bus.regs[CR1], spi::CR1_MSTR | (1u << spi::CR1_BR_pos) | spi::CR1_SSM | spi::CR1_SSI |
                                     spi::CR1_BIDIMODE | spi::CR1_BIDIOE);
    EXPECT_EQ(spi.bus.regs[CR2], (spi::DS_8BIT << spi::CR2_DS_pos) | spi::CR2_FRXTH | spi::CR2_NSSP);
    EXPECT_EQ(spi.handle.state, HalStateReady);
    // The SPI stays off until the first transfer.
    EXPECT_FALSE(spi.bus.regs[CR1] & spi::CR1_SPE);
}

}  // namespace
