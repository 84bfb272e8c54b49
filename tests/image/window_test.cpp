// The front-panel window on both runners, headless: buttons clicked and keys
// typed into the window act as the same presses of a key script, and the
// window's last frame shows the panel exactly as --screen does.
#include <gtest/gtest.h>

#include <cstdlib>
#include <nlohmann/json.hpp>

#include "sim/runner/window.hpp"
#include "tests/support/png.hpp"
#include "tests/support/run_process.hpp"

namespace {

using testing_support::Picture;
using testing_support::read_png;
using testing_support::run_program;
using testing_support::TempDir;
using testing_support::write_file;
namespace layout = runner::layout;

// One program under test. `args` holds what this runner needs on every start; the test puts it
// ahead of the options shared by both runs.
struct Runner {
    const char* name;
    std::string program;
    std::vector<std::string> args;
};

// GoogleTest finds this by argument-dependent lookup and prints the name in its messages instead
// of the raw bytes of the struct.
void PrintTo(const Runner& r, std::ostream* os) { *os << r.name; }

class WindowRun : public ::testing::TestWithParam<Runner> {
protected:
    // Set before any runner is started; the final 1 replaces a value already in the environment.
    void SetUp() override { setenv("SDL_VIDEODRIVER", "offscreen", 1); }
};

// Gives "x y", the form the mousedown and mouseup lines below take. Halves round down, so a button
// at x 10 with width 5 gives 12.
std::string centre_of(sim::Key k) {
    const layout::Rect b = layout::button(k);
    return std::to_string(b.x + b.w / 2) + " " + std::to_string(b.y + b.h / 2);
}

// Pixels of the trace's colour below the strip's label.
int trace_pixels(const Picture& p, const layout::Rect& r, std::uint32_t colour) {
    // Only exact matches count: a pixel of a blended or slightly different shade adds nothing.
    int n = 0;
    for (int y = r.y + 16; y < r.y + r.h; ++y)
        for (int x = r.x; x < r.x + r.w; ++x) n += p.at(x, y) == colour;
    return n;
}

TEST_P(WindowRun, ClicksAndKeysActAsTheScriptAndTheLastFrameIsTheScreen) {
    const Runner& run = GetParam();
    const TempDir dir;
    // PWM page, then the frequency mantissa up twice (held long enough to count).
    write_file(dir / "keys", "wait 3000\nhold page 200\nwait 600\nhold next 200\nhold up 200\nhold up 200\n");
    const std::string page = centre_of(sim::Key::page), up = centre_of(sim::Key::up);
    // Mouse and keyboard share the presses, so both input paths are covered. The times fit the
    // script with a 150 ms gap after each hold: 3000 + 200 + 150 + 600 = 3950, then 4300 and 4650.
    // The last release at 4850 leaves 750 ms before the run ends.
    write_file(dir / "events", "3000 mousedown " + page + "\n3200 mouseup " + page +
                                    "\n3950 keydown Return\n4150 keyup Return\n"
                                    "4300 mousedown " + up + "\n4500 mouseup " + up +
                                    "\n4650 keydown Up\n4850 keyup Up\n");
    auto state = [&](std::vector<std::string> extra) {
        std::vector<std::string> args = run.args;
        args.insert(args.end(), {"--ms", "5600", "--no-eeprom", "--state"});
        args.insert(args.end(), extra.begin(), extra.end());
        const auto r = run_program(run.program, args);
        EXPECT_EQ(r.status, 0) << r.err;
        // With exceptions off, malformed output becomes a discarded value, and the check below can
        // print the text.
        auto j = nlohmann::json::parse(r.out, nullptr, false);
        EXPECT_FALSE(j.is_discarded()) << r.out;
        // The time stamp is left out so that the comparison covers only the rest of the state.
        j.erase("t_ms");
        return j;
    };
    const auto scripted = state({"--keys", dir / "keys"});
    const auto windowed = state({"--window", "--speed", "max", "--window-events", dir / "events", "--window-shot",
                                 dir / "window.png", "--screen", dir / "screen.png", "--scale", "2"});
    // Fixed values come first: two runs that both ignored their input would still equal each
    // other.
    EXPECT_EQ(scripted["menu"], (nlohmann::json{{"page", 1}, {"item", 1}}));
    EXPECT_EQ(scripted["settings"]["pwm"]["freq"], 7);
    EXPECT_EQ(windowed, scripted);

    const Picture shot = read_png(dir / "window.png"), screen = read_png(dir / "screen.png");
    // Sizes are asserted so that a wrong one ends the test before pixels are compared.
    ASSERT_EQ(shot.w, layout::width);
    ASSERT_EQ(shot.h, layout::height);
    ASSERT_EQ(screen.w, layout::panel.w);
    // Differences are summed, so a mismatch gives one failure with its extent rather than one per
    // pixel.
    int differ = 0;
    for (int y = 0; y < screen.h; ++y)
        for (int x = 0; x < screen.w; ++x) differ += shot.at(layout::panel.x + x, layout::panel.y + y) != screen.at(x, y);
    EXPECT_EQ(differ, 0) << "pixels of the window's panel unlike --screen";
    // Both strips show their outputs: the 700 Hz PWM and the default sine.
    EXPECT_GT(trace_pixels(shot, layout::strip_dac, 0xFFD933), 300);
    EXPECT_GT(trace_pixels(shot, layout::strip_pwm, 0x4DCCFF), 300);
}

// The emulated runner also needs the chip image to load. The names become test name suffixes, so
// they must be unique and alphanumeric.
INSTANTIATE_TEST_SUITE_P(
    BothRunners, WindowRun,
    ::testing::Values(Runner{"Host", testing_support::sim_program, {}},
                      Runner{"Emulated", testing_support::emu_program, {"--image", testing_support::chip_image}}),
    [](const ::testing::TestParamInfo<Runner>& i) { return std::string(i.param.name); });

}  // namespace
