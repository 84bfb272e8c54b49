// The panel model fed byte by byte with its D/C and reset pins set by the test.
#include <gtest/gtest.h>

#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

#include "sim/core.hpp"
#include "sim/devices/panel.hpp"

namespace sim {
namespace {

// The defaults keep the panel's rules: 20 us is above the 10 us reset minimum, while 120 ms and 5
// ms are exactly the minimum waits.
struct InitTiming {
    double reset_low_us = 20;
    double to_sleep_out_ms = 120;
    double after_sleep_out_ms = 5;
};

// The test plays the board: the panel asks ctx for its D/C and reset levels and gets the members
// dc and rst, while bytes go straight to on_spi_byte(). Sending bytes takes no virtual time; only
// the wait functions move the clock, so each timing a rule measures is the sum of the waits in
// between.
class PanelLink : public ::testing::Test {
protected:
    PanelLink() {
        // Looks at the members when called, so setting dc just before a byte is enough to mark it
        // as command or data.
        ctx.pin_level = [this](PinId p) {
            if (p == Panel::dc_pin) return dc;
            if (p == Panel::reset_pin) return rst;
            return false;
        };
        panel.emplace(ctx);  // the board set-up holds reset low from the start
    }

    void set_reset(bool level) {
        // The level changes before the notification, so a panel that asks for the pin while
        // handling it sees the new value.
        rst = level;
        ctx.notify_pin(Panel::reset_pin, level);
    }
    // There are 48 ticks to a microsecond. Adding 0.5 rounds to the nearest tick; plain truncation
    // could end a wait one tick short of a limit the test means to hit exactly.
    void wait_us(double us) { ctx.clock.advance_to(ctx.clock.now() + Ticks(us * 48.0 + 0.5)); }
    void wait_ms(double ms) { wait_us(ms * 1000.0); }

    void cmd(std::uint8_t c, std::initializer_list<std::uint8_t> params = {}) {
        dc = false;
        panel->on_spi_byte(c);
        // D/C stays high after the command, so word() can follow directly and its bytes count as
        // data.
        dc = true;
        for (std::uint8_t p : params) panel->on_spi_byte(p);
    }
    void word(std::uint16_t w) {
        // The panel takes the high byte of a pixel first.
        panel->on_spi_byte(std::uint8_t(w >> 8));
        panel->on_spi_byte(std::uint8_t(w));
    }
    // Both ends belong to the window, and each coordinate goes out as two bytes, high first: 241
    // is 0x00, 0xF1. The closing 0x2C opens the memory write, so pixels can follow at once.
    void window(unsigned x0, unsigned y0, unsigned x1, unsigned y1) {
        auto hi = [](unsigned v) { return std::uint8_t(v >> 8); };
        auto lo = [](unsigned v) { return std::uint8_t(v); };
        cmd(0x2A, {hi(x0), lo(x0), hi(x1), lo(x1)});
        cmd(0x2B, {hi(y0), lo(y0), hi(y1), lo(y1)});
        cmd(0x2C);
    }

    // The firmware's start-up sequence, with its waits adjustable.
    void init(const InitTiming& t = {}) {
        set_reset(false);
        wait_us(t.reset_low_us);
        set_reset(true);
        wait_ms(t.to_sleep_out_ms);
        // Sleep Out. The wait before it counts from the release of reset, the wait after it holds
        // back the next command.
        cmd(0x11);
        wait_ms(t.after_sleep_out_ms);
        cmd(0x36, {0x00});
        // Selects 16-bit pixels, which word() relies on; after a reset the format is 0x66 and
        // pixel data would be reported.
        cmd(0x3A, {0x05});
        cmd(0xB2, {0x0C, 0x0C, 0x00, 0x33, 0x33});
        cmd(0xB7, {0x35});
        cmd(0xBB, {0x32});
        cmd(0xC2, {0x01});
        cmd(0xC3, {0x15});
        cmd(0xC4, {0x20});
        cmd(0xC6, {0x0F});
        cmd(0xD0, {0xA4, 0xA1});
        cmd(0xE0, {0xD0, 0x08, 0x0E, 0x09, 0x09, 0x05, 0x31, 0x33, 0x48, 0x17, 0x14, 0x15, 0x31, 0x34});
        cmd(0xE1, {0xD0, 0x08, 0x0E, 0x09, 0x09, 0x15, 0x31, 0x33, 0x48, 0x17, 0x14, 0x15, 0x31, 0x34});
        cmd(0x21);
        cmd(0x29);
    }

    const std::vector<std::string>& breaks() const { return panel->rule_breaks(); }

    Context ctx;
    bool dc = false, rst = false;
    std::optional<Panel> panel;
};

TEST_F(PanelLink, CleanInitSequenceBreaksNoRule) {
    init();
    const PanelView v = panel->view();
    // The message is evaluated only when the check fails, so front() is not called on an empty
    // list.
    EXPECT_TRUE(v.rule_breaks.empty()) << v.rule_breaks.front();
    EXPECT_TRUE(v.on);
    EXPECT_TRUE(v.inverted);
    EXPECT_FALSE(v.sleeping);
    EXPECT_EQ(panel->colmod(), 0x05);
    EXPECT_EQ(panel->traffic().size(), 15u + 43u);  // commands and their parameters
    EXPECT_FALSE(panel->traffic()[0].dc);
    EXPECT_EQ(panel->traffic()[0].byte, 0x11);
    EXPECT_TRUE(panel->traffic()[2].dc) << "MADCTL's parameter";
}

TEST_F(PanelLink, EachBrokenTimingRuleIsReportedWithItsMeasuredTime) {
    struct Case {
        InitTiming timing;
        std::vector<std::string> expected;
    };
    // Too short a wait can break two rules at once: 2 ms after Sleep Out is too early for the next
    // command and for Display On. The commands in between come at the same moment but are not
    // reported again.
    const Case cases[] = {
        {{5, 120, 5}, {"Reset pulse 5.0 us low (needs 10 us)"}},
        {{20, 80, 5}, {"Sleep Out 80.0 ms after reset released (needs 120 ms)"}},
        {{20, 120, 2},
         {"Command 0x36 2.0 ms after Sleep Out (needs 5 ms)", "Display On 2.0 ms after Sleep Out (needs 5 ms)"}},
        {{20, 1.5, 5},
         {"Command 0x11 1.5 ms after reset released (needs 5 ms)",
          "Sleep Out 1.5 ms after reset released (needs 120 ms)"}},
        {{10, 120, 5}, {}},  // exactly at the limits
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "reset " << c.timing.reset_low_us << " us, sleep out after "
                                        << c.timing.to_sleep_out_ms << " ms, then " << c.timing.after_sleep_out_ms
                                        << " ms");
        // A new panel starts with an empty list of broken rules. The clock and the pin levels
        // carry over from the case before, so init() pulls reset low again first.
        panel.emplace(ctx);
        init(c.timing);
        EXPECT_EQ(breaks(), c.expected);
        EXPECT_TRUE(panel->view().on) << "the panel still follows the commands";
    }
}

TEST_F(PanelLink, GlassShowsNothingUntilSleepOutHasTakenEffect) {
    // Display On without Sleep Out: the panel follows the command but shows nothing.
    set_reset(false);
    wait_us(20);
    set_reset(true);
    wait_ms(120);
    cmd(0x29);
    EXPECT_TRUE(panel->view().on);
    EXPECT_FALSE(panel->view().showing);
    EXPECT_EQ(breaks(), std::vector<std::string>{"Display On while the panel sleeps (before Sleep Out)"});
    // Sleep Out now: the picture comes 5 ms later.
    cmd(0x11);
    // 4.9 ms and the 0.1 ms below add up to exactly 5 ms, the moment the picture has to appear.
    wait_ms(4.9);
    EXPECT_FALSE(panel->view().showing) << "Sleep Out has not taken effect yet";
    wait_ms(0.1);
    EXPECT_TRUE(panel->view().showing);
    cmd(0x10);
    EXPECT_FALSE(panel->view().showing) << "asleep again";
    // Still the one report from Display On above; Sleep Out came 120 ms after reset and broke
    // nothing.
    EXPECT_EQ(breaks().size(), 1u);

    panel.emplace(ctx);
    init();
    EXPECT_TRUE(panel->view().showing);
    cmd(0x28);
    EXPECT_FALSE(panel->view().showing) << "Display Off";
    cmd(0x29);
    set_reset(false);
    wait_us(20);
    EXPECT_FALSE(panel->view().showing) << "reset held";
    EXPECT_TRUE(panel->view().sleeping);
    EXPECT_TRUE(breaks().empty()) << breaks().front();
}

TEST_F(PanelLink, ResetPulseShorterThanTheFilterIsAGlitch) {
    struct Case {
        double low_us;
        bool resets;
        std::vector<std::string> expected;
    };
    // Two limits are probed: below 5 us the pulse is ignored without a report, from 5 us to under
    // 10 us it resets but is reported, and from 10 us on it is a proper reset.
    const Case cases[] = {
        {1, false, {}},
        {4.9, false, {}},
        {5, true, {"Reset pulse 5.0 us low (needs 10 us)"}},
        {9, true, {"Reset pulse 9.0 us low (needs 10 us)"}},
        {10, true, {}},
        {1000, true, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.low_us << " us low");
        panel.emplace(ctx);
        init();
        window(0, 0, 0, 0);
        // A marker pixel: it survives a glitch and is replaced by the fill value in a real reset.
        word(0xABCD);
        // Leaves the timing rules of init() far behind, so what is reported below comes from this
        // pulse.
        wait_ms(200);
        set_reset(false);
        wait_us(c.low_us);
        // Checked while the pin is still low: the panel goes by the time the pin has been low,
        // without waiting for its release.
        EXPECT_EQ(panel->in_reset(), c.resets);
        set_reset(true);
        EXPECT_EQ(breaks(), c.expected);
        EXPECT_EQ(panel->pixel(0, 0), c.resets ? Panel::reset_fill : 0xABCD);
        EXPECT_EQ(panel->view().showing, !c.resets);
        // A glitch does not restart the 5 ms rule either.
        cmd(0x00);
        // After a real reset this command comes 0 ms after the release and adds one report. The 5
        // us case thus ends with two, the 4.9 us case with none.
        EXPECT_EQ(breaks().size(), c.expected.size() + (c.resets ? 1u : 0u));
    }
}

TEST_F(PanelLink, BytesCountOnlyOnALinkTheControllerAccepts) {
    // A received byte reaches the traffic record, and a taken one is also acted on. Bytes on a bad
    // link are received but not taken; with a pin not in SPI use they are neither.
    struct Case {
        const char* what;
        Panel::Link link;
        bool received, taken;
        std::string rule_break;
    };
    // As the labels show, a Link holds the use of PB3 and PB5, clock polarity and phase, the frame
    // size and the ticks per bit. At 48 MHz, 4 ticks give 12 MHz or 83.3 ns, which is above the 66
    // ns minimum, while 3 ticks give 62.5 ns.
    const Case cases[] = {
        {"mode 0 at 12 MHz", {true, true, false, false, 8, 4}, true, true, ""},
        {"mode 3", {true, true, true, true, 8, 4}, true, true, ""},
        {"16-bit frames", {true, true, false, false, 16, 4}, true, true, ""},
        {"16 MHz (62.5 ns)", {true, true, false, false, 8, 3}, true, false,
         "Byte 0x2C at a 16.0 MHz write clock (the controller needs a period of 66 ns)"},
        {"24 MHz", {true, true, false, false, 8, 2}, true, false,
         "Byte 0x2C at a 24.0 MHz write clock (the controller needs a period of 66 ns)"},
        {"mode 1", {true, true, false, true, 8, 4}, true, false,
         "Byte 0x2C in SPI mode 1 (the controller samples on the rising edge: mode 0 or 3)"},
        {"mode 2", {true, true, true, false, 8, 4}, true, false,
         "Byte 0x2C in SPI mode 2 (the controller samples on the rising edge: mode 0 or 3)"},
        {"12-bit frames", {true, true, false, false, 12, 4}, true, false,
         "Byte 0x2C in 12-bit SPI frames (the controller takes whole bytes)"},
        {"PB3 not SPI", {false, true, false, false, 8, 4}, false, false, ""},
        {"PB5 not SPI", {true, false, false, false, 8, 4}, false, false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        panel.emplace(ctx);
        // ctx outlives the cases, so misuse recorded by an earlier one has to be cleared before
        // counting.
        ctx.misuse.clear();
        init();
        window(0, 0, 1, 0);
        const std::size_t traffic = panel->traffic().size();
        dc = false;
        panel->on_spi_byte(0x2C, c.link);  // reopens the window when taken
        dc = true;
        panel->on_spi_byte(0x12);
        panel->on_spi_byte(0x34);
        // Three bytes were sent; the command is missing from the record if it was not received.
        EXPECT_EQ(panel->traffic().size(), traffic + 3 - (c.received ? 0 : 1));
        // init() opens no window, so the count is 1 from window() and becomes 2 if the tested 0x2C
        // is taken.
        EXPECT_EQ(panel->windows(), c.taken ? 2u : 1u);
        EXPECT_EQ(panel->pixel(0, 0), 0x1234) << "the open window takes the pixel either way";
        EXPECT_EQ(panel->bytes_not_received(), c.received ? 0u : 1u);
        // A byte that does not arrive is a misuse of the pins, not a broken panel rule, so it is
        // noted in ctx.
        EXPECT_EQ(ctx.misuse.size(), c.received ? 0u : 1u);
        if (c.rule_break.empty())
            EXPECT_TRUE(breaks().empty()) << breaks().front();
        else
            EXPECT_EQ(breaks(), std::vector<std::string>{c.rule_break});
    }
}

TEST_F(PanelLink, BytesWhileResetIsLowAreIgnoredAndReported) {
    init();
    set_reset(false);
    wait_us(50);
    cmd(0x29);
    cmd(0x21);
    set_reset(true);
    // Two commands were sent during the reset, but just the first is reported.
    ASSERT_EQ(breaks(), std::vector<std::string>{"Byte 0x29 sent while reset is held low"});
    const PanelView v = panel->view();
    EXPECT_FALSE(v.on) << "reset turned the display off";
    // init() had turned inversion on; the reset cleared it, and the 0x21 sent during the reset did
    // not turn it on again.
    EXPECT_FALSE(v.inverted);
    EXPECT_TRUE(v.sleeping);
    // The 58 bytes of init() plus the two ignored commands.
    EXPECT_EQ(panel->traffic().size(), 60u) << "traffic still records every byte";
}

TEST_F(PanelLink, MemoryWriteFillsWindowInRasterOrder) {
    init();
    window(10, 20, 12, 21);
    // The window is three columns by two rows, so the fourth pixel starts the second row.
    for (std::uint16_t px = 1; px <= 6; ++px) word(std::uint16_t(0x1000 + px));
    EXPECT_TRUE(panel->in_memory_write());
    EXPECT_EQ(panel->pixel(10, 20), 0x1001);
    EXPECT_EQ(panel->pixel(11, 20), 0x1002);
    EXPECT_EQ(panel->pixel(12, 20), 0x1003);
    EXPECT_EQ(panel->pixel(10, 21), 0x1004);
    EXPECT_EQ(panel->pixel(12, 21), 0x1006);
    // The neighbours to the right and below show that nothing ran over the edge.
    EXPECT_EQ(panel->pixel(13, 20), Panel::reset_fill);
    EXPECT_EQ(panel->pixel(10, 22), Panel::reset_fill);
    EXPECT_EQ(panel->pixels_written(), 6u);
    EXPECT_EQ(panel->windows(), 1u);
    cmd(0x2A, {0, 0, 0, 0});
    EXPECT_FALSE(panel->in_memory_write()) << "any command ends memory write";
    EXPECT_TRUE(breaks().empty());
}

TEST_F(PanelLink, OnePixelWindowTakesThePixelAndWrapsOntoIt) {
    init();
    // Drops the bytes of init(), so index 0 below is the first byte of the window.
    panel->clear_traffic();
    window(10, 20, 10, 20);
    const std::vector<std::pair<std::uint8_t, bool>> wire{{0x2A, false}, {0x00, true}, {0x0A, true}, {0x00, true},
                                                          {0x0A, true},  {0x2B, false}, {0x00, true}, {0x14, true},
                                                          {0x00, true},  {0x14, true},  {0x2C, false}};
    ASSERT_EQ(panel->traffic().size(), wire.size());
    for (unsigned i = 0; i < wire.size(); ++i) {
        EXPECT_EQ(panel->traffic()[i].byte, wire[i].first) << i;
        EXPECT_EQ(panel->traffic()[i].dc, wire[i].second) << i;
    }
    word(0x7D7C);
    EXPECT_EQ(panel->pixel(10, 20), 0x7D7C);
    // A second pixel finds the window full and goes back to its only cell.
    word(0xF800);
    EXPECT_EQ(panel->pixel(10, 20), 0xF800);
    EXPECT_EQ(panel->pixel(11, 20), Panel::reset_fill);
    EXPECT_EQ(panel->pixel(10, 21), Panel::reset_fill);
}

TEST_F(PanelLink, WindowWrapsBackToItsStartAfterLastPixel) {
    init();
    window(0, 0, 1, 1);
    // Four pixels fill the 2 by 2 window and the fifth overwrites the first.
    for (std::uint16_t px : {1, 2, 3, 4, 5}) word(px);
    EXPECT_EQ(panel->pixel(0, 0), 5);
    EXPECT_EQ(panel->pixel(1, 0), 2);
    EXPECT_EQ(panel->pixel(0, 1), 3);
    EXPECT_EQ(panel->pixel(1, 1), 4);
    EXPECT_EQ(panel->pixel(0, 2), Panel::reset_fill);
}

TEST_F(PanelLink, PixelsOutsideTheScreenAreDropped) {
    init();
    // Columns 238 to 241 and rows 239 to 240 make eight cells, of which just the first two are on
    // the screen.
    window(238, 239, 241, 240);
    for (std::uint16_t px = 1; px <= 8; ++px) word(px);
    EXPECT_EQ(panel->pixel(238, 239), 1);
    EXPECT_EQ(panel->pixel(239, 239), 2);
    EXPECT_EQ(panel->pixel(0, 0), Panel::reset_fill) << "no wrap onto the screen";
    EXPECT_EQ(panel->pixel(238, 0), Panel::reset_fill);
    // Dropped pixels count as written too: 8 in total, 6 of them dropped.
    EXPECT_EQ(panel->pixels_written(), 8u);
    EXPECT_EQ(panel->pixels_dropped(), 6u);
    EXPECT_TRUE(breaks().empty());
}

TEST_F(PanelLink, WindowEndingBeforeItsStartIsFineWithoutPixels) {
    init();
    window(10, 10, 9, 9);  // a fill of zero size still sends its window
    // A new command ends the memory write before any pixel arrived, which is why the reversed
    // window is not reported.
    cmd(0x2A, {0, 0, 0, 10});
    EXPECT_TRUE(breaks().empty());
    window(10, 10, 9, 9);
    word(0x1234);
    word(0x1234);
    // Two pixels were sent, but the window is reported once.
    ASSERT_EQ(breaks().size(), 1u);
    EXPECT_EQ(breaks()[0], "Pixel data into a window that ends before it starts (columns 10..9, rows 10..9)");
    EXPECT_EQ(panel->pixel(10, 10), Panel::reset_fill);
}

TEST_F(PanelLink, DisplayFlagsFollowTheirCommands) {
    init();
    struct Step {
        std::uint8_t command;
        bool on, inverted, sleeping;
    };
    // The steps build on each other, starting from on, inverted and awake after init(). The last
    // one shows that Sleep In leaves the on and inverted flags alone.
    for (const Step s : {Step{0x20, true, false, false}, Step{0x28, false, false, false},
                         Step{0x21, false, true, false}, Step{0x29, true, true, false},
                         Step{0x10, true, true, true}}) {
        cmd(s.command);
        const PanelView v = panel->view();
        EXPECT_EQ(v.on, s.on) << int(s.command);
        EXPECT_EQ(v.inverted, s.inverted) << int(s.command);
        EXPECT_EQ(v.sleeping, s.sleeping) << int(s.command);
    }
    EXPECT_TRUE(breaks().empty());
}

TEST_F(PanelLink, ProtocolFaultsAreReportedOnceEach) {
    init();
    // Both data bytes are too many, but only the first is reported.
    cmd(0x29, {0x01, 0x02});   // data for a command without parameters
    cmd(0x99, {0x01});         // unknown command; its data is not reported again
    cmd(0x2A, {0x00, 0x05});   // short of parameters, noticed at the next command
    cmd(0x3A, {0x66});
    // The format is 0x66 by now, so the first pixel is reported and the second is not reported
    // again.
    window(0, 0, 3, 0);
    word(1);
    word(2);
    panel->on_spi_byte(0x03);  // half a pixel
    // The half pixel is noticed when a command ends the memory write; until then its second byte
    // could still come.
    cmd(0x00);
    const std::vector<std::string> expected{
        "Data byte 0x01 after command 0x29, which expects no more",
        "Unknown command 0x99",
        "Command 0x2A got 2 of 4 parameter bytes",
        "Pixel data without 16-bit pixel format (COLMOD 0x66)",
        "Memory write ended in the middle of a pixel",
    };
    EXPECT_EQ(breaks(), expected);
}

TEST_F(PanelLink, SoftwareResetRestartsTheTimingRules) {
    init();
    // Software reset. It starts the same 5 ms and 120 ms waits as the reset pin, so Sleep Out
    // after 2 ms breaks both rules.
    cmd(0x01);
    wait_ms(2);
    cmd(0x11);
    const std::vector<std::string> expected{
        "Command 0x11 2.0 ms after software reset (needs 5 ms)",
        "Sleep Out 2.0 ms after software reset (needs 120 ms)",
    };
    EXPECT_EQ(breaks(), expected);
    EXPECT_FALSE(panel->view().on);
}

TEST_F(PanelLink, HardwareResetRefillsFrameMemory) {
    init();
    window(0, 0, 0, 0);
    word(0xFFFF);
    set_reset(false);
    wait_us(20);
    set_reset(true);
    EXPECT_EQ(panel->pixel(0, 0), Panel::reset_fill);
    // Back from the 0x05 set by init() to the reset value.
    EXPECT_EQ(panel->colmod(), 0x66);
}

TEST_F(PanelLink, TrafficRecordsTimeOfEachByte) {
    init();
    panel->clear_traffic();
    wait_ms(1);
    const Ticks t = ctx.clock.now();
    cmd(0x2C);
    word(0xABCD);
    ASSERT_EQ(panel->traffic().size(), 3u);
    // Sending took no virtual time, so the command carries exactly the time read before it.
    EXPECT_EQ(panel->traffic()[0].t, t);
    EXPECT_FALSE(panel->traffic()[0].dc);
    EXPECT_EQ(panel->traffic()[2].byte, 0xCD);
    EXPECT_TRUE(panel->traffic()[2].dc);
}

// A long run must not grow without bound: the traffic record keeps only its
// most recent bytes, and a flood of broken rules is listed up to a limit.
TEST_F(PanelLink, RecordsStayBoundedInLongRuns) {
    init();
    window(0, 0, 239, 239);
    cmd(0x2C);
    // Emptied after the commands, so the record below holds pixel bytes alone.
    panel->clear_traffic();
    const std::size_t pixels = Panel::traffic_limit;  // two bytes each: twice the limit
    // The value is the index plus 0x1234, cut to 16 bits. It repeats every 65536 pixels, so pixel
    // 2^18 is 0x1234 again and the last one, just before a repeat, is 0x1233.
    for (std::size_t i = 0; i < pixels; ++i) word(static_cast<std::uint16_t>(i + 0x1234));
    const auto& t = panel->traffic();
    ASSERT_EQ(t.size(), Panel::traffic_limit);
    // Kept: the second half of the pixels, high byte of the first one first.
    EXPECT_EQ(t.front().byte, 0x12) << "pixel 2^18 is 0x1234";
    EXPECT_EQ(t.back().byte, 0x33) << "the last pixel is 0x1233";
    EXPECT_TRUE(t.front().dc);
    // One more pixel: the oldest two bytes go, the order stays.
    word(0xABCD);
    const auto after = panel->traffic();
    ASSERT_EQ(after.size(), Panel::traffic_limit);
    // Pixel 2^18 has gone with both its bytes, so the record still starts at a high byte.
    EXPECT_EQ(after[0].byte, 0x12);
    EXPECT_EQ(after[1].byte, 0x35) << "pixel 2^18 + 1 is 0x1235";
    EXPECT_EQ(after[after.size() - 2].byte, 0xAB);
    EXPECT_EQ(after.back().byte, 0xCD);

    // Each unknown command is one broken rule, so this makes twice as many as the list takes.
    for (unsigned i = 0; i < 2 * Panel::rule_break_limit; ++i) cmd(0xEE);  // unknown command each time
    const auto breaks = panel->view().rule_breaks;
    // The extra entry is a closing note that further reports are not listed.
    ASSERT_EQ(breaks.size(), Panel::rule_break_limit + 1);
    EXPECT_NE(breaks.back().find("not listed"), std::string::npos);
}

}  // namespace
}  // namespace sim
