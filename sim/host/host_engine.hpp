// The host run: the firmware compiled natively, its register accesses going to
// the board model, its interrupt handlers called by the model's NVIC.
#pragma once
#include "Core/Startup/vectors.hpp"
#include "sim/runner/runner.hpp"

#include <cstdint>
#include <vector>

namespace host {

class HostEngine final : public runner::Engine {
public:
    int run(sim::Board& board, sim::Ticks end) override;
    runner::FirmwareState firmware_state() override;
    void end_now() override;
    // --profile: the lengths of the passes that refreshed the page.
    void report(const runner::Options&) override;

private:
    sim::Board* board_ = nullptr;
    sim::Ticks end_ = 0;
    std::vector<std::uint64_t> drawing_passes_;
};

// Attaches the board to the HAL and takes the interrupts the NVIC model
// allows after every access, until `end` (then throws sim::TimeUp). Handlers
// come from `handlers` by exception number (the firmware's table, or a test's).
// When time is up inside handlers, they are left as returned, so the NVIC is
// back in thread mode for the next run.
void attach(sim::Board& board, sim::Ticks end, const VectorEntry* handlers = vector_table);
void detach();
// Ends the attached run at the current virtual time (at the next access).
void end_attached_now();

// Runs f with the board attached until f returns or time is up. Returns true
// when f returned before the end.
template <typename F>
bool run_for(sim::Board& board, sim::Ticks end, F&& f, const VectorEntry* handlers = vector_table) {
    attach(board, end, handlers);
    try {
        f();
    } catch (const sim::TimeUp&) {
        detach();
        return false;
    }
    detach();
    return true;
}

runner::Engine* make_engine(const runner::Options&, std::string& error);

}  // namespace host
