/*
 * Turns key presses into pin levels, with contact bounce on request. set_key drives the new level
 * at once and, when a bounce length is set, schedules the key's own event; chatter then flips the
 * pin and reschedules itself until the settling time, where it drives the level kept in pressed_.
 */
#include "sim/devices/buttons.hpp"

#include "sim/faults.hpp"

namespace sim {

namespace {
constexpr Ticks min_gap = ticks_per_ms / 20, max_gap = ticks_per_ms;
}  // namespace

Buttons::Buttons(Context& ctx) : ctx_(ctx) {
    for (unsigned k = 0; k < contacts_.size(); ++k)
        contacts_[k].event = std::make_unique<Event>([this, k] { chatter(k); });
}

void Buttons::set_bounce(Ticks length, std::uint64_t seed) {
    bounce_ = length;
    rng_ = seed;
}

// Released, the pin is left to its pull-down.
void Buttons::drive(unsigned k, bool level) {
    contacts_[k].level = level;
    if (level) {
        if (ctx_.drive_input) ctx_.drive_input(pins[k], true);
    } else {
        if (ctx_.release_input) ctx_.release_input(pins[k]);
    }
}

void Buttons::set_key(Key key, bool pressed) {
    const unsigned k = static_cast<unsigned>(key);
    if (k >= pins.size()) return;
    pressed_[k] = pressed;
    drive(k, pressed);
    if (bounce_ == 0) return;
    Contact& c = contacts_[k];
    const Ticks now = ctx_.clock.now();
    c.settles = now + bounce_;
    // The + 1 makes both ends of the range possible, min_gap and max_gap included.
    const Ticks next = now + min_gap + fault_random(rng_) % (max_gap - min_gap + 1);
    // Capped at the settling time, so the last chatter call lands there and leaves the pin at the
    // wanted level.
    ctx_.clock.schedule(*c.event, next < c.settles ? next : c.settles);
}

void Buttons::chatter(unsigned k) {
    Contact& c = contacts_[k];
    const Ticks now = ctx_.clock.now();
    if (now >= c.settles) {
        drive(k, pressed_[k]);
        return;
    }
    drive(k, !c.level);
    const Ticks next = now + min_gap + fault_random(rng_) % (max_gap - min_gap + 1);
    ctx_.clock.schedule(*c.event, next < c.settles ? next : c.settles);
}

}  // namespace sim
