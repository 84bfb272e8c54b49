// The settings store against the board model's EEPROM on I2C1.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <memory>
#include <ostream>
#include <utility>
#include <vector>

#include "app/main.hpp"
#include "app/wave.hpp"
#include "board/peripherals.hpp"
#include "hal/mmio.hpp"
#include "sim/board.hpp"
#include "sim/host/host_engine.hpp"
#include "sim/host/power_up.hpp"
#include "store/setstore.hpp"

namespace {

using Bytes = std::array<std::uint8_t, 256>;
using Write = std::pair<int, int>;  // EEPROM address, value

Bytes blank() {
    Bytes b;
    b.fill(0xFF);
    return b;
}

// An initialised EEPROM holding the given waveform and PWM blocks.
Bytes stored(std::array<std::uint8_t, 7> wave, std::array<std::uint8_t, 4> pwm) {
    Bytes b = blank();
    b[0] = 3;
    for (int i = 0; i < 7; ++i) b[6 + i] = wave[i];
    for (int i = 0; i < 4; ++i) b[16 + i] = pwm[i];
    return b;
}

const std::vector<Write> defaultWrites = {
    {6, 0}, {7, 0}, {8, 5}, {9, 2}, {10, 0}, {11, 80}, {12, 0}, {16, 0}, {17, 5}, {18, 2}, {19, 50}, {0, 3},
};

class Store : public ::testing::Test {
protected:
    // Power-up with the board as the firmware sets it up for the store.
    void powerUp(bool present, const Bytes& contents, const sim::FaultPlan& faults = {}) {
        sim::BoardOptions o;
        o.eeprom_present = present;
        o.eeprom = contents;
        o.faults = faults;
        board = host::power_up(o);
        run([] {
            HAL_Init();
            SystemClock_Config();
            MX_GPIO_Init();
            MX_I2C1_Init();
        });
        board->clear_logs();
    }

    template <typename F>
    void run(F&& f) {
        ASSERT_TRUE(host::run_for(*board, board->now() + 10 * sim::ticks_per_second, std::forward<F>(f)))
            << "ran out of time";
    }

    void start() {
        scramble();
        run([] { at20c_Init(); });
    }

    // Settings as nothing would leave them, so loading is seen.
    static void scramble() {
        waveData = WaveParam{};
        waveData.codeNum = 1;
        waveData.precision = 9;
        waveData.freq = 0xEEEE;
        waveData.freqScale = 9;
        waveData.maxVal = 99;
        waveData.minVal = 99;
        pwmData = PwmParam{0xEEEE, 9, 199};
        switchWaveFlag = 0;
    }

    // Data writes on the bus: address phase plus one data byte.
    std::vector<Write> dataWrites() const {
        std::vector<Write> w;
        for (const auto& t : board->i2c_log()) {
            if (t.address7 == 0x50 && !t.read && t.acked && t.bytes.size() == 2) w.emplace_back(t.bytes[0], t.bytes[1]);
        }
        return w;
    }

    static void expectDefaults() {
        EXPECT_EQ(switchWaveFlag, 0);
        EXPECT_EQ(waveData.freq, 5);
        EXPECT_EQ(waveData.freqScale, 2);
        EXPECT_EQ(waveData.precision, 0);
        EXPECT_EQ(waveData.codeNum, 256);
        EXPECT_EQ(waveData.maxVal, 80);
        EXPECT_EQ(waveData.minVal, 0);
        EXPECT_EQ(pwmData.freq, 5);
        EXPECT_EQ(pwmData.freqScale, 2);
        EXPECT_EQ(pwmData.duty, 50);
    }

    std::unique_ptr<sim::Board> board;
};

}  // namespace

class BlankStore : public Store, public ::testing::WithParamInterface<std::uint8_t> {};

// Any marker but 3 counts as blank.
INSTANTIATE_TEST_SUITE_P(Markers, BlankStore, ::testing::Values(0xFF, 0x00, 0x02, 0x04, 0x83));

TEST_P(BlankStore, ReceivesDefaultsWithMarkerLastAndNextStartLoadsThem) {
    Bytes contents = blank();
    contents[0] = GetParam();
    powerUp(true, contents);
    start();
    EXPECT_EQ(atcworkflag, 0);
    expectDefaults();
    EXPECT_EQ(dataWrites(), defaultWrites);

    Bytes expected = contents;
    for (auto [a, v] : defaultWrites) expected[a] = static_cast<std::uint8_t>(v);
    const Bytes written = board->eeprom_contents();
    EXPECT_EQ(written, expected);

    powerUp(true, written);
    start();
    EXPECT_EQ(atcworkflag, 0);
    expectDefaults();
    EXPECT_TRUE(dataWrites().empty());
}

class StoredPrecision : public Store,
                        public ::testing::WithParamInterface<std::pair<std::uint8_t, std::uint16_t>> {};

// The loader's own rule: 128 samples for 1, 256 for anything else.
INSTANTIATE_TEST_SUITE_P(Counts, StoredPrecision,
                         ::testing::Values(std::pair<std::uint8_t, std::uint16_t>{0, 256},
                                           std::pair<std::uint8_t, std::uint16_t>{1, 128},
                                           std::pair<std::uint8_t, std::uint16_t>{2, 256}));

TEST_P(StoredPrecision, InitialisedEepromLoadsStoredValues) {
    const auto [precision, codeNum] = GetParam();
    powerUp(true, stored({2, 0x12, 0x34, 3, precision, 70, 10}, {0x01, 0x02, 5, 75}));
    start();
    EXPECT_EQ(atcworkflag, 0);
    EXPECT_EQ(switchWaveFlag, 2);
    EXPECT_EQ(waveData.freq, 0x1234);
    EXPECT_EQ(waveData.freqScale, 3);
    EXPECT_EQ(waveData.precision, precision);
    EXPECT_EQ(waveData.codeNum, codeNum);
    EXPECT_EQ(waveData.maxVal, 70);
    EXPECT_EQ(waveData.minVal, 10);
    EXPECT_EQ(pwmData.freq, 0x0102);
    EXPECT_EQ(pwmData.freqScale, 5);
    EXPECT_EQ(pwmData.duty, 75);
    EXPECT_TRUE(dataWrites().empty());
    // Loading leaves the shadows at the defaults.
    EXPECT_EQ(waveDataBack.freq, 5);
    EXPECT_EQ(waveDataBack.precision, 0);
    EXPECT_EQ(pwmDataBack.duty, 50);
    EXPECT_EQ(switchWaveFlagBack, 0);
}

struct RangeCase {
    const char* what;
    std::array<std::uint8_t, 7> wave;
    std::array<std::uint8_t, 4> pwm;
    std::uint8_t kind, scale, precision, maxVal, minVal;
    std::uint16_t codeNum;
    std::uint8_t pwmScale, duty;
};
void PrintTo(const RangeCase& c, std::ostream* os) { *os << c.what; }

class StoredRange : public Store, public ::testing::WithParamInterface<RangeCase> {};

INSTANTIATE_TEST_SUITE_P(
    Bytes, StoredRange,
    ::testing::Values(
        RangeCase{"at the limits", {3, 0, 9, 4, 2, 80, 80}, {0, 9, 6, 100}, 3, 4, 2, 80, 80, 256, 6, 100},
        RangeCase{"one past", {4, 0, 9, 5, 3, 81, 81}, {0, 9, 7, 101}, 0, 2, 0, 80, 0, 256, 2, 50},
        RangeCase{"far past", {0xFF, 0, 9, 0xFF, 0xFF, 0xFF, 0xFF}, {0, 9, 0xFF, 0xFF}, 0, 2, 0, 80, 0, 256, 2, 50},
        // left for the synthesis, which falls back to the full range
        RangeCase{"lower above upper", {1, 0, 9, 1, 1, 10, 70}, {0, 9, 0, 0}, 1, 1, 1, 10, 70, 128, 0, 0}));

TEST_P(StoredRange, OutOfRangeBytesLoadTheFieldDefault) {
    const RangeCase& c = GetParam();
    powerUp(true, stored(c.wave, c.pwm));
    start();
    EXPECT_EQ(atcworkflag, 0);
    EXPECT_EQ(switchWaveFlag, c.kind);
    EXPECT_EQ(waveData.freq, 9);
    EXPECT_EQ(waveData.freqScale, c.scale);
    EXPECT_EQ(waveData.precision, c.precision);
    EXPECT_EQ(waveData.codeNum, c.codeNum);
    EXPECT_EQ(waveData.maxVal, c.maxVal);
    EXPECT_EQ(waveData.minVal, c.minVal);
    EXPECT_EQ(pwmData.freq, 9);
    EXPECT_EQ(pwmData.freqScale, c.pwmScale);
    EXPECT_EQ(pwmData.duty, c.duty);
}

TEST_F(Store, UpdtaWritesChangedFieldsBigEndianOnceInFieldOrder) {
    powerUp(true, stored({0, 0, 5, 2, 0, 80, 0}, {0, 5, 2, 50}));
    start();
    run([] { at20c_updta(); });
    EXPECT_TRUE(dataWrites().empty()) << "nothing changed";

    // Changed in reverse of the write order, to see the order is the store's.
    pwmData.duty = 75;
    switchWaveFlag = 3;
    waveData.minVal = 7;
    waveData.freq = 0x1234;
    board->clear_logs();
    run([] { at20c_updta(); });
    EXPECT_EQ(dataWrites(), (std::vector<Write>{{7, 0x12}, {8, 0x34}, {12, 7}, {6, 3}, {19, 75}}));
    const Bytes e = board->eeprom_contents();
    EXPECT_EQ(e[7], 0x12);
    EXPECT_EQ(e[8], 0x34);
    EXPECT_EQ(waveDataBack.freq, 0x1234);

    board->clear_logs();
    run([] { at20c_updta(); });
    EXPECT_TRUE(dataWrites().empty()) << "a saved field is written once";
}

TEST_F(Store, FirstUpdtaAfterLoadingWritesFieldsThatDifferFromDefaults) {
    powerUp(true, stored({2, 0x12, 0x34, 2, 1, 80, 0}, {0, 5, 5, 50}));
    start();
    run([] { at20c_updta(); });
    EXPECT_EQ(dataWrites(), (std::vector<Write>{{7, 0x12}, {8, 0x34}, {10, 1}, {6, 2}, {18, 5}}));
}

TEST_F(Store, SingleWritesWaitOutTheWriteCycle) {
    powerUp(true, stored({0, 0, 5, 2, 0, 80, 0}, {0, 5, 2, 50}));
    start();
    run([] {
        at20c_FrequencyWrite(16, 0xABCD);
        at20c_oneFlagWrite(19, 99);
    });
    // Each byte is acknowledged: the 6 ms wait outlasts the device's write cycle.
    EXPECT_EQ(dataWrites(), (std::vector<Write>{{16, 0xAB}, {17, 0xCD}, {19, 99}}));
    std::vector<sim::Ticks> at;
    for (const auto& t : board->i2c_log()) {
        if (!t.read && t.acked && t.bytes.size() == 2) at.push_back(t.t);
    }
    ASSERT_EQ(at.size(), 3u);
    for (std::size_t i = 1; i < at.size(); ++i) EXPECT_GE(at[i] - at[i - 1], 6 * sim::ticks_per_ms);
    const Bytes e = board->eeprom_contents();
    EXPECT_EQ(e[16], 0xAB);
    EXPECT_EQ(e[17], 0xCD);
    EXPECT_EQ(e[19], 99);
}

TEST_F(Store, MissingEepromKeepsDefaultsAndSwitchesTheStoreOff) {
    powerUp(false, blank());
    start();
    EXPECT_NE(atcworkflag, 0);
    expectDefaults();
    // Two attempts at the marker, nothing else.
    const auto tries = board->i2c_log();
    EXPECT_GE(tries.size(), 2u);
    for (const auto& t : tries) EXPECT_FALSE(t.acked);

    waveData.freq = 77;
    pwmData.duty = 10;
    switchWaveFlag = 1;
    board->clear_logs();
    run([] {
        at20c_updta();
        at20c_oneFlagWrite(6, 1);
        at20c_FrequencyWrite(7, 0x1234);
        at20c_waveRead();
        at20c_pwmRead();
    });
    EXPECT_TRUE(board->i2c_log().empty());
    EXPECT_EQ(waveData.freq, 77);
    EXPECT_EQ(pwmData.duty, 10);
    EXPECT_EQ(switchWaveFlag, 1);
    EXPECT_EQ(waveDataBack.freq, 5);
    EXPECT_EQ(pwmDataBack.duty, 50);
    EXPECT_EQ(switchWaveFlagBack, 0);
}

// The device is made to refuse the first marker read only: a write just before
// leaves it in its write cycle, which ends between the two marker reads.
TEST_F(Store, MarkerReadThatSucceedsOnlyOnRetryKeepsDefaultsAndTheStoreWorking) {
    const Bytes contents = stored({2, 0x12, 0x34, 3, 1, 70, 10}, {0x01, 0x02, 5, 75});
    bool found = false;
    for (sim::Ticks lead = 0; lead <= 400 * sim::ticks_per_ms / 1000 && !found; lead += sim::ticks_per_ms / 100) {
        powerUp(true, contents);
        scramble();
        run([&] {
            std::uint8_t spare = 0xFF;
            HAL_I2C_Mem_Write(&hi2c1, 0xA0, 40, I2cMemAdd8Bit, &spare, 1, 1000);
            const sim::Ticks until = board->now() + 5 * sim::ticks_per_ms - lead;
            while (board->now() < until) mmio::cpu_relax();
            board->clear_logs();
            at20c_Init();
        });
        const auto log = board->i2c_log();
        found = log.size() >= 2 && !log[0].acked && log[1].acked;
        if (!found) continue;

        EXPECT_EQ(atcworkflag, 0);
        expectDefaults();
        // Two marker reads (address phase, then the read), nothing loaded or written.
        ASSERT_EQ(log.size(), 3u);
        EXPECT_FALSE(log[1].read);
        EXPECT_EQ(log[1].bytes, (std::vector<std::uint8_t>{0}));
        EXPECT_TRUE(log[2].read);
        EXPECT_EQ(log[2].bytes.size(), 1u);
        EXPECT_EQ(board->eeprom_contents(), contents);

        // The store stays on: a changed field is saved.
        pwmData.duty = 60;
        board->clear_logs();
        run([] { at20c_updta(); });
        EXPECT_EQ(dataWrites(), (std::vector<Write>{{19, 60}}));
    }
    EXPECT_TRUE(found) << "no lead time made only the first marker read fail";
}

// A block read the device refuses (here: inside its write cycle) leaves the
// settings as they were instead of loading junk.
TEST_F(Store, RefusedBlockReadsLeaveTheSettingsAlone) {
    powerUp(true, stored({2, 0x12, 0x34, 3, 1, 70, 10}, {0x01, 0x02, 5, 75}));
    start();
    ASSERT_EQ(waveData.freq, 0x1234);
    waveData.freq = 42;
    waveData.codeNum = 60;
    switchWaveFlag = 1;
    pwmData.duty = 33;
    board->clear_logs();
    run([] {
        std::uint8_t spare = 0xFF;
        HAL_I2C_Mem_Write(&hi2c1, 0xA0, 40, I2cMemAdd8Bit, &spare, 1, 1000);
        at20c_waveRead();
        at20c_pwmRead();
    });
    const auto log = board->i2c_log();
    ASSERT_EQ(log.size(), 3u);
    EXPECT_FALSE(log[1].acked);
    EXPECT_FALSE(log[2].acked);
    EXPECT_EQ(atcworkflag, 0);
    EXPECT_EQ(waveData.freq, 42);
    EXPECT_EQ(waveData.codeNum, 60);
    EXPECT_EQ(waveData.precision, 1);
    EXPECT_EQ(switchWaveFlag, 1);
    EXPECT_EQ(pwmData.freq, 0x0102);
    EXPECT_EQ(pwmData.duty, 33);
}

// The image a completed first use leaves on a blank device.
Bytes defaultImage() {
    Bytes b = blank();
    for (auto [a, v] : defaultWrites) b[a] = static_cast<std::uint8_t>(v);
    return b;
}

// A first-use write that goes wrong: not acknowledged at one of its three
// bytes (address, memory address, data), or power lost inside its write cycle.
struct FirstUseFault {
    unsigned write;  // 1..12, in the order of defaultWrites
    int byte;        // 0..2, or -1 for the power cut
};

void PrintTo(const FirstUseFault& f, std::ostream* os) {
    *os << "write " << f.write << (f.byte < 0 ? " power cut" : " byte " + std::to_string(f.byte));
}

class FirstUseFails : public Store, public ::testing::WithParamInterface<FirstUseFault> {};

std::vector<FirstUseFault> firstUseFaults() {
    std::vector<FirstUseFault> v;
    for (unsigned w = 1; w <= 12; ++w)
        for (int b = -1; b <= 2; ++b) v.push_back({w, b});
    return v;
}

INSTANTIATE_TEST_SUITE_P(EveryWrite, FirstUseFails, ::testing::ValuesIn(firstUseFaults()),
                         [](const ::testing::TestParamInfo<FirstUseFault>& i) {
                             return "Write" + std::to_string(i.param.write) +
                                    (i.param.byte < 0 ? std::string("PowerCut") : "Byte" + std::to_string(i.param.byte));
                         });

TEST_P(FirstUseFails, LeavesNoMarkedImageWithAWrongFieldAndTheNextStartCompletesIt) {
    const FirstUseFault f = GetParam();
    sim::FaultPlan faults;
    // Transfers 1 and 2 are the marker read (address phase, then the read).
    if (f.byte >= 0)
        faults.i2c_nack.push_back({2 + f.write, static_cast<std::uint32_t>(f.byte)});
    else
        faults.power_cut_write = f.write;
    powerUp(true, blank(), faults);
    scramble();
    const bool ran_out = !host::run_for(*board, board->now() + 10 * sim::ticks_per_second, [] { at20c_Init(); });
    expectDefaults();
    const Bytes left = board->eeprom_contents();
    if (f.byte >= 0) {
        EXPECT_FALSE(ran_out);
        EXPECT_NE(atcworkflag, 0) << "the store stays on after a refused write";
        // The writes before the refused one went through; nothing after it was tried.
        Bytes expected = blank();
        for (unsigned i = 0; i + 1 < f.write; ++i) expected[defaultWrites[i].first] = std::uint8_t(defaultWrites[i].second);
        EXPECT_EQ(left, expected);
        EXPECT_EQ(board->i2c_log().size(), 2 + f.write);
    } else {
        EXPECT_TRUE(ran_out) << "the run ends at the power cut";
        EXPECT_FALSE(board->powered());
    }
    if (left[0] == 3) {
        EXPECT_EQ(left, defaultImage()) << "marked, so every field must be in place";
    }

    powerUp(true, left);
    start();
    EXPECT_EQ(atcworkflag, 0);
    expectDefaults();
    EXPECT_EQ(board->eeprom_contents(), defaultImage());
}

// A bus that sticks part-way through first use costs one time-out per call,
// not two: the store turns off and leaves no marker.
TEST_F(Store, BusStuckDuringFirstUseTurnsTheStoreOffWithoutAMarker) {
    powerUp(true, blank());
    const sim::Ticks t0 = board->now();
    sim::FaultPlan faults;
    faults.i2c_stuck_at = t0 + 20 * sim::ticks_per_ms;  // after three of the writes
    powerUp(true, blank(), faults);
    ASSERT_EQ(board->now(), t0);
    start();
    EXPECT_NE(atcworkflag, 0);
    expectDefaults();
    const Bytes left = board->eeprom_contents();
    EXPECT_NE(left[0], 3);
    EXPECT_EQ(left[6], 0);
    const double took_ms = double(board->now() - t0) / double(sim::ticks_per_ms);
    EXPECT_GT(took_ms, 1000.0);
    EXPECT_LT(took_ms, 1030.0) << "the failed write's wait for a free bus and its transfer share one time-out";
}
