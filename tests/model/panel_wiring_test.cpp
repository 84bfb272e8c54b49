// The panel on the board: what reaches it depends on PB3/PB5's function and on
// the SPI1 settings, as on the glass.
#include <gtest/gtest.h>

#include <string>

#include "tests/model/board_bench.hpp"

namespace {

namespace g = reg::gpio;
namespace s = reg::spi;

// Defaults describe the link that works, so a case names only what it changes. The cases fill the
// fields by position, so their order matters.
struct Wiring {
    const char* what;
    unsigned pb3_mode = g::MODE_ALTERNATE, pb5_mode = g::MODE_ALTERNATE;
    unsigned pb5_af = 0;
    unsigned br = 1;  // 48 MHz / 4 = 12 MHz
    std::uint32_t cr1_extra = 0;
    // Stays true for a byte sent in a mode or at a rate the panel objects to: it still arrives,
    // and rule_break holds the complaint.
    bool received = true;
    std::string rule_break = {};  // the panel's, if any
};

TEST(PanelWiring, OnlyAnSpiLinkTheControllerAcceptsCarriesBytes) {
    const Wiring cases[] = {
        {"the firmware's set-up"},
        {"mode 3", g::MODE_ALTERNATE, g::MODE_ALTERNATE, 0, 1, s::CR1_CPOL | s::CR1_CPHA},
        {"mode 1", g::MODE_ALTERNATE, g::MODE_ALTERNATE, 0, 1, s::CR1_CPHA, true,
         "Byte 0x00 in SPI mode 1 (the controller samples on the rising edge: mode 0 or 3)"},
        {"24 MHz", g::MODE_ALTERNATE, g::MODE_ALTERNATE, 0, 0, 0, true,
         "Byte 0x00 at a 24.0 MHz write clock (the controller needs a period of 66 ns)"},
        {"PB3 a plain output", g::MODE_OUTPUT, g::MODE_ALTERNATE, 0, 1, 0, false},
        {"PB5 still an input", g::MODE_ALTERNATE, g::MODE_INPUT, 0, 1, 0, false},
        {"PB5 on AF1", g::MODE_ALTERNATE, g::MODE_ALTERNATE, 1, 1, 0, false},
    };
    for (const Wiring& c : cases) {
        SCOPED_TRACE(c.what);
        modeltest::Bench k;
        k.to_48mhz();
        k.clock_on(reg::rcc::AHBENR, reg::rcc::AHBENR_IOPAEN | reg::rcc::AHBENR_IOPBEN);
        k.clock_on(reg::rcc::APB2ENR, reg::rcc::APB2ENR_SPI1EN);
        // PB4 (reset) high, PA15 (D/C) low for a command byte.
        k.w(g::b_base + g::ODR, 1u << 4);
        // Four bits per pin, so PB5's field starts at bit 20. Set before MODER hands the pin over.
        k.w(g::b_base + g::AFRL, c.pb5_af << 20);
        // Two bits per pin: PB3 at 6, PB4 at 8, PB5 at 10. ODR already holds PB4 high, so reset
        // doesn't dip as the pin becomes an output.
        k.w(g::b_base + g::MODER, c.pb3_mode << 6 | g::MODE_OUTPUT << 8 | c.pb5_mode << 10);
        k.w(g::a_base + g::MODER, k.r(g::a_base + g::MODER) | g::MODE_OUTPUT << 30);
        k.run_for(10 * sim::ticks_per_ms);
        const std::uint32_t cr1 = s::CR1_MSTR | s::CR1_SSM | s::CR1_SSI | s::CR1_BIDIMODE | s::CR1_BIDIOE |
                                  c.br << s::CR1_BR_pos | c.cr1_extra;
        k.w(s::spi1_base + s::CR1, cr1);
        k.w(s::spi1_base + s::CR1, cr1 | s::CR1_SPE);
        // The one-byte access queues a single frame; a half-word would queue two and break the
        // count below.
        k.b.write(s::spi1_base + s::DR, 0x00, 1);  // NOP
        k.run_for(sim::ticks_per_ms);

        EXPECT_EQ(k.b.panel_traffic().size(), c.received ? 1u : 0u);
        const auto breaks = k.b.panel().rule_breaks;
        // The message is streamed only on failure, so front() is never called on an empty list.
        if (c.rule_break.empty())
            EXPECT_TRUE(breaks.empty()) << breaks.front();
        else
            EXPECT_EQ(breaks, std::vector<std::string>{c.rule_break});
        bool noted = false;
        for (const auto& m : k.b.misuse_log()) noted = noted || m.find("PB3/PB5") != std::string::npos;
        // Checked both ways: a byte that arrives must leave no such note.
        EXPECT_EQ(noted, !c.received) << "a byte the panel never saw is noted as misuse";
    }
}

}  // namespace
