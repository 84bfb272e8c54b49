// Our HAL for the STM32F072: the operations the firmware calls, with their
// customary names and call shapes, and the handles they work on.
// Status 0 is success. Every wait is bounded by the millisecond tick.
#pragma once
#include <cstdint>

#include "hal/mmio.hpp"
#include "hal/regmap.hpp"

extern "C" {

// ---------------------------------------------------------------- status
enum HalStatus : std::uint8_t { HalOk = 0, HalError = 1, HalBusy = 2, HalTimeout = 3 };

// Handle life cycle: a handle at zero has never been initialised, so the first
// init runs the program's MSP callback.
enum HalState : std::uint8_t { HalStateReset = 0, HalStateReady = 1, HalStateBusy = 2, HalStateError = 3 };

// ---------------------------------------------------------------- tick and delay
HalStatus HAL_Init(void);
void HAL_IncTick(void);
std::uint32_t HAL_GetTick(void);
void HAL_Delay(std::uint32_t ms);  // blocks ms + 1 ticks
extern volatile std::uint32_t uwTick;
extern std::uint32_t SystemCoreClock;  // HCLK in Hz: 8 MHz from reset until the clock switch
extern std::uint32_t uwTickPrio;       // the tick's priority, kept across clock changes

// SysTick: 1 ms from SystemCoreClock at the given priority (0..3); re-armed by
// HAL_RCC_ClockConfig whenever the clock changes.
HalStatus HAL_InitTick(std::uint32_t tickPriority);
// Reload ticks - 1, clocked from HCLK, interrupt on. 0 on success, 1 if ticks does not fit 24 bits.
std::uint32_t HAL_SYSTICK_Config(std::uint32_t ticks);
// The SysTick down-counter (reload value .. 0), for waits shorter than a tick.
std::uint32_t HAL_SYSTICK_GetValue(void);

void HAL_MspInit(void);  // supplied by the program

// ---------------------------------------------------------------- RCC
enum RccOscType : std::uint32_t { RccOscNone = 0, RccOscHsi = 1u << 1, RccOscHsi48 = 1u << 5 };
enum RccSwitch : std::uint8_t { RccOff = 0, RccOn = 1 };
enum RccSysclkSource : std::uint8_t { RccSysclkHsi = 0, RccSysclkHse = 1, RccSysclkPll = 2, RccSysclkHsi48 = 3 };
enum RccClockType : std::uint32_t { RccClockSysclk = 1, RccClockHclk = 2, RccClockPclk1 = 4 };
enum RccAhbDiv : std::uint8_t { RccAhbDiv1 = 0 };
enum RccApbDiv : std::uint8_t { RccApbDiv1 = 0 };
enum RccPeriphClock : std::uint32_t { RccPeriphI2c1 = 1u << 5 };
enum RccI2c1Source : std::uint8_t { RccI2c1Hsi = 0, RccI2c1Sysclk = 1 };
enum FlashLatency : std::uint8_t { FlashLatency0 = 0, FlashLatency1 = 1 };

struct RccPllInit {
    RccSwitch state;  // this board uses no PLL
};

struct RccOscInit {
    std::uint32_t oscillatorType;  // RccOscType flags: which oscillators to configure
    RccSwitch hsiState;
    std::uint8_t hsiCalibration;   // trim 0..31
    RccSwitch hsi48State;
    RccPllInit pll;
};

struct RccClkInit {
    std::uint32_t clockType;  // RccClockType flags
    RccSysclkSource sysclkSource;
    RccAhbDiv ahbDivider;
    RccApbDiv apb1Divider;
};

struct RccPeriphClkInit {
    std::uint32_t periphClockSelection;  // RccPeriphClock flags
    RccI2c1Source i2c1Source;
};

HalStatus HAL_RCC_OscConfig(RccOscInit* init);
HalStatus HAL_RCC_ClockConfig(RccClkInit* init, FlashLatency latency);
HalStatus HAL_RCCEx_PeriphCLKConfig(RccPeriphClkInit* init);

// Peripheral clock gates, as (enable register offset, bit).
enum RccGate : std::uint32_t {
    RccGateDma1 = (reg::rcc::AHBENR << 8) | 0,
    RccGateGpioA = (reg::rcc::AHBENR << 8) | 17,
    RccGateGpioB = (reg::rcc::AHBENR << 8) | 18,
    RccGateGpioC = (reg::rcc::AHBENR << 8) | 19,
    RccGateGpioF = (reg::rcc::AHBENR << 8) | 22,
    RccGateSyscfg = (reg::rcc::APB2ENR << 8) | 0,
    RccGateSpi1 = (reg::rcc::APB2ENR << 8) | 12,
    RccGateTim2 = (reg::rcc::APB1ENR << 8) | 0,
    RccGateTim3 = (reg::rcc::APB1ENR << 8) | 1,
    RccGateTim6 = (reg::rcc::APB1ENR << 8) | 4,
    RccGateI2c1 = (reg::rcc::APB1ENR << 8) | 21,
    RccGatePwr = (reg::rcc::APB1ENR << 8) | 28,
    RccGateDac = (reg::rcc::APB1ENR << 8) | 29,
};
void HAL_RCC_ClockEnable(RccGate gate);  // sets the bit and reads it back, as the bus needs

// ---------------------------------------------------------------- NVIC
// irq: IRQ number (0..31), or a negative system exception (exception number - 16):
// -1 SysTick, -2 PendSV, -5 SVCall. Priorities 0..3 (0 most urgent); sub-priority unused on the M0.
enum IrqNumber : std::int8_t {
    SvcIrq = -5,
    PendSvIrq = -2,
    SysTickIrq = -1,
    Tim2Irq = reg::irq::TIM2,
    Tim3Irq = reg::irq::TIM3,
    Tim6DacIrq = reg::irq::TIM6_DAC,
    Dma1Ch2_3Irq = reg::irq::DMA1_CH2_3,
};
void HAL_NVIC_SetPriority(IrqNumber irq, std::uint32_t preemptPriority, std::uint32_t subPriority);
void HAL_NVIC_EnableIRQ(IrqNumber irq);

// ---------------------------------------------------------------- GPIO
struct GpioPort {
    std::uint32_t base;
};
extern const GpioPort gpioA, gpioB, gpioC, gpioF;

constexpr std::uint16_t gpioPin(unsigned n) { return static_cast<std::uint16_t>(1u << n); }

enum GpioPinState : std::uint8_t { GpioPinReset = 0, GpioPinSet = 1 };
enum GpioMode : std::uint8_t {
    GpioModeInput,
    GpioModeOutputPushPull,
    GpioModeOutputOpenDrain,
    GpioModeAfPushPull,
    GpioModeAfOpenDrain,
    GpioModeAnalog,
};
enum GpioPull : std::uint8_t { GpioNoPull = 0, GpioPullUp = 1, GpioPullDown = 2 };
enum GpioSpeed : std::uint8_t { GpioSpeedLow = 0, GpioSpeedMedium = 1, GpioSpeedHigh = 3 };

struct GpioInit {
    std::uint16_t pins;  // mask of gpioPin()
    GpioMode mode;
    GpioPull pull;
    GpioSpeed speed;
    std::uint8_t alternate;  // AF number 0..7
};

void HAL_GPIO_Init(const GpioPort* port, GpioInit* init);
void HAL_GPIO_WritePin(const GpioPort* port, std::uint16_t pins, GpioPinState state);
GpioPinState HAL_GPIO_ReadPin(const GpioPort* port, std::uint16_t pin);

// ---------------------------------------------------------------- DMA
enum DmaDirection : std::uint8_t { DmaPeriphToMemory = 0, DmaMemoryToPeriph = 1 };
enum DmaIncrement : std::uint8_t { DmaIncDisable = 0, DmaIncEnable = 1 };
enum DmaDataSize : std::uint8_t { DmaSizeByte = 0, DmaSizeHalfWord = 1, DmaSizeWord = 2 };
enum DmaMode : std::uint8_t { DmaNormal = 0, DmaCircular = 1 };
enum DmaPriority : std::uint8_t { DmaPriorityLow = 0, DmaPriorityMedium = 1, DmaPriorityHigh = 2, DmaPriorityVeryHigh = 3 };

struct DmaInit {
    DmaDirection direction;
    DmaIncrement periphInc;
    DmaIncrement memInc;
    DmaDataSize periphDataAlignment;
    DmaDataSize memDataAlignment;
    DmaMode mode;
    DmaPriority priority;
};

struct DmaHandle {
    std::uint32_t instance;  // channel register block, e.g. reg::dma::ch3_base
    DmaInit init;
    void* parent;
    HalState state;
};

HalStatus HAL_DMA_Init(DmaHandle* h);

// ---------------------------------------------------------------- DAC
constexpr std::uint32_t DacChannel1 = 0;
enum DacTrigger : std::uint8_t {
    DacTriggerNone = 0xFF,
    DacTriggerTim6Trgo = reg::dac::TSEL_TIM6,
    DacTriggerTim3Trgo = reg::dac::TSEL_TIM3,
    DacTriggerSoftware = reg::dac::TSEL_SOFTWARE,
};
enum DacOutputBuffer : std::uint8_t { DacBufferEnable = 0, DacBufferDisable = 1 };
enum DacAlign : std::uint8_t { DacAlign12bR = 0, DacAlign12bL = 1, DacAlign8bR = 2 };

struct DacChannelConfig {
    DacTrigger trigger;
    DacOutputBuffer outputBuffer;
};

struct DacHandle {
    std::uint32_t instance;  // reg::dac::base
    DmaHandle* dmaHandle1;   // channel 1's DMA
    HalState state;
    std::uint32_t errorCode;  // DacErrorDmaUnderrun after an underrun
};
constexpr std::uint32_t DacErrorNone = 0, DacErrorDmaUnderrun = 1;

HalStatus HAL_DAC_Init(DacHandle* h);
HalStatus HAL_DAC_ConfigChannel(DacHandle* h, DacChannelConfig* config, std::uint32_t channel);
HalStatus HAL_DAC_Start_DMA(DacHandle* h, std::uint32_t channel, std::uint32_t* data, std::uint32_t length,
                            DacAlign alignment);
HalStatus HAL_DAC_Stop_DMA(DacHandle* h, std::uint32_t channel);
void HAL_DAC_IRQHandler(DacHandle* h);
void HAL_DAC_MspInit(DacHandle* h);  // supplied by the program

// ---------------------------------------------------------------- TIM
enum TimCounterMode : std::uint8_t { TimCounterUp = 0 };
enum TimClockDivision : std::uint8_t { TimClockDiv1 = 0, TimClockDiv2 = 1, TimClockDiv4 = 2 };
enum TimAutoReload : std::uint8_t { TimAutoReloadPreloadDisable = 0, TimAutoReloadPreloadEnable = 1 };
enum TimClockSource : std::uint8_t { TimClockSourceInternal = 0 };
enum TimTrgo : std::uint8_t { TimTrgoReset = reg::tim::MMS_RESET, TimTrgoEnable = reg::tim::MMS_ENABLE, TimTrgoUpdate = reg::tim::MMS_UPDATE };
enum TimMasterSlave : std::uint8_t { TimMasterSlaveDisable = 0, TimMasterSlaveEnable = 1 };
enum TimOcMode : std::uint8_t { TimOcPwm1 = reg::tim::OCM_PWM1, TimOcPwm2 = reg::tim::OCM_PWM2 };
enum TimOcPolarity : std::uint8_t { TimOcPolarityHigh = 0, TimOcPolarityLow = 1 };
enum TimOcFast : std::uint8_t { TimOcFastDisable = 0, TimOcFastEnable = 1 };
constexpr std::uint32_t TimChannel3 = 3;

struct TimBaseInit {
    std::uint32_t prescaler;
    TimCounterMode counterMode;
    std::uint32_t period;
    TimClockDivision clockDivision;
    TimAutoReload autoReloadPreload;
};

struct TimHandle {
    std::uint32_t instance;  // reg::tim::tim2_base, ...
    TimBaseInit init;
    HalState state;
    HalState channelState3;
};

struct TimClockConfig {
    TimClockSource clockSource;
    std::uint8_t clockPolarity;
    std::uint8_t clockPrescaler;
    std::uint8_t clockFilter;
};

struct TimMasterConfig {
    TimTrgo masterOutputTrigger;
    TimMasterSlave masterSlaveMode;
};

struct TimOcInit {
    TimOcMode ocMode;
    std::uint32_t pulse;
    TimOcPolarity ocPolarity;
    std::uint8_t ocNPolarity;
    TimOcFast ocFastMode;
    std::uint8_t ocIdleState;
    std::uint8_t ocNIdleState;
};

HalStatus HAL_TIM_Base_Init(TimHandle* h);
HalStatus HAL_TIM_Base_Start(TimHandle* h);
HalStatus HAL_TIM_Base_Stop(TimHandle* h);
HalStatus HAL_TIM_Base_Start_IT(TimHandle* h);
HalStatus HAL_TIM_ConfigClockSource(TimHandle* h, TimClockConfig* config);
HalStatus HAL_TIMEx_MasterConfigSynchronization(TimHandle* h, TimMasterConfig* config);
HalStatus HAL_TIM_PWM_Init(TimHandle* h);
HalStatus HAL_TIM_PWM_ConfigChannel(TimHandle* h, TimOcInit* config, std::uint32_t channel);
HalStatus HAL_TIM_PWM_Start(TimHandle* h, std::uint32_t channel);
HalStatus HAL_TIM_PWM_Stop(TimHandle* h, std::uint32_t channel);
void HAL_TIM_IRQHandler(TimHandle* h);
void HAL_TIM_Base_MspInit(TimHandle* h);            // supplied by the program
void HAL_TIM_PeriodElapsedCallback(TimHandle* h);   // supplied by the program

// ---------------------------------------------------------------- I2C
enum I2cAddressing : std::uint8_t { I2cAddressing7Bit = 1, I2cAddressing10Bit = 2 };
enum I2cSwitch : std::uint8_t { I2cDisable = 0, I2cEnable = 1 };
enum I2cMemAddSize : std::uint8_t { I2cMemAdd8Bit = 1, I2cMemAdd16Bit = 2 };
enum I2cAnalogFilter : std::uint8_t { I2cAnalogFilterEnable = 0, I2cAnalogFilterDisable = 1 };

struct I2cInit {
    std::uint32_t timing;
    std::uint32_t ownAddress1;
    I2cAddressing addressingMode;
    I2cSwitch dualAddressMode;
    std::uint32_t ownAddress2;
    std::uint8_t ownAddress2Masks;
    I2cSwitch generalCallMode;
    I2cSwitch noStretchMode;
};

struct I2cHandle {
    std::uint32_t instance;  // reg::i2c::i2c1_base
    I2cInit init;
    HalState state;
    std::uint32_t errorCode;
};
constexpr std::uint32_t I2cErrorNone = 0, I2cErrorNack = 1, I2cErrorTimeout = 2;

HalStatus HAL_I2C_Init(I2cHandle* h);
HalStatus HAL_I2CEx_ConfigAnalogFilter(I2cHandle* h, std::uint32_t analogFilter);
HalStatus HAL_I2CEx_ConfigDigitalFilter(I2cHandle* h, std::uint32_t digitalFilter);
HalStatus HAL_I2C_Mem_Write(I2cHandle* h, std::uint16_t devAddress, std::uint16_t memAddress,
                            std::uint16_t memAddSize, std::uint8_t* data, std::uint16_t size, std::uint32_t timeout);
HalStatus HAL_I2C_Mem_Read(I2cHandle* h, std::uint16_t devAddress, std::uint16_t memAddress,
                           std::uint16_t memAddSize, std::uint8_t* data, std::uint16_t size, std::uint32_t timeout);
void HAL_I2C_MspInit(I2cHandle* h);  // supplied by the program

// ---------------------------------------------------------------- SPI
enum SpiMode : std::uint8_t { SpiModeSlave = 0, SpiModeMaster = 1 };
enum SpiDirection : std::uint8_t { SpiDirection2Lines = 0, SpiDirection2LinesRxOnly = 1, SpiDirection1Line = 2 };
enum SpiPolarity : std::uint8_t { SpiPolarityLow = 0, SpiPolarityHigh = 1 };
enum SpiPhase : std::uint8_t { SpiPhase1Edge = 0, SpiPhase2Edge = 1 };
enum SpiNss : std::uint8_t { SpiNssSoft = 0, SpiNssHardInput = 1, SpiNssHardOutput = 2 };
enum SpiFirstBit : std::uint8_t { SpiFirstBitMsb = 0, SpiFirstBitLsb = 1 };
enum SpiCrcLength : std::uint8_t { SpiCrcLengthDataSize = 0, SpiCrcLength8Bit = 1, SpiCrcLength16Bit = 2 };

struct SpiInit {
    SpiMode mode;
    SpiDirection direction;
    std::uint8_t dataSize;             // bits per frame, 4..16
    SpiPolarity clkPolarity;
    SpiPhase clkPhase;
    SpiNss nss;
    std::uint8_t baudRatePrescaler;    // BR field: SCK = PCLK / 2^(BR + 1)
    SpiFirstBit firstBit;
    std::uint8_t tiMode;               // 0 = off
    std::uint8_t crcCalculation;       // 0 = off
    std::uint16_t crcPolynomial;
    SpiCrcLength crcLength;
    std::uint8_t nssPulseMode;         // 1 = NSS pulse
};

struct SpiHandle {
    std::uint32_t instance;  // reg::spi::spi1_base
    SpiInit init;
    HalState state;
    std::uint32_t errorCode;
    // The instance once a transfer has left the SPI on and idle, in 8-bit
    // frames on the one transmit line: short transfers may then take the
    // inline path. 0 after init and after a time-out.
    std::uint32_t leanInstance;
};
constexpr std::uint32_t SpiErrorNone = 0, SpiErrorTimeout = 1;

HalStatus HAL_SPI_Init(SpiHandle* h);
inline HalStatus HAL_SPI_Transmit(SpiHandle* h, std::uint8_t* data, std::uint16_t size, std::uint32_t timeout);
void HAL_SPI_MspInit(SpiHandle* h);  // supplied by the program

}  // extern "C"

namespace hal {
// Out of line: every transfer the inline path does not take.
HalStatus spi_transmit(SpiHandle* h, std::uint8_t* data, std::uint16_t size, std::uint32_t timeout);
// The same for one or two bytes given by value, so that the caller's buffer
// need not live in memory.
HalStatus spi_transmit_short(SpiHandle* h, std::uint8_t b0, std::uint8_t b1, std::uint16_t size,
                             std::uint32_t timeout);
// Out of line: the wait for idle, bounded by the tick, once the inline poll gives up.
HalStatus spi_finish(SpiHandle* h, std::uint32_t timeout);
// Turns of the inline poll (two reads each) before it hands over to
// spi_finish; a 2-byte transfer at SCK = PCLK/4 ends within about 8.
constexpr std::uint32_t spi_inline_polls = 32;
}  // namespace hal

// The panel's pixel is one 2-byte call: inlined into the drawing loops, it is
// two byte writes and one status poll. The FIFO is empty when `leanInstance` is set
// (the last transfer waited for idle), so both bytes go in without TXE. The
// poll counts its turns instead of reading the tick.
extern "C" inline HalStatus HAL_SPI_Transmit(SpiHandle* h, std::uint8_t* data, std::uint16_t size,
                                             std::uint32_t timeout) {
    if (h == nullptr || data == nullptr || (size != 1 && size != 2)) [[unlikely]]
        return hal::spi_transmit(h, data, size, timeout);
    const std::uint8_t b0 = data[0];
    const std::uint8_t b1 = size == 2 ? data[1] : 0;
    const std::uint32_t base = h->leanInstance;
    if (base == 0) [[unlikely]]
        return hal::spi_transmit_short(h, b0, b1, size, timeout);
    namespace spi = reg::spi;
    // Done only when the FIFO is empty and the last bit has left the shifter.
    constexpr std::uint32_t idle = spi::SR_FTLVL | spi::SR_BSY;
    if (size == 2) {
        // Data packing: with 8-bit frames a half-word write pushes two, low byte first.
        if (!mmio::write16_poll_clear32(base + spi::DR, static_cast<std::uint16_t>(b0 | (b1 << 8)), base + spi::SR,
                                        idle, hal::spi_inline_polls)) [[unlikely]]
            return hal::spi_finish(h, timeout);
        return HalOk;
    }
    // A byte write pushes one frame.
    if (!mmio::write8_poll_clear32(base + spi::DR, b0, base + spi::SR, idle, hal::spi_inline_polls)) [[unlikely]]
        return hal::spi_finish(h, timeout);
    return HalOk;
}
