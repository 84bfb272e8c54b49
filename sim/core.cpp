// The virtual clock: model-owned events in a list kept in due order.
#include "sim/core.hpp"

namespace sim {

// Every case the inline path does not take.
void Clock::schedule_slow(Event& e, Ticks at) {
    if (!e.registered_) {
        e.index_ = registered_++;
        e.registered_ = true;
    }
    if (at == never) {
        cancel(e);
        return;
    }
    if (at < now_) at = now_;
    if (e.due_ != never) unlink(e);
    e.due_ = at;
    // Before the first event that is due later, or as late but registered later.
    Event* prev = nullptr;
    Event* p = head_;
    while (p != nullptr && (p->due_ < at || (p->due_ == at && p->index_ < e.index_))) {
        prev = p;
        p = p->next_;
    }
    e.prev_ = prev;
    e.next_ = p;
    if (prev != nullptr)
        prev->next_ = &e;
    else
        head_ = &e;
    if (p != nullptr) p->prev_ = &e;
}

void Clock::fire_until(Ticks t) {
    while (head_ != nullptr && head_->due_ <= t) {
        Event* e = head_;
        if (ahead_min_ <= e->due_) [[unlikely]] {
            bool ran = false;
            for (unsigned i = 0; i < n_ahead_; ++i)
                if (ahead_due_[i] < e->due_ || (ahead_due_[i] == e->due_ && ahead_order_[i] < e->index_)) {
                    ahead_[i].run(e->due_, e->index_);
                    ran = true;
                }
            if (ran) continue;
        }
        if (e->due_ > now_) now_ = e->due_;
        head_ = e->next_;
        if (head_ != nullptr) head_->prev_ = nullptr;
        e->next_ = nullptr;
        e->due_ = never;
        const std::uint32_t outer = firing_;
        firing_ = e->index_;
        e->fire_();
        firing_ = outer;
    }
    if (t > now_) now_ = t;
}

}  // namespace sim
