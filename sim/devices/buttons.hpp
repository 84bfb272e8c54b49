// The five push buttons: a pressed key connects its pin to the supply
// (PC13, PC14, PC15, PF0, PF1 for page, next, down, spare, up).
#pragma once
#include <array>

#include "sim/core.hpp"

namespace sim {

class Buttons {
public:
    explicit Buttons(Context& ctx) : ctx_(ctx) {}
    static constexpr std::array<PinId, 5> pins{{{'C', 13}, {'C', 14}, {'C', 15}, {'F', 0}, {'F', 1}}};
    void set_key(Key key, bool pressed);
    bool pressed(Key key) const { return pressed_[static_cast<unsigned>(key)]; }

private:
    Context& ctx_;
    std::array<bool, 5> pressed_{};
};

}  // namespace sim
