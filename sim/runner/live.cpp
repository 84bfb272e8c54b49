/*
 * Parses and checks the live options, then runs the front-panel window and the pacing from a
 * callback on the board's own schedule. Each tick feeds due scripted events to the window, handles
 * input and draws when enough wall time has passed, sleeps until the wall clock catches up,
 * measures the speed reached and arms the next tick. While the core is halted no virtual time
 * passes, so a hook on the engine keeps the window responsive instead. Options have to be parsed
 * and checked before the run starts, and the final screenshot and statistics come after it ends.
 */
#include "sim/runner/live.hpp"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <limits>
#include <sstream>
#include <thread>

#include "sim/runner/input.hpp"

namespace runner {
namespace {

constexpr double min_speed = 0.01, max_speed = 1000;
constexpr auto frame_period = std::chrono::microseconds(16'667);  // 60 frames per wall second
constexpr auto pump_period = std::chrono::milliseconds(4);        // input is looked at this often
// Window events are written by tests and scripts, a line per event.
constexpr std::size_t max_events_bytes = 16u << 20;

std::string hz_text(double hz) {
    char b[32];
    if (hz >= 1e6) std::snprintf(b, sizeof b, "%g MHz", hz / 1e6);
    else if (hz >= 1e3) std::snprintf(b, sizeof b, "%g kHz", hz / 1e3);
    else std::snprintf(b, sizeof b, "%g Hz", hz);
    return b;
}

// The scale is a power of ten: freq 25 with scale 2 gives 2500, which hz_text shows as "2.5 kHz".
double requested_hz(std::uint16_t freq, std::uint8_t scale) { return freq * std::pow(10.0, scale); }

// A level setting x stands for (x - 40) / 10 volts at the front panel.
double level_volts(std::uint8_t x) { return (static_cast<int>(x) - 40) / 10.0; }

}  // namespace

std::string check_live_options(const Options& o, std::vector<WindowEvent>& events) {
    if (!o.window) {
        if (o.window_events) return "--window-events needs --window";
        if (o.window_shot) return "--window-shot needs --window";
        if (o.window_stats) return "--window-stats needs --window";
    }
    if (!o.window_events) return {};
    std::string text, error;
    if (!read_input_file("window events", *o.window_events, max_events_bytes, text, error)) return error;
    auto parsed = parse_window_events(text, error);
    if (!parsed) return in_quotes(*o.window_events) + ": " + error;
    // The caller's list is replaced only once the whole file has parsed; on an error it stays as
    // it was.
    events = std::move(*parsed);
    return {};
}

int parse_live_option(int argc, char** argv, int& i, Options& o, std::string& error) {
    const std::string a = argv[i];
    if (a != "--window" && a != "--speed" && a != "--window-events" && a != "--window-shot" && a != "--window-stats")
        return 0;
    if (a == "--window" || a == "--window-stats") {
        (a == "--window" ? o.window : o.window_stats) = true;
        return 1;
    }
    // Checked before i moves, so a value option at the end of the line never reads past argv.
    if (i + 1 >= argc) {
        error = a + (a == "--speed" ? " needs a speed (times real time, or max)" : " needs a file name");
        return -1;
    }
    const std::string v = argv[++i];
    if (a == "--speed") {
        if (v == "max") {
            o.speed = std::numeric_limits<double>::infinity();
            return 1;
        }
        char* end = nullptr;
        errno = 0;
        // strtod would skip leading blanks, so these and an empty word become NAN and fail the
        // test below. That test also refuses "inf", trailing characters and out-of-range numbers,
        // which leaves "max" as the only way to an infinite speed.
        const double x = v.empty() || std::isspace(static_cast<unsigned char>(v[0])) ? NAN : std::strtod(v.c_str(), &end);
        if (!std::isfinite(x) || errno != 0 || !end || *end != '\0' || x < min_speed || x > max_speed) {
            error = "--speed: " + in_quotes(v) + " is not a speed (0.01 to 1000 times real time, or max)";
            return -1;
        }
        o.speed = x;
    } else if (a == "--window-events") {
        o.window_events = v;
    } else {
        o.window_shot = v;
    }
    return 1;
}

void Pacer::start(sim::Ticks now) {
    wall0_ = Clock::now();
    virtual0_ = now;
}

// The target is worked out from the anchor set by start, not from the previous call, so
// oversleeping does not add up. At speed 2, 500 ms of virtual time after the anchor are due 250 ms
// of wall time after it. A lag within lag_limit is made up by not sleeping; a longer one moves the
// anchor here. An infinite speed never sleeps.
void Pacer::keep(sim::Ticks now) {
    if (!std::isfinite(speed_)) return;
    const double wall_s = static_cast<double>(now - virtual0_) / sim::ticks_per_second / speed_;
    const auto target = wall0_ + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(wall_s));
    const auto wall = Clock::now();
    if (wall < target) {
        std::this_thread::sleep_until(target);
    } else if (wall - target > lag_limit) {
        wall0_ = wall;
        virtual0_ = now;
    }
}

// Below real time the tick shrinks with the speed, so it still comes about once per wall
// millisecond: at 0.5 it is half a virtual millisecond. Faster runs keep one virtual millisecond,
// and the result is at least one tick so that time advances. Options and program are kept by
// reference and pointer and must outlive this object.
Live::Live(const Options& o, const char* program, sim::Board& board, Engine& engine)
    : options_(o),
      program_(program),
      board_(board),
      engine_(engine),
      speed_(o.speed ? *o.speed : 1.0),
      tick_ticks_(std::max<sim::Ticks>(1, static_cast<sim::Ticks>(sim::ticks_per_ms * std::min(1.0, speed_)))),
      pacer_(speed_) {}

// The hook captured a bare pointer to this object, so it must not stay on the engine.
Live::~Live() { engine_.while_halted = nullptr; }

bool Live::start(const Options& o, const char* program, sim::Board& board, Engine& engine,
                 std::vector<WindowEvent> events, std::unique_ptr<Live>& live, std::string& error) {
    if (!o.window && !o.speed) return true;
    std::unique_ptr<Live> l(new Live(o, program, board, engine));
    l->events_ = std::move(events);
    if (o.window) {
        l->window_ = FrontPanelWindow::open(l->title(), error);
        if (!l->window_) return false;
        l->window_->draw(board);
    }
    // Anchored after the window is open, so the time spent opening it does not count as lag.
    l->pacer_.start(board.now());
    l->started_ = Pacer::Clock::now();
    Live* self = l.get();
    board.schedule_at(board.now() + l->tick_ticks_, [self] { self->tick(); });
    engine.while_halted = [self] { return self->halted(); };
    live = std::move(l);
    return true;
}

void Live::tick() {
    const sim::Ticks now = board_.now();
    if (window_) {
        bool pushed = false;
        // The index only moves forward and stops at the first event not yet due, so the list is
        // taken in time order.
        for (; next_event_ < events_.size() && events_[next_event_].t <= now; ++next_event_) {
            window_->push(events_[next_event_]);
            pushed = true;
        }
        const auto wall = Pacer::Clock::now();
        // Both limits are in wall time, so a fast run does not draw for each virtual millisecond.
        // Pushed events force handling at once, which keeps them at their virtual time whatever
        // the host's speed.
        const bool pump = pushed || wall - last_pump_ >= pump_period, draw = wall - last_draw_ >= frame_period;
        if (pump) {
            last_pump_ = wall;
            if (!window_->handle_events(board_)) {
                // Returning here arms no further tick.
                engine_.end_now();
                return;
            }
        }
        if (draw) {
            last_draw_ = wall;
            window_->set_title(title());
            window_->draw(board_);
            ++frames_;
        }
        if (pump || draw) busy_ += Pacer::Clock::now() - wall;
    }
    pacer_.keep(now);
    // Measured after the sleep, so the wall time includes the pacing.
    measure(now, Pacer::Clock::now());
    board_.schedule_at(now + tick_ticks_, [this] { tick(); });
}

// With 10 asked and 4 virtual seconds run in one wall second, 4 is below 9.5: the title shows it
// and stderr is told once. At 9.6 measured_ goes back to 0.
void Live::measure(sim::Ticks now, Pacer::Clock::time_point wall) {
    if (meter_fresh_) {
        meter_fresh_ = false;
        meter_wall_ = wall;
        meter_virtual_ = now;
        return;
    }
    const double wall_s = std::chrono::duration<double>(wall - meter_wall_).count();
    if (wall_s < 1.0) return;
    const double reached = static_cast<double>(now - meter_virtual_) / sim::ticks_per_second / wall_s;
    meter_wall_ = wall;
    meter_virtual_ = now;
    // Short of what was asked by more than the pacing's own slack: the machine's limit.
    const bool short_of = !std::isfinite(speed_) || reached < 0.95 * speed_;
    measured_ = short_of ? reached : 0;
    if (short_of && std::isfinite(speed_) && !told_slow_) {
        told_slow_ = true;
        std::fprintf(stderr, "%s: --speed %g is beyond this machine: the run reaches about %.3g x real time\n",
                     program_, speed_, reached);
    }
}

// The pacer is not called here; after a long halt its next keep sees the lag and moves its anchor.
bool Live::halted() {
    meter_fresh_ = true;  // time stands still: the meter starts again after
    if (!window_) return true;
    const auto wall = Pacer::Clock::now();
    if (!window_->handle_events(board_)) return false;
    if (wall - last_draw_ >= frame_period) {
        last_draw_ = wall;
        window_->set_title(title(true));
        window_->draw(board_);
        ++frames_;
    }
    busy_ += Pacer::Clock::now() - wall;
    return true;
}

std::string window_title(const char* program, const FirmwareState& s, double speed, double measured, bool halted) {
    static const char* const kinds[] = {"sine", "sawtooth", "triangle", "rectangle"};
    char b[256];
    // A kind outside the table is shown by its number.
    const std::string kind = s.kind < 4 ? kinds[s.kind] : "kind " + std::to_string(s.kind);
    std::snprintf(b, sizeof b, "%s: %s %s, %+.1f to %+.1f V, %u samples | PWM %s, %u %%", program, kind.c_str(),
                  hz_text(requested_hz(s.wave.freq, s.wave.freqScale)).c_str(), level_volts(s.wave.minVal),
                  level_volts(s.wave.maxVal), s.wave.codeNum, hz_text(requested_hz(s.pwm.freq, s.pwm.freqScale)).c_str(),
                  s.pwm.duty);
    std::string t = b;
    // The first case that applies wins: halted, then a measured speed, then the one asked. Real
    // time adds nothing.
    if (halted) {
        t += " | halted";
    } else if (measured > 0) {
        if (std::isfinite(speed)) std::snprintf(b, sizeof b, " | %.3g x real time (%g asked)", measured, speed);
        else std::snprintf(b, sizeof b, " | unpaced, %.3g x real time", measured);
        t += b;
    } else if (!std::isfinite(speed)) {
        t += " | unpaced";
    } else if (speed != 1.0) {
        std::snprintf(b, sizeof b, " | %g x real time", speed);
        t += b;
    }
    return t;
}

std::string Live::finish() {
    if (window_ && options_.window_stats) {
        const double total = std::chrono::duration<double>(Pacer::Clock::now() - started_).count();
        const double busy = std::chrono::duration<double>(busy_).count();
        std::fprintf(stderr, "%s: window: %llu frames in %.3f s, input and drawing %.3f s (%.1f %%)\n", program_,
                     static_cast<unsigned long long>(frames_), total, busy, total > 0 ? 100.0 * busy / total : 0.0);
    }
    if (window_) {
        window_->set_title(title());
        if (options_.window_shot) return window_->save(board_, *options_.window_shot);
        // Shows the end state, which the frame limit may have left undrawn.
        window_->draw(board_);
    }
    return {};
}

}  // namespace runner
