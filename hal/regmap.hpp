// Register map of the STM32F072CB: the peripherals and core blocks this firmware
// uses. Addresses, offsets and bit positions are those of the chip's register
// description; value codings are noted where the description gives none.
#pragma once
#include <cstdint>

namespace reg {

using u32 = std::uint32_t;

constexpr u32 bit(unsigned n) { return u32{1} << n; }
constexpr u32 field(unsigned pos, unsigned width) { return ((u32{1} << width) - 1u) << pos; }

// Memory.
namespace mem {
constexpr u32 flash_base = 0x0800'0000;
constexpr u32 flash_size = 128u * 1024u;
constexpr u32 sram_base = 0x2000'0000;
constexpr u32 sram_size = 16u * 1024u;
// The register windows: the peripherals (up to the end of GPIOF) and the
// core's system control space.
constexpr u32 periph_base = 0x4000'0000, periph_end = 0x4800'1800;
constexpr u32 scs_base = 0xE000'E000, scs_end = 0xE000'F000;
}  // namespace mem

// RCC: reset and clock control.
namespace rcc {
constexpr u32 base = 0x4002'1000;
constexpr u32 CR = 0x00, CFGR = 0x04, CIR = 0x08, APB2RSTR = 0x0C, APB1RSTR = 0x10, AHBENR = 0x14,
              APB2ENR = 0x18, APB1ENR = 0x1C, BDCR = 0x20, CSR = 0x24, AHBRSTR = 0x28, CFGR2 = 0x2C,
              CFGR3 = 0x30, CR2 = 0x34;
// CR
constexpr u32 CR_HSION = bit(0), CR_HSIRDY = bit(1), CR_HSITRIM = field(3, 5), CR_HSICAL = field(8, 8);
constexpr unsigned CR_HSITRIM_pos = 3;
constexpr u32 CR_HSEON = bit(16), CR_PLLON = bit(24), CR_PLLRDY = bit(25);
// CR2
constexpr u32 CR2_HSI14ON = bit(0), CR2_HSI48ON = bit(16), CR2_HSI48RDY = bit(17);
// CFGR: SW/SWS 00 HSI, 01 HSE, 10 PLL, 11 HSI48
constexpr u32 CFGR_SW = field(0, 2), CFGR_SWS = field(2, 2), CFGR_HPRE = field(4, 4), CFGR_PPRE = field(8, 3);
constexpr unsigned CFGR_SW_pos = 0, CFGR_SWS_pos = 2, CFGR_HPRE_pos = 4, CFGR_PPRE_pos = 8;
constexpr u32 SW_HSI = 0, SW_HSE = 1, SW_PLL = 2, SW_HSI48 = 3;
// CFGR3: I2C1SW 0 = HSI, 1 = SYSCLK
constexpr u32 CFGR3_I2C1SW = bit(4);
// AHBENR
constexpr u32 AHBENR_DMA1EN = bit(0), AHBENR_SRAMEN = bit(2), AHBENR_FLITFEN = bit(4),
              AHBENR_IOPAEN = bit(17), AHBENR_IOPBEN = bit(18), AHBENR_IOPCEN = bit(19),
              AHBENR_IOPDEN = bit(20), AHBENR_IOPFEN = bit(22);
// APB2ENR
constexpr u32 APB2ENR_SYSCFGEN = bit(0), APB2ENR_SPI1EN = bit(12);
// APB1ENR
constexpr u32 APB1ENR_TIM2EN = bit(0), APB1ENR_TIM3EN = bit(1), APB1ENR_TIM6EN = bit(4),
              APB1ENR_I2C1EN = bit(21), APB1ENR_PWREN = bit(28), APB1ENR_DACEN = bit(29);
constexpr u32 CR_reset = 0x0000'0083, CR2_reset = 0x0000'0080, AHBENR_reset = 0x0000'0014;
}  // namespace rcc

// FLASH interface: access control.
namespace flash {
constexpr u32 base = 0x4002'2000;
constexpr u32 ACR = 0x00;
// LATENCY: 000 zero wait states (up to 24 MHz), 001 one wait state (up to 48 MHz)
constexpr u32 ACR_LATENCY = field(0, 3), ACR_PRFTBE = bit(4), ACR_PRFTBS = bit(5);
constexpr u32 ACR_reset = 0x0000'0030;
}  // namespace flash

// GPIO ports.
namespace gpio {
constexpr u32 a_base = 0x4800'0000, b_base = 0x4800'0400, c_base = 0x4800'0800, d_base = 0x4800'0C00,
              f_base = 0x4800'1400;
constexpr u32 MODER = 0x00, OTYPER = 0x04, OSPEEDR = 0x08, PUPDR = 0x0C, IDR = 0x10, ODR = 0x14,
              BSRR = 0x18, LCKR = 0x1C, AFRL = 0x20, AFRH = 0x24, BRR = 0x28;
// MODER: 00 input, 01 output, 10 alternate, 11 analog
constexpr u32 MODE_INPUT = 0, MODE_OUTPUT = 1, MODE_ALTERNATE = 2, MODE_ANALOG = 3;
// OSPEEDR: x0 low, 01 medium, 11 high
constexpr u32 SPEED_LOW = 0, SPEED_MEDIUM = 1, SPEED_HIGH = 3;
// PUPDR: 00 none, 01 pull-up, 10 pull-down
constexpr u32 PULL_NONE = 0, PULL_UP = 1, PULL_DOWN = 2;
// Reset values: port A keeps the debug pins (PA13/PA14) on their alternate function.
constexpr u32 A_MODER_reset = 0x2800'0000, A_OSPEEDR_reset = 0x0C00'0000, A_PUPDR_reset = 0x2400'0000;
}  // namespace gpio

// General-purpose and basic timers. TIM2 is 32-bit, TIM3 16-bit, TIM6 basic.
namespace tim {
constexpr u32 tim2_base = 0x4000'0000, tim3_base = 0x4000'0400, tim6_base = 0x4000'1000;
constexpr u32 CR1 = 0x00, CR2 = 0x04, SMCR = 0x08, DIER = 0x0C, SR = 0x10, EGR = 0x14, CCMR1 = 0x18,
              CCMR2 = 0x1C, CCER = 0x20, CNT = 0x24, PSC = 0x28, ARR = 0x2C, CCR1 = 0x34, CCR2 = 0x38,
              CCR3 = 0x3C, CCR4 = 0x40;
constexpr u32 CR1_CEN = bit(0), CR1_UDIS = bit(1), CR1_URS = bit(2), CR1_OPM = bit(3), CR1_DIR = bit(4),
              CR1_CMS = field(5, 2), CR1_ARPE = bit(7), CR1_CKD = field(8, 2);
// CR2.MMS: 000 reset, 001 enable, 010 update
constexpr u32 CR2_MMS = field(4, 3);
constexpr unsigned CR2_MMS_pos = 4;
constexpr u32 MMS_RESET = 0, MMS_ENABLE = 1, MMS_UPDATE = 2;
constexpr u32 SMCR_SMS = field(0, 3), SMCR_TS = field(4, 3), SMCR_MSM = bit(7), SMCR_ETF = field(8, 4),
              SMCR_ETPS = field(12, 2), SMCR_ECE = bit(14), SMCR_ETP = bit(15);
constexpr u32 DIER_UIE = bit(0), DIER_CC3IE = bit(3), DIER_UDE = bit(8);
constexpr u32 SR_UIF = bit(0), SR_CC3IF = bit(3);
constexpr u32 EGR_UG = bit(0);
// CCMR2, output compare 3: OC3M 110 = PWM mode 1
constexpr u32 CCMR2_CC3S = field(0, 2), CCMR2_OC3FE = bit(2), CCMR2_OC3PE = bit(3), CCMR2_OC3M = field(4, 3);
constexpr unsigned CCMR2_OC3M_pos = 4;
constexpr u32 OCM_PWM1 = 6, OCM_PWM2 = 7;
constexpr u32 CCER_CC3E = bit(8), CCER_CC3P = bit(9), CCER_CC3NP = bit(11);
}  // namespace tim

// DAC, channel 1 on PA4.
namespace dac {
constexpr u32 base = 0x4000'7400;
constexpr u32 CR = 0x00, SWTRIGR = 0x04, DHR12R1 = 0x08, DHR12L1 = 0x0C, DHR8R1 = 0x10, DOR1 = 0x2C, SR = 0x34;
constexpr u32 CR_EN1 = bit(0), CR_BOFF1 = bit(1), CR_TEN1 = bit(2), CR_TSEL1 = field(3, 3),
              CR_WAVE1 = field(6, 2), CR_MAMP1 = field(8, 4), CR_DMAEN1 = bit(12), CR_DMAUDRIE1 = bit(13);
constexpr unsigned CR_TSEL1_pos = 3;
// TSEL1 on this family: 000 TIM6, 001 TIM3, 010 TIM7, 011 TIM15, 100 TIM2, 110 EXTI9, 111 software
constexpr u32 TSEL_TIM6 = 0, TSEL_TIM3 = 1, TSEL_TIM7 = 2, TSEL_TIM15 = 3, TSEL_TIM2 = 4, TSEL_EXTI9 = 6,
              TSEL_SOFTWARE = 7;
constexpr u32 SR_DMAUDR1 = bit(13);
}  // namespace dac

// DMA1. Channel n's registers are at 0x08 + 20 * (n - 1). Word access only.
namespace dma {
constexpr u32 base = 0x4002'0000;
constexpr u32 ISR = 0x00, IFCR = 0x04;
constexpr u32 channel_offset(unsigned n) { return 0x08u + 20u * (n - 1u); }
constexpr u32 ch3_base = base + channel_offset(3);
constexpr u32 CCR = 0x00, CNDTR = 0x04, CPAR = 0x08, CMAR = 0x0C;  // relative to a channel
constexpr u32 CCR_EN = bit(0), CCR_TCIE = bit(1), CCR_HTIE = bit(2), CCR_TEIE = bit(3), CCR_DIR = bit(4),
              CCR_CIRC = bit(5), CCR_PINC = bit(6), CCR_MINC = bit(7), CCR_PSIZE = field(8, 2),
              CCR_MSIZE = field(10, 2), CCR_PL = field(12, 2), CCR_MEM2MEM = bit(14);
constexpr unsigned CCR_PSIZE_pos = 8, CCR_MSIZE_pos = 10, CCR_PL_pos = 12;
// PSIZE/MSIZE: 00 8-bit, 01 16-bit, 10 32-bit. PL: 00 low .. 11 very high
constexpr u32 SIZE_8 = 0, SIZE_16 = 1, SIZE_32 = 2;
// ISR/IFCR flags of channel n: GIF, TCIF, HTIF, TEIF at 4 * (n - 1)
constexpr u32 ISR_GIF(unsigned n) { return bit(4 * (n - 1)); }
constexpr u32 ISR_TCIF(unsigned n) { return bit(4 * (n - 1) + 1); }
constexpr u32 ISR_HTIF(unsigned n) { return bit(4 * (n - 1) + 2); }
constexpr u32 ISR_TEIF(unsigned n) { return bit(4 * (n - 1) + 3); }
constexpr u32 IFCR_all(unsigned n) { return field(4 * (n - 1), 4); }
}  // namespace dma

// I2C1 (the I2C with NBYTES/AUTOEND and a timing register).
namespace i2c {
constexpr u32 i2c1_base = 0x4000'5400;
constexpr u32 CR1 = 0x00, CR2 = 0x04, OAR1 = 0x08, OAR2 = 0x0C, TIMINGR = 0x10, TIMEOUTR = 0x14, ISR = 0x18,
              ICR = 0x1C, PECR = 0x20, RXDR = 0x24, TXDR = 0x28;
constexpr u32 CR1_PE = bit(0), CR1_TXIE = bit(1), CR1_RXIE = bit(2), CR1_DNF = field(8, 4), CR1_ANFOFF = bit(12),
              CR1_NOSTRETCH = bit(17), CR1_GCEN = bit(19);
constexpr u32 CR1_ADDRIE = bit(3), CR1_NACKIE = bit(4), CR1_STOPIE = bit(5), CR1_TCIE = bit(6), CR1_ERRIE = bit(7);
constexpr unsigned CR1_DNF_pos = 8;
constexpr u32 CR2_SADD = field(0, 10), CR2_RD_WRN = bit(10), CR2_ADD10 = bit(11), CR2_START = bit(13),
              CR2_STOP = bit(14), CR2_NACK = bit(15), CR2_NBYTES = field(16, 8), CR2_RELOAD = bit(24),
              CR2_AUTOEND = bit(25);
constexpr unsigned CR2_NBYTES_pos = 16;
// TIMINGR: tPRESC = (PRESC+1) kernel clocks; SCL low/high last (SCLL+1)/(SCLH+1) tPRESC
constexpr u32 TIMINGR_SCLL = field(0, 8), TIMINGR_SCLH = field(8, 8), TIMINGR_SDADEL = field(16, 4),
              TIMINGR_SCLDEL = field(20, 4), TIMINGR_PRESC = field(28, 4);
constexpr unsigned TIMINGR_SCLL_pos = 0, TIMINGR_SCLH_pos = 8, TIMINGR_SDADEL_pos = 16, TIMINGR_SCLDEL_pos = 20,
                   TIMINGR_PRESC_pos = 28;
constexpr u32 OAR1_OA1 = field(0, 10), OAR1_OA1MODE = bit(10), OAR1_OA1EN = bit(15);
constexpr u32 OAR2_OA2 = field(1, 7), OAR2_OA2MSK = field(8, 3), OAR2_OA2EN = bit(15);
constexpr u32 ISR_TXE = bit(0), ISR_TXIS = bit(1), ISR_RXNE = bit(2), ISR_ADDR = bit(3), ISR_NACKF = bit(4),
              ISR_STOPF = bit(5), ISR_TC = bit(6), ISR_TCR = bit(7), ISR_BERR = bit(8), ISR_ARLO = bit(9),
              ISR_OVR = bit(10), ISR_BUSY = bit(15);
constexpr u32 ICR_ADDRCF = bit(3), ICR_NACKCF = bit(4), ICR_STOPCF = bit(5), ICR_BERRCF = bit(8),
              ICR_ARLOCF = bit(9), ICR_OVRCF = bit(10);
constexpr u32 ISR_reset = 0x0000'0001;
}  // namespace i2c

// SPI1. DR access width decides how many frames are pushed (8-bit: one, 16-bit: two).
namespace spi {
constexpr u32 spi1_base = 0x4001'3000;
constexpr u32 CR1 = 0x00, CR2 = 0x04, SR = 0x08, DR = 0x0C, CRCPR = 0x10;
constexpr u32 CR1_CPHA = bit(0), CR1_CPOL = bit(1), CR1_MSTR = bit(2), CR1_BR = field(3, 3), CR1_SPE = bit(6),
              CR1_LSBFIRST = bit(7), CR1_SSI = bit(8), CR1_SSM = bit(9), CR1_RXONLY = bit(10),
              CR1_CRCL = bit(11), CR1_CRCNEXT = bit(12), CR1_CRCEN = bit(13), CR1_BIDIOE = bit(14),
              CR1_BIDIMODE = bit(15);
constexpr unsigned CR1_BR_pos = 3;
// BR: SCK = PCLK / 2^(BR+1)
constexpr u32 CR2_RXDMAEN = bit(0), CR2_TXDMAEN = bit(1), CR2_SSOE = bit(2), CR2_NSSP = bit(3), CR2_FRF = bit(4),
              CR2_ERRIE = bit(5), CR2_RXNEIE = bit(6), CR2_TXEIE = bit(7), CR2_DS = field(8, 4),
              CR2_FRXTH = bit(12);
constexpr unsigned CR2_DS_pos = 8;
constexpr u32 DS_8BIT = 7;  // DS = bits - 1
constexpr u32 SR_RXNE = bit(0), SR_TXE = bit(1), SR_MODF = bit(5), SR_OVR = bit(6), SR_BSY = bit(7),
              SR_FRE = bit(8), SR_FRLVL = field(9, 2), SR_FTLVL = field(11, 2);
constexpr unsigned SR_FTLVL_pos = 11, SR_FRLVL_pos = 9;
constexpr u32 CR2_reset = 0x0700, SR_reset = 0x0002, CRCPR_reset = 0x0007;
}  // namespace spi

// SYSCFG and PWR: only their clocks are switched on.
namespace syscfg {
constexpr u32 base = 0x4001'0000;
}
namespace pwr {
constexpr u32 base = 0x4000'7000;
}

// Cortex-M0 SysTick.
namespace systick {
constexpr u32 base = 0xE000'E010;
constexpr u32 CSR = 0x00, RVR = 0x04, CVR = 0x08, CALIB = 0x0C;
constexpr u32 CSR_ENABLE = bit(0), CSR_TICKINT = bit(1), CSR_CLKSOURCE = bit(2), CSR_COUNTFLAG = bit(16);
constexpr u32 RVR_RELOAD = field(0, 24), CVR_CURRENT = field(0, 24);
}  // namespace systick

// Cortex-M0 NVIC. Only bits 7:6 of each priority byte exist; IPRs take word accesses only.
namespace nvic {
constexpr u32 base = 0xE000'E100;
constexpr u32 ISER = 0x000, ICER = 0x080, ISPR = 0x100, ICPR = 0x180, IPR0 = 0x300;
constexpr u32 IPR(unsigned n) { return IPR0 + 4u * n; }
constexpr unsigned prio_bits = 2;
constexpr u32 prio_mask = 0xC0;
}  // namespace nvic

// Cortex-M0 system control block.
namespace scb {
constexpr u32 base = 0xE000'ED00;
constexpr u32 CPUID = 0x00, ICSR = 0x04, AIRCR = 0x0C, SCR = 0x10, CCR = 0x14, SHPR2 = 0x1C, SHPR3 = 0x20;
constexpr u32 CPUID_value = 0x410C'C200;  // Cortex-M0 r0p0
constexpr u32 ICSR_VECTACTIVE = field(0, 6), ICSR_VECTPENDING = field(12, 6), ICSR_ISRPENDING = bit(22),
              ICSR_PENDSTCLR = bit(25), ICSR_PENDSTSET = bit(26), ICSR_PENDSVCLR = bit(27),
              ICSR_PENDSVSET = bit(28), ICSR_NMIPENDSET = bit(31);
constexpr u32 SHPR3_PRI_15 = field(24, 8), SHPR3_PRI_14 = field(16, 8), SHPR2_PRI_11 = field(24, 8);
constexpr u32 CCR_value = 0x0000'0208;   // STKALIGN and UNALIGN_TRP read as one
constexpr u32 AIRCR_read = 0xFA05'0000;  // VECTKEYSTAT
}  // namespace scb

// Interrupt lines of the STM32F072 (IRQ n is exception 16 + n).
namespace irq {
constexpr int WWDG = 0, PVD_VDDIO2 = 1, RTC = 2, FLASH = 3, RCC_CRS = 4, EXTI0_1 = 5, EXTI2_3 = 6, EXTI4_15 = 7,
              TSC = 8, DMA1_CH1 = 9, DMA1_CH2_3 = 10, DMA1_CH4_7 = 11, ADC_COMP = 12, TIM1_BRK_UP_TRG_COM = 13,
              TIM1_CC = 14, TIM2 = 15, TIM3 = 16, TIM6_DAC = 17, TIM7 = 18, TIM14 = 19, TIM15 = 20, TIM16 = 21,
              TIM17 = 22, I2C1 = 23, I2C2 = 24, SPI1 = 25, SPI2 = 26, USART1 = 27, USART2 = 28, USART3_4 = 29,
              CEC_CAN = 30, USB = 31;
constexpr int count = 32;
}  // namespace irq

// System exception numbers.
namespace exc {
constexpr int Reset = 1, NMI = 2, HardFault = 3, SVCall = 11, PendSV = 14, SysTick = 15, irq0 = 16;
}

}  // namespace reg
