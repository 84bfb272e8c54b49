// The virtual clock: a short list of model-owned events, the earliest cached.
#include "sim/core.hpp"

#include <algorithm>

namespace sim {

namespace {
// Due order: earlier first, the first registered on ties.
bool before(Ticks at, std::uint32_t index, const Event* other, Ticks other_due, std::uint32_t other_index) {
    return other == nullptr || at < other_due || (at == other_due && index < other_index);
}
}  // namespace

// The earliest and the second earliest pending events.
void Clock::find_next() {
    next_ = second_ = nullptr;
    Ticks best = never, runner_up = never;
    std::size_t at = 0, at2 = 0;
    const auto visit = [&](std::size_t i) {
        const Ticks d = dues_[i];
        if (d < best) {
            runner_up = best, at2 = at;
            best = d, at = i;
        } else if (d < runner_up) {
            runner_up = d, at2 = i;
        }
    };
    if (dues_.size() <= 64) {
        // In index order, so the first registered wins a tie, as in the full search.
        for (std::uint64_t m = pending_; m != 0; m &= m - 1) visit(static_cast<std::size_t>(__builtin_ctzll(m)));
    } else {
        for (std::size_t i = 0; i < dues_.size(); ++i) visit(i);
    }
    if (best != never) next_ = events_[at];
    if (runner_up != never) second_ = events_[at2];
    second_known_ = true;
}

// Every case the inline path does not take.
void Clock::schedule_slow(Event& e, Ticks at) {
    if (!e.registered_) {
        e.index_ = static_cast<std::uint32_t>(events_.size());
        events_.push_back(&e);
        dues_.push_back(never);
        e.registered_ = true;
    }
    if (at == never) {
        cancel(e);
        return;
    }
    if (at < now_) at = now_;
    const bool was_next = next_ == &e;
    set_due(e, at);
    if (next_ == nullptr) {
        next_ = &e;
        second_ = nullptr;  // nothing else pending
        second_known_ = true;
    } else if (at < next_->due_) {
        // The earliest before stays the earliest of the rest.
        if (!was_next) {
            second_ = next_;
            second_known_ = true;
        }
        next_ = &e;
    } else if (was_next || at == next_->due_) {
        // Moved later, or a tie whose winner depends on registration order.
        find_next();
    } else if (second_known_) {
        if (second_ == &e)
            second_known_ = false;  // it may have moved past others
        else if (before(at, e.index_, second_, second_ ? second_->due_ : never, second_ ? second_->index_ : 0))
            second_ = &e;
    }
}

void Clock::cancel(Event& e) {
    if (e.due_ == never) return;
    set_due(e, never);
    if (next_ == &e)
        pop_next();
    else if (second_ == &e)
        second_known_ = false;
}

void Clock::fire_until(Ticks t) {
    while (next_ != nullptr && next_->due_ <= t) {
        Event* e = next_;
        if (e->due_ > now_) now_ = e->due_;
        set_due(*e, never);
        pop_next();
        e->fire_();
    }
    if (t > now_) now_ = t;
}

}  // namespace sim
