// Key scanner: the debouncing state machine, driven sample by sample.
#include <gtest/gtest.h>

#include <string>

#include "app/key.hpp"
#include "panel_bench.hpp"

namespace {

// Drives the key state machine with chosen level samples, then through the simulated pins, and
// compares state and counters after each run. The Key array is global and outlives a test, so both
// fixtures zero it before the test body starts. In the first tests feed writes the levels and
// calls Key_Deal, and fields copies one key's values for comparison. The last tests let Key_Scan
// take the levels from the board instead.
void clearKeys() {
    for (auto& k : Key) {
        k.state = 0;
        k.level = 0;
        k.holdCnt = 0;
        k.releaseCnt = 0;
        k.handled = 0;
    }
}

// One Key_Deal per character ('1' high, '0' low) for key i; the others low.
void feed(unsigned i, const std::string& samples) {
    // Levels are set before Key_Deal runs, since a step judges the level it finds. The other keys
    // are lowered first, so feeding a second key later also gives low samples to the one fed
    // before.
    for (char s : samples) {
        for (auto& k : Key) k.level = 0;
        Key[i].level = s == '1' ? 1 : 0;
        Key_Deal();
    }
}

void feedHigh(unsigned i, unsigned n) { feed(i, std::string(n, '1')); }

struct Fields {
    unsigned state, holdCnt, releaseCnt, handled;
};
Fields fields(unsigned i) { return {Key[i].state, Key[i].holdCnt, Key[i].releaseCnt, Key[i].handled}; }
bool operator==(const Fields& a, const Fields& b) {
    return a.state == b.state && a.holdCnt == b.holdCnt && a.releaseCnt == b.releaseCnt && a.handled == b.handled;
}
// gtest finds this through argument-dependent lookup, so a failed comparison prints the four
// values by name instead of raw bytes.
void PrintTo(const Fields& f, std::ostream* os) {
    *os << "{state " << f.state << ", holdCnt " << f.holdCnt << ", releaseCnt " << f.releaseCnt << ", handled "
        << f.handled << "}";
}

class KeyDeal : public ::testing::Test {
protected:
    void SetUp() override { clearKeys(); }
};

// At five highs the state is still 0 and the stale mark is kept. The sixth moves to state 1 and
// clears the mark, so the new press starts unhandled.
TEST_F(KeyDeal, ConfirmsPressOnSixthConsecutiveHighSample) {
    Key[1].handled = 1;  // stale mark from an earlier press
    feedHigh(1, 5);
    EXPECT_EQ(fields(1), (Fields{0, 5, 0, 1}));
    feedHigh(1, 1);
    EXPECT_EQ(fields(1), (Fields{1, 6, 0, 0}));
}

struct SampleCase {
    const char* samples;
    Fields after;
};

class KeyDealIdle : public KeyDeal, public ::testing::WithParamInterface<SampleCase> {};

TEST_P(KeyDealIdle, LowSampleRestartsConfirmation) {
    feed(0, GetParam().samples);
    EXPECT_EQ(fields(0), GetParam().after) << GetParam().samples;
}

// In state 0 a low clears holdCnt, so 11011111 ends at 5 and not 7. In the last case the first
// five highs are lost, the next six confirm the press, and the final low is the first one counted
// towards release.
INSTANTIATE_TEST_SUITE_P(Bounces, KeyDealIdle,
                         ::testing::Values(SampleCase{"111110", {0, 0, 0, 0}},    // five highs are not enough
                                           SampleCase{"1", {0, 1, 0, 0}},
                                           SampleCase{"11011111", {0, 5, 0, 0}},  // bounce restarts the run
                                           SampleCase{"110111111", {1, 6, 0, 0}},
                                           SampleCase{"101010101010", {0, 0, 0, 0}},
                                           SampleCase{"1111101111110", {1, 6, 1, 0}}));

// The confirming highs count towards the hold: 6 + 494 = 500 is still state 1, and one more gives
// 501 and state 2. That step also drops the four counted lows and the handled mark.
TEST_F(KeyDeal, BecomesHeldAtThe501stHighSampleAndStaysAt501) {
    feedHigh(4, 6);
    Key[4].handled = 1;  // the menu acted on the press
    // lows while pressed neither count towards the hold nor reset it
    feed(4, "0000");
    feedHigh(4, 494);
    EXPECT_EQ(fields(4), (Fields{1, 500, 4, 1}));
    feedHigh(4, 1);
    EXPECT_EQ(fields(4), (Fields{2, 501, 0, 0}));
    feedHigh(4, 200);
    EXPECT_EQ(fields(4), (Fields{2, 501, 0, 0}));
}

// Highs in state 1 raise holdCnt but leave releaseCnt alone, so 6 + 5 highs give 11 beside five
// lows. The sixth low ends the press although the lows were never consecutive.
TEST_F(KeyDeal, ReleaseCountsLowSamplesCumulatively) {
    feedHigh(2, 6);
    Key[2].handled = 1;
    feed(2, "0101010101");  // five lows spread among highs
    EXPECT_EQ(fields(2), (Fields{1, 11, 5, 1}));
    feed(2, "0");
    EXPECT_EQ(fields(2), (Fields{0, 0, 0, 0}));
}

TEST_F(KeyDeal, HeldKeyReleasesOnSixthLowSample) {
    feedHigh(2, 501);
    ASSERT_EQ(Key[2].state, 2);
    feed(2, "00000");
    EXPECT_EQ(fields(2), (Fields{2, 501, 5, 0}));
    feed(2, "1111");  // highs do not reset the release count
    feed(2, "0");
    EXPECT_EQ(fields(2), (Fields{0, 0, 0, 0}));
}

TEST_F(KeyDeal, SpareKeyGoesThroughTheSameStatesAlone) {
    feedHigh(3, 6);
    EXPECT_EQ(fields(3), (Fields{1, 6, 0, 0}));
    feedHigh(3, 495);
    EXPECT_EQ(fields(3), (Fields{2, 501, 0, 0}));
    feed(3, "000000");
    EXPECT_EQ(fields(3), (Fields{0, 0, 0, 0}));
    for (unsigned i : {0u, 1u, 2u, 4u}) EXPECT_EQ(fields(i), (Fields{0, 0, 0, 0})) << "key " << i;
}

// Key_Scan samples the pins of the board, pressed = high.
class KeyScan : public ::testing::TestWithParam<unsigned> {
protected:
    void SetUp() override { clearKeys(); }
    bench::Bench board;
};

TEST_P(KeyScan, SamplesEachKeyFromItsOwnPin) {
    const unsigned pressed = GetParam();
    board.setKey(static_cast<bench::KeyName>(pressed), true);
    board.run([] {
        // Six scans are just enough to confirm a press, so state 1 below shows that one Key_Scan
        // both samples the pins and advances the state machine by one step.
        for (int i = 0; i < 6; ++i) Key_Scan();
    });
    for (unsigned i = 0; i < 5; ++i) {
        EXPECT_EQ(Key[i].level, i == pressed ? 1 : 0) << "key " << i;
        EXPECT_EQ(Key[i].state, i == pressed ? 1 : 0) << "key " << i;
    }
    board.setKey(static_cast<bench::KeyName>(pressed), false);
    board.run([] { Key_Scan(); });
    EXPECT_EQ(Key[pressed].level, 0);
    EXPECT_EQ(Key[pressed].releaseCnt, 1);
}

INSTANTIATE_TEST_SUITE_P(AllKeys, KeyScan, ::testing::Values(0u, 1u, 2u, 3u, 4u));

}  // namespace
