// Start-up order, the main loop, the error hook and the microsecond wait.
#include "app/main.hpp"

#include "app/key.hpp"
#include "app/menu.hpp"
#include "app/wave.hpp"
#include "board/peripherals.hpp"
#include "display/lcd.hpp"
#include "display/lcd_init.hpp"
#include "hal/mmio.hpp"
#include "store/setstore.hpp"

extern "C" {

std::uint8_t atcworkflag = 0;

int main(void) {
    board_set_up();

    menuSwitch[0] = 1;  // refresh requested
    menuSwitch[1] = 0;  // waveform page
    menuSwitch[2] = 0;  // nothing selected

    HAL_Delay(1000);
    LCD_Init();
    HAL_Delay(500);
    LCD_Fill(0, 0, 240, 240, WHITE);
    HAL_TIM_Base_Start_IT(&htim6);  // Key_Scan every millisecond from here on
    at20c_Init();
    Wave_Init();
    HAL_Delay(500);
    LCD_Fill(0, 0, 240, 240, BLACK);

    for (;;) menu();
}

void Error_Handler(void) {}

// SysTick counts 47 999 .. 0 at 48 MHz and raises the tick on each reload.
void delay_us(std::uint32_t us) {
    constexpr std::uint32_t counts_per_us = 48;
    constexpr std::uint32_t counts_per_tick = 48000;
    const std::uint32_t start = HAL_SYSTICK_GetValue();
    const std::uint32_t t0 = HAL_GetTick();
    const std::uint32_t n = us * counts_per_us;

    if (start >= n) {
        // Ends before the next reload, unless the counter reloads meanwhile.
        const std::uint32_t target = start - n;
        for (;;) {
            if (HAL_SYSTICK_GetValue() <= target) return;
            if (HAL_GetTick() != t0) return;
            mmio::cpu_relax();
        }
    }
    // Spans a reload: wait for it, then for the rest in the next period.
    while (HAL_GetTick() == t0) mmio::cpu_relax();
    const std::uint32_t target = start + counts_per_tick - n;
    while (HAL_SYSTICK_GetValue() > target) mmio::cpu_relax();
}

void HAL_TIM_PeriodElapsedCallback(TimHandle* h) {
    if (h == &htim6) Key_Scan();
}

}  // extern "C"
