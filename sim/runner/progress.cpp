/*
 * Shows a run's progress by a callback that the board calls every 50 ms of virtual time and that
 * reschedules itself, printing only when enough wall time has passed.
 */
#include "sim/runner/progress.hpp"

#include <unistd.h>

#include <cstdio>

namespace runner {
namespace {

constexpr sim::Ticks period = 50 * sim::ticks_per_ms;  // virtual time between looks at the wall clock
constexpr auto quiet_start = std::chrono::seconds(2);
constexpr auto refresh = std::chrono::milliseconds(250);

}  // namespace

Progress::Progress(const Options& o, const char* program, sim::Board& board, sim::Ticks end)
    : program_(program), board_(board), start_(board.now()), end_(end), wall0_(Clock::now()) {
    // Leaves active_ false and schedules nothing when no line is wanted.
    if (o.quiet || o.window || o.gdb_port || !::isatty(STDERR_FILENO)) return;
    active_ = true;
    board_.schedule_at(start_ + period, [this] { tick(); });
}

Progress::~Progress() { done(); }

void Progress::tick() {
    if (!active_) return;
    const sim::Ticks now = board_.now();
    const auto wall = Clock::now();
    // The first line waits two wall seconds; later ones come at least 250 ms apart, however fast
    // virtual time runs.
    if (wall - wall0_ >= quiet_start && (!shown_ || wall - last_shown_ >= refresh)) {
        const double virt = static_cast<double>(now - start_) / sim::ticks_per_second;
        const double total = static_cast<double>(end_ - start_) / sim::ticks_per_second;
        const double secs = std::chrono::duration<double>(wall - wall0_).count();
        std::fprintf(stderr, "\r%s: %.1f of %.1f s virtual time (%.0f %%), %.1f x real time\033[K", program_, virt,
                     total, total > 0 ? 100.0 * virt / total : 100.0, secs > 0 ? virt / secs : 0.0);
        std::fflush(stderr);
        shown_ = true;
        last_shown_ = wall;
    }
    // The callback holds `this`, so the object must still exist whenever the board runs it. No
    // tick is scheduled at or past the end.
    if (now + period < end_) board_.schedule_at(now + period, [this] { tick(); });
}

void Progress::done() {
    if (shown_) {
        std::fputs("\r\033[K", stderr);
        std::fflush(stderr);
    }
    active_ = false;
    shown_ = false;
}

}  // namespace runner
