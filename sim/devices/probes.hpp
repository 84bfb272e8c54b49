// Probes on PA4 (DAC output voltage) and PB10 (PWM level): the history of
// changes with their times, bounded to the recent past.
#pragma once
#include <cstddef>
#include <vector>

#include "sim/core.hpp"

namespace sim {

// The samples oldest first in a ring that grows by doubling (the stream adds
// one sample per DAC trigger; a deque cost a block check per push and pop).
class SampleRing {
public:
    bool empty() const { return n_ == 0; }
    std::size_t size() const { return n_; }
    const ProbeSample& operator[](std::size_t i) const { return buf_[(head_ + i) & mask_]; }
    ProbeSample& front() { return buf_[head_]; }
    const ProbeSample& front() const { return buf_[head_]; }
    ProbeSample& back() { return buf_[(head_ + n_ - 1) & mask_]; }
    const ProbeSample& back() const { return buf_[(head_ + n_ - 1) & mask_]; }
    void push_back(const ProbeSample& s) {
        if (n_ == buf_.size()) grow();
        buf_[(head_ + n_) & mask_] = s;
        ++n_;
    }
    void drop_front(std::size_t k) {
        head_ = (head_ + k) & mask_;
        n_ -= k;
    }
    void pop_front() {
        head_ = (head_ + 1) & mask_;
        --n_;
    }
    bool full() const { return n_ == buf_.size(); }
    // Index of the first sample later than t (size() if none).
    std::size_t upper_bound(Ticks t) const;
    std::vector<ProbeSample> copy(std::size_t from) const;

private:
    void grow();
    std::vector<ProbeSample> buf_;
    std::size_t head_ = 0, n_ = 0, mask_ = 0;
};

class Probe {
public:
    // Keeps at least `keep` of history and at least `min_samples` samples,
    // never more than `max_samples`.
    Probe(Ticks keep, std::size_t min_samples, std::size_t max_samples, double initial)
        : keep_(keep), min_(min_samples), max_(max_samples) {
        samples_.push_back(ProbeSample{0, initial});
    }
    // Several changes at one instant: the last one holds. The old samples
    // leave when the ring is full or it is read: trimming at the last
    // sample's time keeps what trimming after every change would have kept.
    void record(Ticks t, double value) {
        if (!samples_.empty()) {
            ProbeSample& last = samples_.back();
            if (last.value == value) return;
            if (last.t == t) {
                last.value = value;
                return;
            }
        }
        if (samples_.full()) {
            trim_and_push(t, value);
            return;
        }
        samples_.push_back(ProbeSample{t, value});
    }
    std::vector<ProbeSample> history() const {
        trim();
        return samples_.copy(0);
    }
    // The samples from the one in force at `from` on.
    std::vector<ProbeSample> history_since(Ticks from) const;
    const SampleRing& samples() const {
        trim();
        return samples_;
    }
    double value() const {
        trim();
        return samples_.back().value;
    }

private:
    // Drops the front while more than max_ are kept, or more than min_ older
    // than keep_ at the last sample's time.
    void trim() const;
    [[gnu::noinline]] void trim_and_push(Ticks t, double value);

    Ticks keep_;
    std::size_t min_, max_;
    mutable SampleRing samples_;
};

class Probes {
public:
    explicit Probes(Context& ctx);
    const Probe& pa4() const { return pa4_; }
    const Probe& pb10() const { return pb10_; }
    // PB10's level from now (the pin listener calls it).
    void pb10_level(bool level) { pb10_.record(ctx_.clock.now(), level ? 1.0 : 0.0); }
    // The DAC's voltage on PA4 from time t (the DAC calls it directly).
    void pa4_voltage_at(Ticks t, double v) { pa4_.record(t, v); }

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
