// DMA1: only its clock here; the DAC's channel is set up with the DAC.
#include "board/peripherals.hpp"

extern "C" void MX_DMA_Init(void) { HAL_RCC_ClockEnable(RccGateDma1); }
