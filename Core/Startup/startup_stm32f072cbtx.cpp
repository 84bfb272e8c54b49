// Reset path and vector table of the STM32F072CB.
#include "Core/Startup/vectors.hpp"

#include "app/main.hpp"
#include "board/peripherals.hpp"
#include "hal/mmio.hpp"

// Placed by the linker script; not weak, so that a script without them fails
// the link instead of leaving the reset path copying and clearing nothing.
extern "C" {
extern std::uint32_t _sidata[];  // initial image of .data, in flash
extern std::uint32_t _sdata[];
extern std::uint32_t _edata[];
extern std::uint32_t _sbss[];
extern std::uint32_t _ebss[];
extern std::uint32_t _estack[];  // top of SRAM
extern const startup::InitFunction __preinit_array_start[];
extern const startup::InitFunction __preinit_array_end[];
extern const startup::InitFunction __init_array_start[];
extern const startup::InitFunction __init_array_end[];
}

namespace startup {

// Volatile stores keep these word by word: they run before the C library may be used.
void copy_words(const std::uint32_t* from, std::uint32_t* to, std::uint32_t* to_end) {
    for (volatile std::uint32_t* p = to; p < to_end; ++p, ++from) *p = *from;
}

void zero_words(std::uint32_t* from, std::uint32_t* end) {
    for (volatile std::uint32_t* p = from; p < end; ++p) *p = 0;
}

void run_all(const InitFunction* begin, const InitFunction* end) {
    for (const InitFunction* f = begin; f < end; ++f) (*f)();
}

}  // namespace startup

namespace {

// Runs on the fresh stack; never returns.
[[noreturn]] __attribute__((noinline)) void start_program() {
    startup::copy_words(_sidata, _sdata, _edata);
    startup::zero_words(_sbss, _ebss);
    SystemInit();
    // Linked with -nostartfiles: the static constructors are ours to run.
    startup::run_all(__preinit_array_start, __preinit_array_end);
    startup::run_all(__init_array_start, __init_array_end);
    main();
    for (;;) mmio::cpu_relax();
}

}  // namespace

extern "C" {

void Reset_Handler(void) {
    mmio::set_main_stack(static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(_estack)));
    start_program();
}

// Any exception without a handler of its own stops here until the next reset.
void Default_Handler(void) {
    for (;;) mmio::cpu_relax();
}

__attribute__((section(".isr_vector"), used)) const VectorEntry vector_table[vector_count] = {
    reinterpret_cast<VectorEntry>(_estack),  // initial stack pointer
    Reset_Handler,
    NMI_Handler,
    HardFault_Handler,
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,  // 4..10 reserved
    SVC_Handler,
    nullptr, nullptr,  // 12, 13 reserved
    PendSV_Handler,
    SysTick_Handler,
    // IRQ 0..15: WWDG, PVD_VDDIO2, RTC, FLASH, RCC_CRS, EXTI0_1, EXTI2_3, EXTI4_15,
    // TSC, DMA1_CH1, DMA1_CH2_3, DMA1_CH4_7, ADC_COMP, TIM1_BRK_UP_TRG_COM, TIM1_CC, TIM2
    Default_Handler, Default_Handler, Default_Handler, Default_Handler,
    Default_Handler, Default_Handler, Default_Handler, Default_Handler,
    Default_Handler, Default_Handler, Default_Handler, Default_Handler,
    Default_Handler, Default_Handler, Default_Handler, Default_Handler,
    TIM3_IRQHandler,      // IRQ 16
    TIM6_DAC_IRQHandler,  // IRQ 17
    // IRQ 18..31: TIM7, TIM14, TIM15, TIM16, TIM17, I2C1, I2C2, SPI1, SPI2,
    // USART1, USART2, USART3_4, CEC_CAN, USB
    Default_Handler, Default_Handler, Default_Handler, Default_Handler,
    Default_Handler, Default_Handler, Default_Handler, Default_Handler,
    Default_Handler, Default_Handler, Default_Handler, Default_Handler,
    Default_Handler, Default_Handler,
};

}  // extern "C"
