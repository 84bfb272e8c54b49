// DAC channel 1 on PA4, triggered by TIM3, fed by DMA1 channel 3.
#include "app/main.hpp"
#include "board/peripherals.hpp"

extern "C" {

DacHandle hdac;
DmaHandle hdma_dac_ch1;

void MX_DAC_Init(void) {
    hdac.instance = reg::dac::base;
    if (HAL_DAC_Init(&hdac) != HalOk) Error_Handler();

    DacChannelConfig config{};
    config.trigger = DacTriggerTim3Trgo;
    config.outputBuffer = DacBufferEnable;
    if (HAL_DAC_ConfigChannel(&hdac, &config, DacChannel1) != HalOk) Error_Handler();
}

void HAL_DAC_MspInit(DacHandle* h) {
    if (h == nullptr || h->instance != reg::dac::base) return;
    HAL_RCC_ClockEnable(RccGateDac);
    HAL_RCC_ClockEnable(RccGateGpioA);

    GpioInit pin{};
    pin.pins = gpioPin(4);
    pin.mode = GpioModeAnalog;
    pin.pull = GpioNoPull;
    HAL_GPIO_Init(&gpioA, &pin);

    // Half-word samples into the 32-bit data register, round and round.
    hdma_dac_ch1.instance = reg::dma::ch3_base;
    hdma_dac_ch1.init.direction = DmaMemoryToPeriph;
    hdma_dac_ch1.init.periphInc = DmaIncDisable;
    hdma_dac_ch1.init.memInc = DmaIncEnable;
    hdma_dac_ch1.init.periphDataAlignment = DmaSizeWord;
    hdma_dac_ch1.init.memDataAlignment = DmaSizeHalfWord;
    hdma_dac_ch1.init.mode = DmaCircular;
    hdma_dac_ch1.init.priority = DmaPriorityHigh;
    if (HAL_DMA_Init(&hdma_dac_ch1) != HalOk) Error_Handler();
    h->dmaHandle1 = &hdma_dac_ch1;
    hdma_dac_ch1.parent = h;

    // Shared with TIM6; the underrun service runs there.
    HAL_NVIC_SetPriority(Tim6DacIrq, 2, 0);
    HAL_NVIC_EnableIRQ(Tim6DacIrq);
}

}  // extern "C"
