#include "sim/devices/buttons.hpp"

namespace sim {

void Buttons::set_key(Key key, bool pressed) {
    const unsigned k = static_cast<unsigned>(key);
    if (k >= pins.size()) return;
    pressed_[k] = pressed;
    // Released, the pin is left to its pull-down.
    if (pressed) {
        if (ctx_.drive_input) ctx_.drive_input(pins[k], true);
    } else {
        if (ctx_.release_input) ctx_.release_input(pins[k]);
    }
}

}  // namespace sim
