// TIM2: PWM on channel 3 (PB10). TIM3: the DAC's sample clock (TRGO on update).
// TIM6: the 1 ms key-scan tick (48 MHz / 100 / 480).
#include "app/main.hpp"
#include "board/peripherals.hpp"

extern "C" {

// Configures three timers without starting them. Each set-up fills its handle and passes it to
// HAL_TIM_Base_Init, which calls back into HAL_TIM_Base_MspInit for the clock gate and interrupt
// line, so the instance must be set before that call. TIM2_Pwm_Setup takes its timing as arguments
// and can be run again with other values, while TIM3 and TIM6 begin with fixed ones. A HAL call
// that fails leads to Error_Handler.
TimHandle htim2;
TimHandle htim3;
TimHandle htim6;

// The whole TIM2 set-up: time base, internal clock, PWM, no trigger output,
// channel 3 in PWM mode 1 active high, then PB10 on the channel.
void TIM2_Pwm_Setup(std::uint32_t prescaler, std::uint32_t period, std::uint32_t pulse) {
    htim2.instance = reg::tim::tim2_base;
    htim2.init.prescaler = prescaler;
    htim2.init.counterMode = TimCounterUp;
    // The counter runs 0..period, so one PWM cycle is (prescaler + 1) x (period + 1) timer clocks,
    // and the output is high for pulse of the period + 1 counts.
    htim2.init.period = period;
    htim2.init.clockDivision = TimClockDiv1;
    htim2.init.autoReloadPreload = TimAutoReloadPreloadDisable;
    if (HAL_TIM_Base_Init(&htim2) != HalOk) Error_Handler();

    TimClockConfig clock{};
    clock.clockSource = TimClockSourceInternal;
    if (HAL_TIM_ConfigClockSource(&htim2, &clock) != HalOk) Error_Handler();
    if (HAL_TIM_PWM_Init(&htim2) != HalOk) Error_Handler();

    TimMasterConfig master{};
    master.masterOutputTrigger = TimTrgoReset;
    master.masterSlaveMode = TimMasterSlaveDisable;
    if (HAL_TIMEx_MasterConfigSynchronization(&htim2, &master) != HalOk) Error_Handler();

    TimOcInit oc{};
    oc.ocMode = TimOcPwm1;
    oc.pulse = pulse;
    oc.ocPolarity = TimOcPolarityHigh;
    oc.ocFastMode = TimOcFastDisable;
    if (HAL_TIM_PWM_ConfigChannel(&htim2, &oc, TimChannel3) != HalOk) Error_Handler();

    // Last, so that on the first set-up PB10 is handed to the timer only once channel 3 is
    // configured.
    HAL_TIM_MspPostInit(&htim2);
}

// 48 MHz / 2 / 101 is about 237.6 kHz; pulse 0 keeps the output low.
void MX_TIM2_Init(void) { TIM2_Pwm_Setup(1, 100, 0); }

void MX_TIM3_Init(void) {
    htim3.instance = reg::tim::tim3_base;
    htim3.init.prescaler = 0;
    htim3.init.counterMode = TimCounterUp;
    // The longest period without a prescaler: 48 MHz / 65536, about 732 updates a second.
    htim3.init.period = 65535;
    htim3.init.clockDivision = TimClockDiv1;
    // With preload a new period waits for the next update, so the sample interval under way keeps
    // its length.
    htim3.init.autoReloadPreload = TimAutoReloadPreloadEnable;
    if (HAL_TIM_Base_Init(&htim3) != HalOk) Error_Handler();

    TimClockConfig clock{};
    clock.clockSource = TimClockSourceInternal;
    if (HAL_TIM_ConfigClockSource(&htim3, &clock) != HalOk) Error_Handler();

    TimMasterConfig master{};
    master.masterOutputTrigger = TimTrgoUpdate;  // each update triggers a DAC conversion
    master.masterSlaveMode = TimMasterSlaveDisable;
    if (HAL_TIMEx_MasterConfigSynchronization(&htim3, &master) != HalOk) Error_Handler();
}

void MX_TIM6_Init(void) {
    htim6.instance = reg::tim::tim6_base;
    htim6.init.prescaler = 99;
    htim6.init.counterMode = TimCounterUp;
    htim6.init.period = 479;
    htim6.init.autoReloadPreload = TimAutoReloadPreloadDisable;
    if (HAL_TIM_Base_Init(&htim6) != HalOk) Error_Handler();

    TimMasterConfig master{};
    master.masterOutputTrigger = TimTrgoReset;
    master.masterSlaveMode = TimMasterSlaveDisable;
    if (HAL_TIMEx_MasterConfigSynchronization(&htim6, &master) != HalOk) Error_Handler();
}

void HAL_TIM_Base_MspInit(TimHandle* h) {
    if (h == nullptr) return;
    if (h->instance == reg::tim::tim2_base) {
        HAL_RCC_ClockEnable(RccGateTim2);
    } else if (h->instance == reg::tim::tim3_base) {
        HAL_RCC_ClockEnable(RccGateTim3);
        HAL_NVIC_SetPriority(Tim3Irq, 1, 0);
        HAL_NVIC_EnableIRQ(Tim3Irq);
    } else if (h->instance == reg::tim::tim6_base) {
        HAL_RCC_ClockEnable(RccGateTim6);
        // The same priority as HAL_DAC_MspInit gives this shared line; the later call wins, so
        // change both together.
        HAL_NVIC_SetPriority(Tim6DacIrq, 2, 0);
        HAL_NVIC_EnableIRQ(Tim6DacIrq);
    }
}

void HAL_TIM_MspPostInit(TimHandle* h) {
    if (h == nullptr || h->instance != reg::tim::tim2_base) return;
    HAL_RCC_ClockEnable(RccGateGpioB);

    GpioInit pin{};
    pin.pins = gpioPin(10);
    pin.mode = GpioModeAfPushPull;
    pin.pull = GpioNoPull;
    pin.speed = GpioSpeedLow;
    pin.alternate = 2;  // TIM2_CH3
    HAL_GPIO_Init(&gpioB, &pin);
}

}  // extern "C"
