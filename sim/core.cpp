// The virtual clock: a short list of model-owned events, the earliest cached.
#include "sim/core.hpp"

#include <algorithm>

namespace sim {

void Clock::find_next() {
    next_ = nullptr;
    Ticks best = never;
    for (Event* e : events_) {
        if (e->due_ < best) {
            best = e->due_;
            next_ = e;
        }
    }
}

void Clock::schedule(Event& e, Ticks at) {
    if (!e.registered_) {
        events_.push_back(&e);
        e.registered_ = true;
    }
    if (at < now_) at = now_;
    const bool was_next = next_ == &e;
    e.due_ = at;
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
    if (next_ == &e) find_next();
}

Ticks Clock::next_due() const { return next_ == nullptr ? never : next_->due_; }

void Clock::fire_until(Ticks t) {
    while (next_ != nullptr && next_->due_ <= t) {
        Event* e = next_;
        if (e->due_ > now_) now_ = e->due_;
        e->due_ = never;
        find_next();
        e->fire_();
    }
    if (t > now_) now_ = t;
}

}  // namespace sim
