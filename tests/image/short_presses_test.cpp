// Short presses on the image: 80 ms down, 50 ms up, starting right after a
// page change, on both pages and with every waveform kind. A pass of the main
// loop (and the page change's clear) must be short enough that each press is
// seen while the key is still down.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "tests/image/fixture_runs.hpp"
#include "tests/support/run_process.hpp"

namespace {

bool image_built() {
    struct stat st {};
    return ::stat(testing_support::chip_image.c_str(), &st) == 0;
}

class ShortPresses : public testing::TestWithParam<int> {};

TEST_P(ShortPresses, AreAllCountedRightAfterAPageChangeOnBothPages) {
    if (!image_built()) GTEST_SKIP() << "needs the chip image";
    const int kind = GetParam();
    std::string error;
    auto image = emu::ElfImage::load(testing_support::chip_image, error);
    ASSERT_TRUE(image) << error;
    emu::EmuEngine engine(std::move(*image));
    sim::BoardOptions o = image_test::emulated_board();
    // Stored settings: this kind, 5 x 10^2 Hz at 256 samples, full range; PWM 5 x 10^2 Hz at 50 %.
    o.eeprom[0] = 3;
    const std::uint8_t wave[7] = {static_cast<std::uint8_t>(kind), 0, 5, 2, 0, 80, 0};
    const std::uint8_t pwm[4] = {0, 5, 2, 50};
    for (int i = 0; i < 7; ++i) o.eeprom[6 + i] = wave[i];
    for (int i = 0; i < 4; ++i) o.eeprom[16 + i] = pwm[i];
    sim::Board board(o);

    sim::Ticks t = 3000 * sim::ticks_per_ms;
    auto press = [&](sim::Key key) {
        board.schedule_at(t, [&board, key] { board.set_key(key, true); });
        board.schedule_at(t + 80 * sim::ticks_per_ms, [&board, key] { board.set_key(key, false); });
        t += 130 * sim::ticks_per_ms;
    };
    // To the PWM page, then 20 presses: select the mantissa, 19 steps up.
    press(sim::Key::page);
    press(sim::Key::next);
    for (int i = 0; i < 19; ++i) press(sim::Key::up);
    // Back to the waveform page, 20 presses: select the mantissa, 18 steps up.
    press(sim::Key::page);
    press(sim::Key::next);
    press(sim::Key::next);
    for (int i = 0; i < 18; ++i) press(sim::Key::up);

    testing::internal::CaptureStderr();
    const int status = engine.run(board, t + 300 * sim::ticks_per_ms);
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_EQ(status, 0) << err;
    const runner::FirmwareState st = engine.firmware_state();
    EXPECT_EQ(st.page, 0);
    EXPECT_EQ(st.item, 2);
    EXPECT_EQ(st.kind, kind);
    EXPECT_EQ(st.pwm.freq, 5 + 19) << "a press on the PWM page was lost";
    EXPECT_EQ(st.wave.freq, 5 + 18) << "a press on the waveform page was lost";
}

std::string kindName(const testing::TestParamInfo<int>& i) {
    static const char* const names[] = {"Sine", "Sawtooth", "Triangle", "Rectangle"};
    return names[i.param];
}

INSTANTIATE_TEST_SUITE_P(EveryKind, ShortPresses, testing::Values(0, 1, 2, 3), kindName);

}  // namespace
