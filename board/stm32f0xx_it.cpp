// Exception and interrupt handlers.
#include "board/peripherals.hpp"
#include "hal/mmio.hpp"

extern "C" {

void NMI_Handler(void) {}

// Stops here until the next reset.
void HardFault_Handler(void) {
    for (;;) mmio::cpu_relax();
}

void SVC_Handler(void) {}

void PendSV_Handler(void) {}

void SysTick_Handler(void) { HAL_IncTick(); }

// The line is on but no TIM3 interrupt source ever is.
void TIM3_IRQHandler(void) { HAL_TIM_IRQHandler(&htim3); }

// TIM6 update (key scan) and DAC underrun share this line: both are served on every entry.
void TIM6_DAC_IRQHandler(void) {
    HAL_TIM_IRQHandler(&htim6);
    HAL_DAC_IRQHandler(&hdac);
}

}  // extern "C"
