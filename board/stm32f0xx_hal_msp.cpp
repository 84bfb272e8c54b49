// Low-level set-up that HAL_Init asks for.
#include "board/peripherals.hpp"

extern "C" void HAL_MspInit(void) {
    HAL_RCC_ClockEnable(RccGateSyscfg);
    HAL_RCC_ClockEnable(RccGatePwr);
}
