// The board set-up: handles of every peripheral and their set-up functions.
#pragma once
#include "hal/hal.hpp"

extern "C" {

extern DacHandle hdac;
extern DmaHandle hdma_dac_ch1;
extern I2cHandle hi2c1;
extern SpiHandle hspi1;
extern TimHandle htim2;
extern TimHandle htim3;
extern TimHandle htim6;

void SystemClock_Config(void);
void MX_GPIO_Init(void);
void MX_DMA_Init(void);
void MX_DAC_Init(void);
void MX_I2C1_Init(void);
void MX_SPI1_Init(void);
void MX_TIM2_Init(void);
void MX_TIM3_Init(void);
void MX_TIM6_Init(void);
void HAL_TIM_MspPostInit(TimHandle* h);
void TIM2_Pwm_Setup(std::uint32_t prescaler, std::uint32_t period, std::uint32_t pulse);

void SystemInit(void);

void NMI_Handler(void);
void HardFault_Handler(void);
void SVC_Handler(void);
void PendSV_Handler(void);
void SysTick_Handler(void);
void TIM3_IRQHandler(void);
void TIM6_DAC_IRQHandler(void);

}  // extern "C"

// Everything main sets up before the display, in its order.
inline void board_set_up() {
    HAL_Init();
    SystemClock_Config();
    MX_GPIO_Init();
    MX_DMA_Init();
    MX_DAC_Init();
    MX_I2C1_Init();
    MX_SPI1_Init();
    MX_TIM2_Init();
    MX_TIM3_Init();
    MX_TIM6_Init();
}
