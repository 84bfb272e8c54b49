// The five push buttons: a pressed key connects its pin to the supply
// (PC13, PC14, PC15, PF0, PF1 for page, next, down, spare, up).
#pragma once
#include <array>
#include <memory>

#include "sim/core.hpp"

namespace sim {

class Buttons {
public:
    explicit Buttons(Context& ctx);
    static constexpr std::array<PinId, 5> pins{{{'C', 13}, {'C', 14}, {'C', 15}, {'F', 0}, {'F', 1}}};
    void set_key(Key key, bool pressed);
    bool pressed(Key key) const { return pressed_[static_cast<unsigned>(key)]; }

    // Every later edge chatters for `length`: the contact opens and closes at
    // seeded random gaps of 50 us to 1 ms, then settles (0: clean edges).
    void set_bounce(Ticks length, std::uint64_t seed);

private:
    void drive(unsigned k, bool level);
    void chatter(unsigned k);

    Context& ctx_;
    std::array<bool, 5> pressed_{};
    Ticks bounce_ = 0;
    std::uint64_t rng_ = 0;
    struct Contact {
        bool level = false;  // what the pin sees now
        Ticks settles = 0;   // end of the chatter
        std::unique_ptr<Event> event;
    };
    std::array<Contact, 5> contacts_;
};

}  // namespace sim
