// Key scanning: one sample per key every millisecond, debounced into press,
// hold and release by a small state machine per key.
#include "app/key.hpp"

#include "hal/hal.hpp"

volatile KeyState Key[5];

namespace {

struct KeyPin {
    const GpioPort* port;
    std::uint16_t pin;
};

// 0 page, 1 next, 2 down, 3 spare, 4 up
const KeyPin keyPins[5] = {
    {&gpioC, gpioPin(13)}, {&gpioC, gpioPin(14)}, {&gpioC, gpioPin(15)},
    {&gpioF, gpioPin(0)},  {&gpioF, gpioPin(1)},
};

constexpr std::uint16_t confirmCount = 5;   // highs before the confirming one
constexpr std::uint16_t holdCount = 500;    // highs before the one that makes it held
constexpr std::uint8_t releaseCount = 4;    // lows before the releasing one

void enterState(volatile KeyState& k, std::uint8_t state, std::uint16_t holdCnt) {
    k.state = state;
    k.holdCnt = holdCnt;
    k.releaseCnt = 0;
    k.handled = 0;
}

void stepKey(volatile KeyState& k) {
    const bool high = k.level != 0;
    switch (k.state) {
    case 0:
        if (!high) {
            k.holdCnt = 0;
        } else if (k.holdCnt < confirmCount) {
            k.holdCnt = static_cast<std::uint16_t>(k.holdCnt + 1);
        } else if (k.holdCnt == confirmCount) {
            enterState(k, 1, confirmCount + 1);
        }
        break;
    case 1:
    case 2:
        if (high) {
            if (k.state == 1) {
                if (k.holdCnt < holdCount) {
                    k.holdCnt = static_cast<std::uint16_t>(k.holdCnt + 1);
                } else if (k.holdCnt == holdCount) {
                    enterState(k, 2, holdCount + 1);
                }
            }
        } else if (k.releaseCnt <= releaseCount) {
            k.releaseCnt = static_cast<std::uint8_t>(k.releaseCnt + 1);
        } else {
            enterState(k, 0, 0);
        }
        break;
    default:
        break;
    }
}

}  // namespace

void Key_Scan(void) {
    for (unsigned i = 0; i < 5; ++i) {
        Key[i].level = HAL_GPIO_ReadPin(keyPins[i].port, keyPins[i].pin) == GpioPinSet ? 1 : 0;
    }
    Key_Deal();
}

void Key_Deal(void) {
    for (unsigned i = 0; i < 5; ++i) stepKey(Key[i]);
}
