// Probes on PA4 (DAC output voltage) and PB10 (PWM level): the history of
// changes with their times, bounded to the recent past.
#pragma once
#include <cstddef>
#include <deque>
#include <vector>

#include "sim/core.hpp"

namespace sim {

class Probe {
public:
    // Keeps at least `keep` of history and at least `min_samples` samples,
    // never more than `max_samples`.
    Probe(Ticks keep, std::size_t min_samples, std::size_t max_samples, double initial)
        : keep_(keep), min_(min_samples), max_(max_samples) {
        samples_.push_back(ProbeSample{0, initial});
    }
    void record(Ticks t, double value);
    std::vector<ProbeSample> history() const { return {samples_.begin(), samples_.end()}; }
    // The samples from the one in force at `from` on.
    std::vector<ProbeSample> history_since(Ticks from) const;
    const std::deque<ProbeSample>& samples() const { return samples_; }
    double value() const { return samples_.back().value; }

private:
    Ticks keep_;
    std::size_t min_, max_;
    std::deque<ProbeSample> samples_;
};

class Probes {
public:
    explicit Probes(Context& ctx);
    const Probe& pa4() const { return pa4_; }
    const Probe& pb10() const { return pb10_; }

    // Frequency and duty of the PB10 signal from its last edges; 0 Hz when it
    // has stopped toggling (duty then 0 or 100 from the level).
    struct Measure {
        double hz = 0, duty_pct = 0;
    };
    Measure pb10_measure(Ticks now) const;

    static constexpr Ticks keep = ticks_per_second + ticks_per_second / 10;

private:
    Context& ctx_;
    Probe pa4_, pb10_;
};

}  // namespace sim
