// The project's own image on the emulated core and the board model.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>

#include "tests/image/fixture_runs.hpp"
#include "tests/support/run_process.hpp"

namespace {

// Only tells whether something exists at the path; whether it loads and runs shows up later, as
// the status of the run.
bool image_built() {
    struct stat st {};
    return ::stat(testing_support::chip_image.c_str(), &st) == 0;
}

// Runs the image once for the whole suite, since each test only inspects the state that run left
// behind. No test may advance the engine or the board, or the others would depend on test order.
class RealImage : public testing::Test {
protected:
    static void SetUpTestSuite() {
        // Without an image run_ stays null, which is what SetUp tests for.
        if (image_built()) run_ = new image_test::FixtureRun(image_test::run_image(testing_support::chip_image, 4000));
    }
    static void TearDownTestSuite() {
        delete run_;
        // Under --gtest_repeat the suite is set up again; a stale pointer would get past the check
        // in SetUp if the image had gone by then.
        run_ = nullptr;
    }
    void SetUp() override {
        // A skip in SetUp keeps the test body from running, so the tests use run_ without checking
        // it.
        if (!run_) GTEST_SKIP() << "no image at " << testing_support::chip_image << " (build the chip preset)";
    }
    static image_test::FixtureRun* run_;
};
image_test::FixtureRun* RealImage::run_ = nullptr;

TEST_F(RealImage, BootsIntoTheMainLoopWithoutFault) {
    // Comes first so that a failed run reports its own error text.
    ASSERT_EQ(run_->status, 0) << run_->stderr_text;
    const auto& calls = run_->engine->profile().calls;
    const auto menu = std::find_if(calls.begin(), calls.end(), [](const auto& c) { return c.name == "menu"; });
    // ASSERT, not EXPECT: the lines below dereference the iterator, and then first_entry.
    ASSERT_NE(menu, calls.end());
    ASSERT_TRUE(menu->first_entry);
    EXPECT_GT(menu->cycles.count(), 1000u);  // passes of the main loop completed
    // Start-up runs the clock switch, the panel and the store before the loop.
    EXPECT_GT(*menu->first_entry, 48'000'000u);
    EXPECT_TRUE(run_->board->panel().on);
    EXPECT_TRUE(run_->board->panel().rule_breaks.empty());
    EXPECT_EQ(run_->board->misuse_count(), 0u);
}

TEST_F(RealImage, ReadsTheDefaultSettingsFromFirmwareMemoryAfterBlankStart) {
    const runner::FirmwareState st = run_->engine->firmware_state();
    EXPECT_EQ(st.kind, 0);
    EXPECT_EQ(st.wave.codeNum, 256);
    EXPECT_EQ(st.wave.precision, 0);
    // Mantissa and power of ten: 5 with a scale of 2 is 5 x 10^2 = 500 Hz.
    EXPECT_EQ(st.wave.freq, 5);
    EXPECT_EQ(st.wave.freqScale, 2);
    EXPECT_EQ(st.wave.maxVal, 80);
    EXPECT_EQ(st.wave.minVal, 0);
    EXPECT_EQ(st.pwm.freq, 5);
    EXPECT_EQ(st.pwm.freqScale, 2);
    EXPECT_EQ(st.pwm.duty, 50);
    EXPECT_EQ(st.page, 0);
    EXPECT_EQ(st.item, 0);
    EXPECT_EQ(st.atcworkflag, 0);
}

TEST_F(RealImage, KeyScanTicksEveryMillisecondInItsInterrupt) {
    const auto& calls = run_->engine->profile().calls;
    const auto ks = std::find_if(calls.begin(), calls.end(), [](const auto& c) { return c.name == "Key_Scan"; });
    ASSERT_NE(ks, calls.end());
    // TIM6 starts during start-up; from then on one scan per millisecond.
    EXPECT_GT(ks->cycles.count(), 500u);
    // The bound is the same number that SetUpTestSuite passes to run_image.
    EXPECT_LT(ks->cycles.count(), 4000u);
    EXPECT_LT(ks->cycles.max(), 48'000u);
}

TEST_F(RealImage, DmaFeedsTheSineTableFromEmulatedSram) {
    const auto dac = run_->board->dac_out();
    EXPECT_TRUE(dac.streaming);
    // Guards the table[0] access below.
    ASSERT_EQ(dac.table.size(), 256u);
    std::uint16_t buf0 = 0;
    ASSERT_TRUE(run_->engine->read_symbol("waveData", 4, &buf0, 2));
    EXPECT_EQ(dac.table[0], buf0);
}

}  // namespace

namespace {

// Functions of anonymous namespaces keep their names (the demangler writes
// "(anonymous namespace)::f(...)", whose first bracket is not the parameter list).
TEST_F(RealImage, NamesFunctionsOfAnonymousNamespaces) {
    const emu::ElfImage& image = run_->engine->image();
    // Found by its bare name, whereas spi_finish below is looked up with its namespace.
    const emu::Symbol* glyph = image.find("streamGlyph");
    ASSERT_NE(glyph, nullptr);
    EXPECT_EQ(glyph->display, "(anonymous namespace)::streamGlyph");
    // An address inside the function, 2 bytes past its start, must come out as name plus offset.
    EXPECT_NE(image.describe(glyph->address + 2).find("(anonymous namespace)::streamGlyph+0x2"), std::string::npos);
    const emu::Symbol* finish = image.find("hal::spi_finish");
    ASSERT_NE(finish, nullptr);
    EXPECT_EQ(finish->display, "hal::spi_finish");
}

}  // namespace
