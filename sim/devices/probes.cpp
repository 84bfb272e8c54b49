/*
 * Keeps time-ordered level changes for two pins and works out PWM frequency and duty for one of
 * them. Values enter through record(), which stores changes alone and puts off trimming until the
 * ring is full. Readers of a Probe trim first, so they see its bounds applied. PB10 is fed by the
 * pin listener, PA4 by direct calls.
 */
#include "sim/devices/probes.hpp"

namespace sim {

void SampleRing::grow() {
    // Capacity goes 0, 16, 32 and so on, a power of two, so size - 1 works as index mask. The copy
    // comes before the swap because operator[] still needs the old head_ and mask_.
    std::vector<ProbeSample> b(buf_.empty() ? 16 : 2 * buf_.size());
    for (std::size_t i = 0; i < n_; ++i) b[i] = (*this)[i];
    buf_.swap(b);
    head_ = 0;
    mask_ = buf_.size() - 1;
}

std::size_t SampleRing::upper_bound(Ticks t) const {
    std::size_t lo = 0, hi = n_;
    while (lo < hi) {
        const std::size_t mid = lo + (hi - lo) / 2;
        if (t < (*this)[mid].t)
            hi = mid;
        else
            lo = mid + 1;
    }
    return lo;
}

std::vector<ProbeSample> SampleRing::copy(std::size_t from) const {
    std::vector<ProbeSample> v;
    v.reserve(n_ - from);
    for (std::size_t i = from; i < n_; ++i) v.push_back((*this)[i]);
    return v;
}

// What popping the front while size() > max_ || (size() > min_ && too old)
// leaves: the samples are in time order, so the too old ones are a prefix.
void Probe::trim() const {
    if (samples_.empty()) return;
    const Ticks t = samples_.back().t;
    if (samples_.size() > max_) samples_.drop_front(samples_.size() - max_);
    if (samples_.size() <= min_) return;
    std::size_t lo = 0, hi = samples_.size() - min_;  // at most hi go
    while (lo < hi) {
        const std::size_t mid = lo + (hi - lo) / 2;
        // t is the latest time, so the unsigned difference can't wrap. A sample exactly keep_ old
        // stays.
        if (t - samples_[mid].t > keep_)
            lo = mid + 1;
        else
            hi = mid;
    }
    samples_.drop_front(lo);
}

void Probe::trim_and_push(Ticks t, double value) {
    trim();
    samples_.push_back(ProbeSample{t, value});
}

std::vector<ProbeSample> Probe::history_since(Ticks from) const {
    trim();
    std::size_t i = samples_.upper_bound(from);
    // With samples at 10, 20 and 30 and from = 25, upper_bound gives 2 and the copy starts at 20.
    if (i != 0) --i;
    return samples_.copy(i);
}

Probes::Probes(Context& ctx)
    : ctx_(ctx),
      pa4_(keep, 4096, 400'000, 0.0),
      pb10_(keep, 4096, 1'000'000, 0.0) {
    ctx_.on_pin_change.push_back([this](PinId p, bool level) {
        if (p == PinId{'B', 10}) pb10_level(level);
    });
    ctx_.probes = this;  // PA4's voltage comes through pa4_voltage_at()
}

Probes::Measure Probes::pb10_measure(Ticks now) const {
    const auto& s = pb10_.samples();
    Measure m;
    // Last two rising edges and the falling edge between them.
    Ticks r2 = 0, r1 = 0, f = 0;
    bool have_r2 = false, have_r1 = false, have_f = false;
    // Index 0 is left out: it may be the initial level, not an edge. Rises at 1000 and 2000 with a
    // fall at 1300 give period 1000 and duty 30 %.
    for (std::size_t i = s.size(); i-- > 1;) {
        const bool rising = s[i].value > 0.5;
        if (!have_r2) {
            if (rising) {
                r2 = s[i].t;
                have_r2 = true;
            }
        } else if (!have_f) {
            if (!rising) {
                f = s[i].t;
                have_f = true;
            }
        } else if (rising) {
            r1 = s[i].t;
            have_r1 = true;
            break;
        }
    }
    const bool level = pb10_.value() > 0.5;
    if (have_r1 && have_f && r2 > r1) {
        const Ticks period = r2 - r1;
        const Ticks last_edge = s.back().t;
        // Still toggling: the latest edge lies within about one period.
        if (now - last_edge <= 2 * period) {
            m.hz = static_cast<double>(ticks_per_second) / static_cast<double>(period);
            m.duty_pct = 100.0 * static_cast<double>(f - r1) / static_cast<double>(period);
            return m;
        }
    }
    // Too few edges, or more than two periods since the last one.
    m.duty_pct = level ? 100.0 : 0.0;
    return m;
}

}  // namespace sim
