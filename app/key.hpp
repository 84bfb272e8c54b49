// Key scanning: five debounced key records, advanced every millisecond.
#pragma once
#include <cstdint>

extern "C" {

struct KeyState {
    std::uint8_t state;       // 0 idle, 1 pressed, 2 held
    std::uint8_t level;       // last sample: 1 = key down
    std::uint16_t holdCnt;
    std::uint8_t releaseCnt;
    std::uint8_t handled;     // 1 once the menu acted on the current state
};

// 0 page, 1 next, 2 down, 3 spare, 4 up
extern volatile KeyState Key[5];

void Key_Scan(void);
void Key_Deal(void);

}  // extern "C"
