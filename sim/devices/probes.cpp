#include "sim/devices/probes.hpp"

#include <algorithm>

namespace sim {

void Probe::record(Ticks t, double value) {
    if (!samples_.empty() && samples_.back().value == value) return;
    if (!samples_.empty() && samples_.back().t == t) {
        samples_.back().value = value;  // several changes at one instant: the last one holds
    } else {
        samples_.push_back(ProbeSample{t, value});
    }
    while (samples_.size() > max_ || (samples_.size() > min_ && t - samples_.front().t > keep_))
        samples_.pop_front();
}

std::vector<ProbeSample> Probe::history_since(Ticks from) const {
    auto it = std::upper_bound(samples_.begin(), samples_.end(), from,
                               [](Ticks t, const ProbeSample& p) { return t < p.t; });
    if (it != samples_.begin()) --it;
    return {it, samples_.end()};
}

Probes::Probes(Context& ctx)
    : ctx_(ctx),
      pa4_(keep, 4096, 400'000, 0.0),
      pb10_(keep, 4096, 1'000'000, 0.0) {
    ctx_.on_pin_change.push_back([this](PinId p, bool level) {
        if (p == PinId{'B', 10}) pb10_.record(ctx_.clock.now(), level ? 1.0 : 0.0);
    });
    ctx_.on_pin_voltage.push_back([this](PinId p, double v) {
        if (p == PinId{'A', 4}) pa4_.record(ctx_.clock.now(), v);
    });
}

Probes::Measure Probes::pb10_measure(Ticks now) const {
    const auto& s = pb10_.samples();
    Measure m;
    // Last two rising edges and the falling edge between them.
    Ticks r2 = 0, r1 = 0, f = 0;
    bool have_r2 = false, have_r1 = false, have_f = false;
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
    m.duty_pct = level ? 100.0 : 0.0;
    return m;
}

}  // namespace sim
