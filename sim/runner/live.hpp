// A live run: the front-panel window and pacing against the wall clock, both
// driven by a tick the board runs every millisecond of virtual time (less at
// speeds below real time). Without --window and --speed nothing of it runs.
#pragma once
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "sim/runner/runner.hpp"
#include "sim/runner/window.hpp"

namespace runner {

// Takes --window, --speed X|max, --window-events FILE, --window-shot FILE, --window-stats at
// argv[i]: 0 when argv[i] is none of them, 1 when taken (i then at its last
// word), -1 with a one-line error.
int parse_live_option(int argc, char** argv, int& i, Options& o, std::string& error);

// The checks of the live options before anything runs: --window-events,
// --window-shot and --window-stats need --window; the events file is read
// into `events`. "" or a one-line error.
std::string check_live_options(const Options& o, std::vector<WindowEvent>& events);

// The window's title: the program, the settings of both channels, the speed
// when it is not real time: the speed measured when it falls short of the one
// asked (or no speed is asked: max), and halted while a debugger holds the core.
std::string window_title(const char* program, const FirmwareState& s, double speed, double measured = 0,
                         bool halted = false);

// Keeps virtual time running `speed` times as fast as the wall clock.
class Pacer {
public:
    using Clock = std::chrono::steady_clock;
    explicit Pacer(double speed) : speed_(speed) {}
    void start(sim::Ticks now);
    // Sleeps until the wall clock has caught up with virtual time `now`. A
    // run that falls behind by more than lag_limit (a slow host, a dragged
    // window) picks up from where it is instead of racing to catch up.
    void keep(sim::Ticks now);
    static constexpr auto lag_limit = std::chrono::milliseconds(100);

private:
    double speed_;
    Clock::time_point wall0_;
    sim::Ticks virtual0_ = 0;
};

class Live {
public:
    // With neither --window nor --speed: true and no live run. Otherwise opens
    // the window and arms the tick on the board, to push `events` (as
    // check_live_options read them) at their times; false with a one-line
    // error (no window possible) before anything ran.
    static bool start(const Options& o, const char* program, sim::Board& board, Engine& engine,
                      std::vector<WindowEvent> events, std::unique_ptr<Live>& live, std::string& error);
    ~Live();
    // After a run that ended well: --window-shot. "" or a one-line error.
    std::string finish();

private:
    Live(const Options& o, const char* program, sim::Board& board, Engine& engine);
    void tick();
    // While a debugger holds the core: the window draws and takes input.
    bool halted();
    // The speed reached over the last second of wall time, and the word on
    // stderr when it falls short of --speed.
    void measure(sim::Ticks now, Pacer::Clock::time_point wall);
    std::string title(bool halted = false) {
        return window_title(program_, engine_.firmware_state(), speed_, measured_, halted);
    }

    const Options& options_;
    const char* program_;
    sim::Board& board_;
    Engine& engine_;
    double speed_;
    sim::Ticks tick_ticks_;
    Pacer pacer_;
    std::unique_ptr<FrontPanelWindow> window_;
    std::vector<WindowEvent> events_;
    std::size_t next_event_ = 0;
    Pacer::Clock::time_point last_pump_{}, last_draw_{};
    // For --window-stats: wall time spent on input and drawing, frames drawn.
    Pacer::Clock::time_point started_{};
    Pacer::Clock::duration busy_{};
    std::uint64_t frames_ = 0;
    // The speed meter: from this wall time and virtual time on.
    Pacer::Clock::time_point meter_wall_{};
    sim::Ticks meter_virtual_ = 0;
    bool meter_fresh_ = true;  // restart it (after a halt)
    double measured_ = 0;      // 0: as asked
    bool told_slow_ = false;
};

}  // namespace runner
