// Tick, delay and HAL start-up.
#include "hal/hal.hpp"
#include "hal/mmio.hpp"

extern "C" {

volatile std::uint32_t uwTick = 0;
std::uint32_t SystemCoreClock = 8'000'000;

std::uint32_t uwTickPrio = 0;

HalStatus HAL_InitTick(std::uint32_t tickPriority) {
    const std::uint32_t ticks = SystemCoreClock / 1000u;
    if (ticks == 0 || tickPriority > 3 || HAL_SYSTICK_Config(ticks) != 0) return HalError;
    HAL_NVIC_SetPriority(SysTickIrq, tickPriority, 0);
    uwTickPrio = tickPriority;
    return HalOk;
}

HalStatus HAL_Init(void) {
    mmio::set32(reg::flash::base + reg::flash::ACR, reg::flash::ACR_PRFTBE);
    const HalStatus status = HAL_InitTick(0);
    HAL_MspInit();
    return status;
}

void HAL_IncTick(void) { uwTick = uwTick + 1u; }

std::uint32_t HAL_GetTick(void) { return uwTick; }

void HAL_Delay(std::uint32_t ms) {
    const std::uint32_t start = HAL_GetTick();
    std::uint32_t wait = ms;
    // One tick more: the first tick may come at once, so a wait of ms lasts at least ms.
    if (wait < 0xFFFF'FFFFu) wait += 1u;
    while (HAL_GetTick() - start < wait) mmio::cpu_relax();
}

}  // extern "C"
