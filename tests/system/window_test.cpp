// The front-panel window of the host runner, headless (SDL's offscreen video
// driver): refusals, the buttons under the keys and the mouse, closing the
// window, pacing.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include <chrono>
#include <cstdlib>
#include <limits>
#include <nlohmann/json.hpp>

#include "sim/runner/live.hpp"
#include "sim/runner/window.hpp"
#include "tests/support/png.hpp"
#include "tests/support/run_process.hpp"

namespace {

using testing_support::Picture;
using testing_support::ProcessResult;
using testing_support::read_file;
using testing_support::read_png;
using testing_support::run_program;
using testing_support::TempDir;
using testing_support::write_file;
namespace layout = runner::layout;

const std::string sim = testing_support::sim_program;

// Counts newlines, adding 1 for each true comparison. A last line without its newline is not
// counted, so a result of 1 also shows that the message was terminated.
int lines(const std::string& s) {
    int n = 0;
    for (char c : s) n += c == '\n';
    return n;
}

class Headless : public ::testing::Test {
protected:
    // Sets the variable in the test process, from which the started runner inherits it. The last
    // argument overwrites an existing value, so a change made by an earlier test does not carry
    // over.
    void SetUp() override { setenv("SDL_VIDEODRIVER", "offscreen", 1); }
};

// One command line or events file that must be refused. The message is a part of the expected
// text, not the whole line.
struct Refusal {
    const char* name;
    std::vector<std::string> args;
    const char* events;  // written to a file and passed with --window --window-events when not null
    const char* message;
};

void PrintTo(const Refusal& c, std::ostream* os) { *os << c.name; }

// Repeats the SetUp of Headless because TestWithParam already brings its own ::testing::Test base.
class WindowRefuses : public ::testing::TestWithParam<Refusal> {
protected:
    void SetUp() override { setenv("SDL_VIDEODRIVER", "offscreen", 1); }
};

TEST_P(WindowRefuses, WithOneLineAndStatusTwoBeforeRunning) {
    const Refusal& c = GetParam();
    const TempDir dir;
    // Both outputs are requested in each case as witnesses: had the run started and ended
    // normally, they would have been written.
    const std::string screen = dir / "screen.png", eeprom = dir / "eeprom.bin";
    std::vector<std::string> args = {"--screen", screen, "--eeprom", eeprom};
    // Cases with a null events text bring whatever window options they need themselves, which lets
    // some of them leave --window out on purpose.
    if (c.events) {
        write_file(dir / "events", c.events);
        args.insert(args.end(), {"--window", "--window-events", dir / "events"});
    }
    // The case's own arguments go last, so that in SpeedMissing and ShotMissingName the option is
    // the final word and really has no value after it.
    args.insert(args.end(), c.args.begin(), c.args.end());
    const ProcessResult r = run_program(sim, args);
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_EQ(lines(r.err), 1) << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_TRUE(read_file(screen).empty()) << "nothing may run after a refusal";
    EXPECT_TRUE(read_file(eeprom).empty()) << "nothing may run after a refusal";
}

INSTANTIATE_TEST_SUITE_P(
    BadInput, WindowRefuses,
    ::testing::Values(
        Refusal{"SpeedZero", {"--window", "--speed", "0"}, nullptr, "--speed: '0' is not a speed"},
        Refusal{"SpeedNegative", {"--speed", "-2"}, nullptr, "--speed: '-2' is not a speed"},
        Refusal{"SpeedWord", {"--speed", "fast"}, nullptr, "--speed: 'fast' is not a speed"},
        Refusal{"SpeedTrailing", {"--speed", "2x"}, nullptr, "--speed: '2x' is not a speed"},
        Refusal{"SpeedNotANumber", {"--speed", "nan"}, nullptr, "--speed: 'nan' is not a speed"},
        Refusal{"SpeedInfinite", {"--speed", "inf"}, nullptr, "--speed: 'inf' is not a speed"},
        Refusal{"SpeedTooHigh", {"--speed", "1e6"}, nullptr, "--speed: '1e6' is not a speed"},
        Refusal{"SpeedMissing", {"--speed"}, nullptr, "--speed needs a speed"},
        Refusal{"EventsWithoutWindow", {"--window-events", "/tmp/x"}, nullptr, "--window-events needs --window"},
        Refusal{"ShotWithoutWindow", {"--window-shot", "/tmp/x.png"}, nullptr, "--window-shot needs --window"},
        Refusal{"StatsWithoutWindow", {"--window-stats"}, nullptr, "--window-stats needs --window"},
        Refusal{"ShotMissingName", {"--window", "--window-shot"}, nullptr, "--window-shot needs a file name"},
        Refusal{"MissingEventsFile", {"--window", "--window-events", "/nonexistent/ev"}, nullptr,
                "cannot read window events '/nonexistent/ev'"},
        Refusal{"EventsFileIsAFolder", {"--window", "--window-events", "/tmp"}, nullptr,
                "cannot read window events '/tmp': Is a directory"},
        Refusal{"ShotIntoMissingFolder", {"--window", "--window-shot", "/nonexistent/w.png"}, nullptr,
                "--window-shot"},
        Refusal{"UnknownKeyName", {}, "3000 keydown Banana\n", "line 1: unknown key 'Banana'"},
        Refusal{"KeyWithoutName", {}, "3000 keyup\n", "line 1: unknown key ''"},
        Refusal{"EventsOutOfOrder", {}, "# press\n3000 keydown Tab\n2000 keyup Tab\n", "line 3: events must be in time order"},
        Refusal{"MouseOutsideTheWindow", {}, "3000 mousedown 9999 10\n", "line 1: mousedown takes a position"},
        Refusal{"MouseWithoutPosition", {}, "3000 mouseup 10\n", "line 1: mouseup takes a position"},
        Refusal{"UnknownEvent", {}, "3000 wiggle\n", "line 1: unknown event 'wiggle'"},
        Refusal{"TimeNotANumber", {}, "soon quit\n", "line 1: 'soon' is not a time"},
        Refusal{"QuitWithMore", {}, "10 quit now\n", "line 1: quit takes nothing more"}),
    [](const ::testing::TestParamInfo<Refusal>& i) { return std::string(i.param.name); });

TEST_F(Headless, NoVideoDriverIsRefusedBeforeRunning) {
    // Replaces the value from SetUp, so this has to come before the runner is started.
    setenv("SDL_VIDEODRIVER", "no-such-driver", 1);
    const TempDir dir;
    const ProcessResult r = run_program(sim, {"--window", "--screen", dir / "s.png"});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(lines(r.err), 1) << r.err;
    EXPECT_NE(r.err.find("--window: no window can be opened"), std::string::npos) << r.err;
    EXPECT_TRUE(read_file(dir / "s.png").empty());
}

TEST_F(Headless, NoDisplayIsRefusedRatherThanAnInvisibleWindow) {
    // With these three variables gone, no driver is asked for and neither an X11 nor a Wayland
    // display is named. The runner has to say so instead of running with a window nobody can see.
    unsetenv("SDL_VIDEODRIVER");
    unsetenv("DISPLAY");
    unsetenv("WAYLAND_DISPLAY");
    const TempDir dir;
    const ProcessResult r = run_program(sim, {"--window", "--screen", dir / "s.png"});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(lines(r.err), 1) << r.err;
    EXPECT_NE(r.err.find("--window: no display"), std::string::npos) << r.err;
    EXPECT_TRUE(read_file(dir / "s.png").empty());
}

// The five buttons as the last frame shows them: lit while held.
std::vector<bool> lit_buttons(const Picture& shot) {
    std::vector<bool> lit;
    // The position in the result is the numeric value of sim::Key, and the tests below index it
    // that way.
    for (int k = 0; k < 5; ++k) {
        const layout::Rect b = layout::button(static_cast<sim::Key>(k));
        // Samples near the left edge at half height. The low byte is the blue part, which is high
        // in light grey and low in amber, so a value under 180 means lit.
        const std::uint32_t px = shot.at(b.x + 6, b.y + b.h / 2);
        lit.push_back((px & 0xFF) < 180);  // the light-grey key turns amber
    }
    return lit;
}

// Runs the events unpaced up to the given virtual time and returns the window picture left at the
// end. The time has to lie beyond the last event for that event to show. A failed check here does
// not stop the caller, which still gets a picture to compare.
Picture shot_after(const std::string& events, std::uint64_t ms) {
    const TempDir dir;
    write_file(dir / "events", events);
    const ProcessResult r = run_program(sim, {"--window", "--speed", "max", "--ms", std::to_string(ms),
                                              "--window-events", dir / "events", "--window-shot", dir / "w.png"});
    EXPECT_EQ(r.status, 0) << r.err;
    const Picture p = read_png(dir / "w.png");
    EXPECT_EQ(p.w, layout::width);
    EXPECT_EQ(p.h, layout::height);
    return p;
}

// One way to press a button, by key or by mouse, and the button it must light.
struct Press {
    const char* name;
    const char* key;  // an SDL key name, or null for a click on the button
    sim::Key button;
};

void PrintTo(const Press& c, std::ostream* os) { *os << c.name; }

class WindowPress : public ::testing::TestWithParam<Press> {
protected:
    void SetUp() override { setenv("SDL_VIDEODRIVER", "offscreen", 1); }
};

TEST_P(WindowPress, HoldsItsButtonUntilReleased) {
    const Press& c = GetParam();
    const layout::Rect b = layout::button(c.button);
    // Three pixels in from the right edge and two down from the top: a click near the corner shows
    // that the button reacts over its area and not just around its middle.
    const std::string pos = " " + std::to_string(b.x + b.w - 3) + " " + std::to_string(b.y + 2);
    const std::string down = c.key ? std::string("20 keydown ") + c.key : "20 mousedown" + pos;
    const std::string up = c.key ? std::string("40 keyup ") + c.key : "40 mouseup" + pos;
    std::vector<bool> expected(5, false);
    expected[static_cast<unsigned>(c.button)] = true;
    // Pressed at 20 ms and pictured at 60 ms with no release, the button must still be lit, and
    // the comparison of all five also shows that no other one is.
    EXPECT_EQ(lit_buttons(shot_after(down + "\n", 60)), expected);
    // The same press with a release at 40 ms leaves every button dark at 60 ms.
    EXPECT_EQ(lit_buttons(shot_after(down + "\n" + up + "\n", 60)), std::vector<bool>(5, false));
}

// Return and Keypad Enter both stand for the next button; the other four buttons have one key
// apiece. Each button is also clicked once.
INSTANTIATE_TEST_SUITE_P(
    KeysAndClicks, WindowPress,
    ::testing::Values(Press{"Tab", "Tab", sim::Key::page}, Press{"Enter", "Return", sim::Key::next},
                      Press{"KeypadEnter", "Keypad Enter", sim::Key::next}, Press{"Down", "Down", sim::Key::down},
                      Press{"Space", "Space", sim::Key::spare}, Press{"Up", "Up", sim::Key::up},
                      Press{"ClickPage", nullptr, sim::Key::page}, Press{"ClickNext", nullptr, sim::Key::next},
                      Press{"ClickDown", nullptr, sim::Key::down}, Press{"ClickSpare", nullptr, sim::Key::spare},
                      Press{"ClickUp", nullptr, sim::Key::up}),
    [](const ::testing::TestParamInfo<Press>& i) { return std::string(i.param.name); });

TEST_F(Headless, ClickBesideTheButtonsAndOtherKeysPressNothing) {
    const layout::Rect page = layout::button(sim::Key::page), next = layout::button(sim::Key::next);
    // The middle of the gap between two neighbouring buttons. With page at x 10 and 40 wide, and
    // next at x 60, it is 50 + 10 / 2 = 55.
    const int gap_x = page.x + page.w + (next.x - page.x - page.w) / 2;
    const std::string events = "20 mousedown " + std::to_string(gap_x) + " " + std::to_string(page.y + 10) +
                               "\n20 keydown a\n20 keydown Left\n";
    EXPECT_EQ(lit_buttons(shot_after(events, 60)), std::vector<bool>(5, false));
}

// A button held from two sources must stay down until the second lets go. The key is released at
// 20 ms in both runs, and the mouse at 25 ms in the second run alone. Index 4 is the place of
// Key::up.
TEST_F(Headless, KeyboardAndMouseOnOneButtonReleaseWhenBothLetGo) {
    const layout::Rect b = layout::button(sim::Key::up);
    const std::string pos = " " + std::to_string(b.x + 10) + " " + std::to_string(b.y + 10) + "\n";
    const std::string both = "10 keydown Up\n15 mousedown" + pos;
    EXPECT_TRUE(lit_buttons(shot_after(both + "20 keyup Up\n", 60))[4]) << "the mouse still holds it";
    EXPECT_FALSE(lit_buttons(shot_after(both + "20 keyup Up\n25 mouseup" + pos, 60))[4]);
}

// Closing the window ends the run there and then; what a run leaves at its
// end is still written.
TEST_F(Headless, ClosingTheWindowEndsTheRunAndKeepsItsOutputs) {
    const TempDir dir;
    // No --ms is given, so the quit event is what ends this run. At 3300 ms start-up is over and
    // the blank EEPROM has received its defaults.
    write_file(dir / "events", "3300 quit\n");
    const ProcessResult r = run_program(sim, {"--window", "--speed", "max", "--window-events", dir / "events",
                                              "--eeprom", dir / "eeprom.bin", "--state", "--screen", dir / "s.png"});
    ASSERT_EQ(r.status, 0) << r.err;
    const auto state = nlohmann::json::parse(r.out, nullptr, false);
    ASSERT_FALSE(state.is_discarded()) << r.out;
    EXPECT_GE(state["t_ms"].get<double>(), 3300.0);
    // The run may go on for less than 1 ms of virtual time after the quit event.
    EXPECT_LT(state["t_ms"].get<double>(), 3301.0);
    // The blank EEPROM was initialised at start-up and written back at the end.
    const std::string eeprom = read_file(dir / "eeprom.bin");
    // Has to stop the test on a wrong size, since the first byte is read next.
    ASSERT_EQ(eeprom.size(), 256u);
    EXPECT_EQ(static_cast<unsigned char>(eeprom[0]), 3u) << "layout marker";
    EXPECT_EQ(read_png(dir / "s.png").w, 240);
}

// Ctrl-C (SIGINT) and SIGTERM end the run as its time would: the EEPROM
// written back, the end state printed, and 128 + the signal's number.
class WindowSignal : public ::testing::TestWithParam<int> {
protected:
    void SetUp() override { setenv("SDL_VIDEODRIVER", "offscreen", 1); }
};

// Starts the runner with fork and execl because the test needs its pid to signal it in the middle
// of the run; run_program hands back a finished result.
TEST_P(WindowSignal, EndsTheRunAndKeepsTheEeprom) {
    const TempDir dir;
    const std::string out = dir / "out", eeprom = dir / "eeprom.bin";
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // As from a terminal: the signal not ignored, whatever this test inherited.
        signal(SIGINT, SIG_DFL);
        signal(SIGTERM, SIG_DFL);
        // Standard output goes to a file so that the JSON state can be read once the process has
        // ended. Standard error stays that of the test.
        const int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(fd, 1);
        // --ms bounds the run should the signal be lost.
        execl(sim.c_str(), sim.c_str(), "--window", "--ms", "30000", "--eeprom", eeprom.c_str(), "--state", nullptr);
        // Reached only when execl fails. _exit ends the child without running the exit handlers or
        // flushing the buffers copied from the test process, and 127 fails the status check below.
        _exit(127);
    }
    // Gives the runner time to open its window and to get past the 500 ms of virtual time that is
    // checked at the end.
    sleep(2);
    kill(pid, GetParam());
    int status = 0;
    // The files are read only after this wait, because the EEPROM and the state are written as the
    // run ends.
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    // 130 for SIGINT and 143 for SIGTERM. WIFEXITED above has already shown that the runner ended
    // by itself and was not killed by the signal.
    EXPECT_EQ(WEXITSTATUS(status), 128 + GetParam());
    EXPECT_EQ(read_file(eeprom).size(), 256u);
    const auto state = nlohmann::json::parse(read_file(out), nullptr, false);
    ASSERT_FALSE(state.is_discarded());
    EXPECT_GT(state["t_ms"].get<double>(), 500.0);
    EXPECT_LT(state["t_ms"].get<double>(), 29000.0) << "ended by the signal, not by --ms";
}

INSTANTIATE_TEST_SUITE_P(Signals, WindowSignal, ::testing::Values(SIGINT, SIGTERM),
                         [](const ::testing::TestParamInfo<int>& i) { return std::string(i.param == SIGINT ? "Interrupt" : "Terminate"); });

// Escape at 500 ms acts like a quit event: the run ends with status 0 within the next millisecond,
// although no --ms limits it.
TEST_F(Headless, EscapeClosesTheWindow) {
    const TempDir dir;
    write_file(dir / "events", "500 keydown Escape\n");
    const ProcessResult r = run_program(sim, {"--window", "--speed", "max", "--window-events", dir / "events",
                                              "--state"});
    ASSERT_EQ(r.status, 0) << r.err;
    const auto state = nlohmann::json::parse(r.out, nullptr, false);
    EXPECT_LT(state["t_ms"].get<double>(), 501.0);
}

TEST(WindowTitle, ShowsBothChannelsAndTheSpeed) {
    runner::FirmwareState s;
    // A frequency is a number and a power of ten in Hz: {5, 2} is 5 x 100 = 500 Hz, {12, 3} is 12
    // kHz and {65535, 4} is 655.35 MHz. At speed 1.0 the title has no speed part.
    s.wave = {5, 2, 0, 256, 80, 0};
    s.pwm = {5, 2, 50};
    EXPECT_EQ(runner::window_title("wavegen-sim", s, 1.0),
              "wavegen-sim: sine 500 Hz, -4.0 to +4.0 V, 256 samples | PWM 500 Hz, 50 %");
    s.kind = 3;
    s.wave = {12, 3, 2, 60, 55, 40};
    s.pwm = {1, 6, 100};
    EXPECT_EQ(runner::window_title("wavegen-emu", s, 4.0),
              "wavegen-emu: rectangle 12 kHz, +0.0 to +1.5 V, 60 samples | PWM 1 MHz, 100 % | 4 x real time");
    // A kind without a name is shown by its number. Only the frequency of the wave changes here,
    // so the voltages and the sample count stay those of the case before.
    s.kind = 7;
    s.wave.freq = 0;
    s.pwm = {65535, 4, 0};
    EXPECT_EQ(runner::window_title("wavegen-sim", s, std::numeric_limits<double>::infinity()),
              "wavegen-sim: kind 7 0 Hz, +0.0 to +1.5 V, 60 samples | PWM 655.35 MHz, 0 % | unpaced");
    // What the machine reached when it falls short, and a core a debugger holds.
    const std::string head = "wavegen-sim: kind 7 0 Hz, +0.0 to +1.5 V, 60 samples | PWM 655.35 MHz, 0 %";
    // The fourth argument is the speed reached. At 10.5 against 1000 asked, the title shows both;
    // unpaced there is no asked figure, and 12.25 is printed with one decimal as 12.2.
    EXPECT_EQ(runner::window_title("wavegen-sim", s, 1000.0, 10.5), head + " | 10.5 x real time (1000 asked)");
    EXPECT_EQ(runner::window_title("wavegen-sim", s, std::numeric_limits<double>::infinity(), 12.25),
              head + " | unpaced, 12.2 x real time");
    // A halted core replaces the speed part altogether, even though 4 x was asked.
    EXPECT_EQ(runner::window_title("wavegen-sim", s, 4.0, 0, true), head + " | halted");
}

// A paced run never gets ahead of the wall clock (how closely it keeps time
// is measured in bench/window_cost.py, not here).
TEST(Pacing, VirtualTimeDoesNotOutrunTheWallClock) {
    // The steady clock is not moved by changes to the system time, which could otherwise make the
    // run look too short.
    const auto t0 = std::chrono::steady_clock::now();
    const ProcessResult r = run_program(sim, {"--speed", "4", "--ms", "2000"});
    const double wall_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    ASSERT_EQ(r.status, 0) << r.err;
    // 2000 ms of virtual time at 4 x takes at least 2 / 4 = 0.5 s. Process start and a loaded
    // machine only add to the wall time, so they cannot make this lower bound fail.
    EXPECT_GE(wall_s, 0.5);
}

}  // namespace
