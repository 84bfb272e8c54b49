// The virtual clock's event order against a plain search over every event:
// earliest first, the first registered on ties, whatever the events do to
// each other while they fire.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <random>
#include <vector>

#include "sim/core.hpp"

namespace sim {
namespace {

// One firing: which event, and the clock's time inside its callback. The defaulted comparison lets
// whole logs be compared at once.
struct Fired {
    int id;
    Ticks t;
    bool operator==(const Fired&) const = default;
};

// What both clocks do, decided by one seeded stream in firing order.
struct Script {
    // Both runs build one from the same seed. Draws happen inside callbacks too, so a single
    // firing out of order shifts the later draws and the logs drift apart.
    explicit Script(unsigned seed) : rng(seed) {}
    std::mt19937 rng;
    // Uniform over 0 to n - 1, so n must be at least 1.
    int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng); }
    Ticks delay() { return Ticks(pick(4) == 0 ? 0 : pick(40)); }  // many ties and zero delays
};

// The reference: every event in registration order, searched in full each time.
class PlainClock {
public:
    // A due time of never means not pending; order -1 means not yet scheduled.
    explicit PlainClock(int n) : due_(n, never), order_(n, -1) {}
    Ticks now = 0;
    void schedule(int id, Ticks at) {
        // The rank is given at the first schedule and kept through later moves and cancels, so
        // ties do not depend on who was scheduled last.
        if (order_[id] < 0) order_[id] = registered_++;
        // A time in the past becomes now: scheduling 5 at time 8 makes the event due at 8.
        due_[id] = at < now ? now : at;
    }
    void cancel(int id) { due_[id] = never; }
    template <typename Fire>
    void advance_to(Ticks t, Fire fire) {
        // The search starts afresh after each firing, because the callback may have moved or
        // cancelled any event, or added one that is due by t.
        for (;;) {
            int best = -1;
            for (int i = 0; i < int(due_.size()); ++i)
                if (due_[i] != never && due_[i] <= t &&
                    (best < 0 || due_[i] < due_[best] || (due_[i] == due_[best] && order_[i] < order_[best])))
                    best = i;
            if (best < 0) break;
            // Time moves before the callback, which bases its new delays on it.
            if (due_[best] > now) now = due_[best];
            // Cleared before firing; done afterwards, it would wipe out an event's rescheduling of
            // itself.
            due_[best] = never;
            fire(best);
        }
        // Time reaches t even when nothing fired, and does not run backwards.
        if (t > now) now = t;
    }
    // Gives never when nothing is pending.
    Ticks next_due() const {
        Ticks d = never;
        for (Ticks x : due_) d = x < d ? x : d;
        return d;
    }

private:
    std::vector<Ticks> due_;
    std::vector<int> order_;
    int registered_ = 0;
};

// A fired event reschedules itself, moves or cancels another, or nothing.
template <typename Sched, typename Cancel>
void react(Script& s, int n, Ticks now, Sched schedule, Cancel cancel, int self) {
    // Shared by both clocks so that their draws match. A zero delay makes an event due again
    // within the same advance.
    switch (s.pick(5)) {
        case 0: schedule(self, now + s.delay()); break;
        case 1: schedule(s.pick(n), now + s.delay()); break;
        case 2: cancel(s.pick(n)); break;
        case 3:
            schedule(self, now + s.delay());
            schedule(s.pick(n), now + s.delay());
            break;
        default: break;
    }
}

std::vector<Fired> run_clock(int n, unsigned seed, std::vector<Ticks>& dues) {
    Script s(seed);
    Clock c;
    std::vector<Fired> log;
    // Held by pointer so that each Event keeps its address while the vector grows.
    std::vector<std::unique_ptr<Event>> ev;
    auto schedule = [&](int id, Ticks at) { c.schedule(*ev[id], at); };
    auto cancel = [&](int id) { c.cancel(*ev[id]); };
    // The index is captured by value, since the loop variable is gone when the callback fires.
    for (int i = 0; i < n; ++i)
        ev.push_back(std::make_unique<Event>([&, i] {
            log.push_back({i, c.now()});
            react(s, n, c.now(), schedule, cancel, i);
        }));
    // Half the steps advance time; the others reschedule or cancel from outside a callback.
    for (int step = 0; step < 4000; ++step) {
        switch (s.pick(4)) {
            case 0: schedule(s.pick(n), c.now() + s.delay()); break;
            case 1: cancel(s.pick(n)); break;
            default: c.advance_to(c.now() + s.delay()); break;
        }
        // Compared after every step, so a wrong next due time shows even when the firing order is
        // right.
        dues.push_back(c.next_due());
    }
    return log;
}

// Must mirror run_clock draw for draw; a change to one loop needs the same change in the other.
std::vector<Fired> run_plain(int n, unsigned seed, std::vector<Ticks>& dues) {
    Script s(seed);
    PlainClock c(n);
    std::vector<Fired> log;
    auto schedule = [&](int id, Ticks at) { c.schedule(id, at); };
    auto cancel = [&](int id) { c.cancel(id); };
    auto fire = [&](int i) {
        log.push_back({i, c.now});
        react(s, n, c.now, schedule, cancel, i);
    };
    for (int step = 0; step < 4000; ++step) {
        switch (s.pick(4)) {
            case 0: schedule(s.pick(n), c.now + s.delay()); break;
            case 1: cancel(s.pick(n)); break;
            default: c.advance_to(c.now + s.delay(), fire); break;
        }
        dues.push_back(c.next_due());
    }
    return log;
}

// 12 events as on the board, and many more.
TEST(Clock, FiresInTheOrderOfAFullSearch) {
    // With one event, every move or cancel hits the event that is firing.
    for (int n : {1, 2, 12, 70}) {
        for (unsigned seed = 1; seed <= 20; ++seed) {
            std::vector<Ticks> dues, plain_dues;
            const auto got = run_clock(n, seed, dues);
            const auto want = run_plain(n, seed, plain_dues);
            // Keeps the comparison from passing on two nearly empty logs.
            ASSERT_GT(want.size(), 500u) << "the script fires events";
            ASSERT_EQ(got, want) << n << " events, seed " << seed;
            ASSERT_EQ(dues, plain_dues) << n << " events, seed " << seed;
        }
    }
}

}  // namespace
}  // namespace sim
