// The virtual clock: a short list of model-owned events, the earliest cached.
#include "sim/core.hpp"

#include <algorithm>

namespace sim {

void Clock::find_next() {
    next_ = nullptr;
    Ticks best = never;
    std::size_t at = 0;
    for (std::size_t i = 0; i < dues_.size(); ++i) {
        if (dues_[i] < best) {
            best = dues_[i];
            at = i;
        }
    }
    if (best != never) next_ = events_[at];
}

void Clock::schedule(Event& e, Ticks at) {
    if (!e.registered_) {
        e.index_ = static_cast<std::uint32_t>(events_.size());
        events_.push_back(&e);
        dues_.push_back(never);
        e.registered_ = true;
    }
    if (at < now_) at = now_;
    const bool was_next = next_ == &e;
    e.due_ = at;
    dues_[e.index_] = at;
    if (next_ == nullptr || at < next_->due_) {
        next_ = &e;
    } else if (was_next || at == next_->due_) {
        // Moved later, or a tie whose winner depends on registration order.
        find_next();
    }
}

void Clock::cancel(Event& e) {
    if (e.due_ == never) return;
    e.due_ = never;
    dues_[e.index_] = never;
    if (next_ == &e) find_next();
}

Ticks Clock::next_due() const { return next_ == nullptr ? never : next_->due_; }

void Clock::fire_until(Ticks t) {
    while (next_ != nullptr && next_->due_ <= t) {
        Event* e = next_;
        if (e->due_ > now_) now_ = e->due_;
        e->due_ = never;
        dues_[e->index_] = never;
        find_next();
        e->fire_();
    }
    if (t > now_) now_ = t;
}

}  // namespace sim
