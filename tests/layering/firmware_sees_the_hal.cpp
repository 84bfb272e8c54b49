// Allowed: the firmware reaches the hardware through the HAL.
#include "hal/hal.hpp"
#include "board/peripherals.hpp"
