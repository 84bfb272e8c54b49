// Panel link: the bytes, the data/command level and the waits on the wire.
#include <gtest/gtest.h>

#include <vector>

#include "display/lcd_init.hpp"
#include "panel_check.hpp"

namespace {

using bench::SpiByte;

// Compares the bytes that reach the simulated panel, each paired with its data/command level,
// against expected lists. The wire function strips the recorded traffic down to these pairs,
// leaving out the send times, so that lists can be compared exactly. The tests go from single
// writes to the address window and then to the full start-up sequence, where the times are read
// from the raw traffic instead.
struct Wire {
    std::uint8_t byte;
    bool dc;
};
bool operator==(const Wire& a, const Wire& b) { return a.byte == b.byte && a.dc == b.dc; }
void PrintTo(const Wire& w, std::ostream* os) { *os << bench::hex(w.byte) << (w.dc ? " data" : " cmd"); }

std::vector<Wire> wire(const std::vector<SpiByte>& traffic) {
    std::vector<Wire> out;
    for (const SpiByte& b : traffic) out.push_back({b.byte, b.dc});
    return out;
}

// These short names keep the byte tables below readable.
constexpr bool C = false;  // command: D/C low
constexpr bool D = true;   // data: D/C high

class LcdLink : public ::testing::Test {
protected:
    bench::Bench board;
};

// A 16-bit word is split into two data bytes, 0x7D then 0x7C, while the 8-bit call sends a single
// byte with no padding.
TEST_F(LcdLink, DataWordGoesHighByteFirstAndDataByteAlone) {
    board.run([] {
        LCD_WR_REG(0x2C);
        LCD_WR_DATA(0x7D7C);
        LCD_WR_DATA8(0xA5);
    });
    EXPECT_EQ(wire(board.traffic()), (std::vector<Wire>{{0x2C, C}, {0x7D, D}, {0x7C, D}, {0xA5, D}}));
}

struct WindowCase {
    std::uint16_t x0, y0, x1, y1;
    std::vector<Wire> bytes;
};

class LcdWindow : public LcdLink, public ::testing::WithParamInterface<WindowCase> {};

TEST_P(LcdWindow, SendsColumnsRowsThenMemoryWriteWithCommandsOnlyLow) {
    const WindowCase& c = GetParam();
    board.run([&] { LCD_Address_Set(c.x0, c.y0, c.x1, c.y1); });
    EXPECT_EQ(wire(board.traffic()), c.bytes);
}

// Both coordinates of an axis go out as 16-bit values, high byte first: 300 is sent as 0x01 0x2C
// and 400 as 0x01 0x90. The second case shows that nothing is clamped or swapped on the way.
INSTANTIATE_TEST_SUITE_P(
    Windows, LcdWindow,
    ::testing::Values(
        // one pixel
        WindowCase{10, 20, 10, 20,
                   {{0x2A, C}, {0x00, D}, {0x0A, D}, {0x00, D}, {0x0A, D},
                    {0x2B, C}, {0x00, D}, {0x14, D}, {0x00, D}, {0x14, D}, {0x2C, C}}},
        // past the edge and reversed: passed on as they are
        WindowCase{300, 5, 2, 400,
                   {{0x2A, C}, {0x01, D}, {0x2C, D}, {0x00, D}, {0x02, D},
                    {0x2B, C}, {0x00, D}, {0x05, D}, {0x01, D}, {0x90, D}, {0x2C, C}}}));

TEST(LcdInit, SendsResetSleepOutAndTheTableInOrder) {
    bench::Bench board(false);  // the panel still held in reset
    std::uint64_t start = 0;
    board.run([&] {
        // The clock is read inside the run, right before LCD_Init, so the wait measured below does
        // not include time spent before the call.
        start = board.now();
        LCD_Init();
    });
    const std::vector<Wire> expected = {
        {0x11, C},
        {0x36, C}, {0x00, D},
        {0x3A, C}, {0x05, D},
        {0xB2, C}, {0x0C, D}, {0x0C, D}, {0x00, D}, {0x33, D}, {0x33, D},
        {0xB7, C}, {0x35, D},
        {0xBB, C}, {0x32, D},
        {0xC2, C}, {0x01, D},
        {0xC3, C}, {0x15, D},
        {0xC4, C}, {0x20, D},
        {0xC6, C}, {0x0F, D},
        {0xD0, C}, {0xA4, D}, {0xA1, D},
        {0xE0, C}, {0xD0, D}, {0x08, D}, {0x0E, D}, {0x09, D}, {0x09, D}, {0x05, D}, {0x31, D},
                   {0x33, D}, {0x48, D}, {0x17, D}, {0x14, D}, {0x15, D}, {0x31, D}, {0x34, D},
        {0xE1, C}, {0xD0, D}, {0x08, D}, {0x0E, D}, {0x09, D}, {0x09, D}, {0x15, D}, {0x31, D},
                   {0x33, D}, {0x48, D}, {0x17, D}, {0x14, D}, {0x15, D}, {0x31, D}, {0x34, D},
        {0x21, C},
        {0x29, C},
    };
    const auto traffic = board.traffic();
    // This must stop the test on a mismatch, because the timing checks below index the first two
    // bytes.
    ASSERT_EQ(wire(traffic), expected);
    // 120 ms from reset to Sleep Out, 5 ms from Sleep Out to the next command
    EXPECT_GE(traffic[0].t - start, 120 * bench::ticksPerMs);
    // The second byte is the next command after 0x11, so the difference between their times
    // contains the wait.
    EXPECT_GE(traffic[1].t - traffic[0].t, 5 * bench::ticksPerMs);
    // front() is evaluated only when the check fails, and then the list has at least one entry.
    EXPECT_TRUE(board.ruleBreaks().empty()) << board.ruleBreaks().front();
    EXPECT_TRUE(board.panelOn());
    EXPECT_TRUE(board.panelInverted());
}

}  // namespace
