// The SPI layout of the dump in every clock mode and bit order, read by
// sigrok-cli's SPI decoder set to the same mode; a dump that begins while a
// frame is on the wire begins with that frame.
#include <gtest/gtest.h>

#include "hal/regmap.hpp"
#include "tests/model/board_bench.hpp"
#include "tests/support/vcd_tools.hpp"

namespace {

namespace s = reg::spi;

struct Mode {
    const char* name;
    bool cpol, cpha, lsb_first;
    unsigned br;
};

class VcdSpiMode : public ::testing::TestWithParam<Mode> {};

TEST_P(VcdSpiMode, SigrokInTheSameModeReadsTheBytesWritten) {
    const Mode& m = GetParam();
    const std::vector<std::uint8_t> bytes = {0xA5, 0x00, 0xFF, 0x3C, 0x81, 0x7E, 0x01, 0x80};
    modeltest::Bench bench;
    sim::Board& b = bench.b;
    const testing_support::TempDir dir;
    const std::string vcd = dir / "spi.vcd";

    // The first frame goes out 1 ms after reset at PCLK 8 MHz; the dump is
    // asked to begin three bits into it.
    const sim::Ticks start = sim::ticks_per_ms;
    const sim::Ticks bit = (sim::Ticks{2} << m.br) * 6;
    std::string error;
    auto writer = runner::VcdWriter::open(vcd, start + 3 * bit, error);
    ASSERT_TRUE(writer) << error;
    writer->attach(b);

    bench.clock_on(reg::rcc::APB2ENR, 1u << 12);
    const std::uint32_t cr1 = s::CR1_MSTR | s::CR1_SSM | s::CR1_SSI | s::CR1_BIDIMODE | s::CR1_BIDIOE |
                              (m.br << s::CR1_BR_pos) | (m.cpol ? s::CR1_CPOL : 0u) | (m.cpha ? s::CR1_CPHA : 0u) |
                              (m.lsb_first ? s::CR1_LSBFIRST : 0u);
    bench.w(s::spi1_base + s::CR1, cr1);
    bench.w(s::spi1_base + s::CR1, cr1 | s::CR1_SPE);
    b.idle_until(start);
    for (std::uint8_t v : bytes) {
        while (!(bench.r(s::spi1_base + s::SR) & s::SR_TXE)) b.idle_until(b.next_event());
        b.write(s::spi1_base + s::DR, v, 1);
    }
    while (bench.r(s::spi1_base + s::SR) & s::SR_BSY) b.idle_until(b.next_event());
    bench.run_for(sim::ticks_per_ms);
    ASSERT_EQ(writer->finish(b.now()), "");
    EXPECT_EQ(writer->dump_start(), start) << "the dump begins with the frame on the wire";
    EXPECT_EQ(writer->late_changes(), 0u);

    using W = runner::VcdWriter;
    const std::string dec = std::string("spi:clk=") + W::name(W::sck) + ":mosi=" + W::name(W::mosi) +
                            ":cpol=" + (m.cpol ? "1" : "0") + ":cpha=" + (m.cpha ? "1" : "0") +
                            ":bitorder=" + (m.lsb_first ? "lsb-first" : "msb-first");
    std::vector<std::uint8_t> decoded;
    for (const std::string& l : vcd_tools::sigrok(vcd, {dec}, "spi=mosi-data")) {
        unsigned v = 0;
        if (std::sscanf(l.c_str(), "spi-1: %x", &v) == 1) decoded.push_back(static_cast<std::uint8_t>(v));
    }
    EXPECT_EQ(vcd_tools::hex(decoded), vcd_tools::hex(bytes));

    // SCK returns to its idle level (CPOL) once a bit, at the programmed rate.
    const vcd_tools::Dump d = vcd_tools::read_dump(testing_support::read_file(vcd));
    EXPECT_EQ(d.initial.at(W::name(W::sck)), m.cpol ? "1" : "0");
    const auto idle = vcd_tools::edges_to(d, W::name(W::sck), m.cpol ? "1" : "0");
    EXPECT_EQ(idle.size(), 8 * bytes.size());
    EXPECT_NEAR(double(vcd_tools::usual_interval(idle)), double(runner::vcd_ns(bit)), 1.0);
    std::string last_sck;
    for (const auto& [t, n, v] : d.changes)
        if (n == W::name(W::sck)) last_sck = v;
    EXPECT_EQ(last_sck, m.cpol ? "1" : "0");
}

INSTANTIATE_TEST_SUITE_P(Modes, VcdSpiMode,
                         ::testing::Values(Mode{"Mode0MsbFirstPclkBy4", false, false, false, 1},
                                           Mode{"Mode3MsbFirstPclkBy16", true, true, false, 3},
                                           Mode{"Mode1LsbFirstPclkBy2", false, true, true, 0},
                                           Mode{"Mode2LsbFirstPclkBy256", true, false, true, 7}),
                         [](const ::testing::TestParamInfo<Mode>& i) { return std::string(i.param.name); });

}  // namespace
