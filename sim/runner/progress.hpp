// The one-line progress of a long run on stderr: how much of the run's
// virtual time has passed and at what speed. Only on a terminal, only after
// about two wall seconds, never under --quiet, the window or a debugger; a
// run without it schedules nothing on the board.
#pragma once
#include <chrono>
#include <cstdint>

#include "sim/board.hpp"
#include "sim/runner/runner.hpp"

namespace runner {

class Progress {
public:
    Progress(const Options& o, const char* program, sim::Board& board, sim::Ticks end);
    ~Progress();
    Progress(const Progress&) = delete;
    Progress& operator=(const Progress&) = delete;
    // Clears the line (the run is over).
    void done();

private:
    using Clock = std::chrono::steady_clock;
    void tick();

    const char* program_;
    sim::Board& board_;
    sim::Ticks start_, end_;
    Clock::time_point wall0_, last_shown_;
    bool active_ = false, shown_ = false;
};

}  // namespace runner
