// Reset and clock control: oscillators, system clock switch, bus dividers,
// the I2C1 kernel clock and the peripheral clock gates.
#include "hal/hal.hpp"
#include "hal/mmio.hpp"

namespace {

using namespace reg;

constexpr std::uint32_t osc_timeout_ms = 2;       // HSI and HSI48 start in microseconds
constexpr std::uint32_t switch_timeout_ms = 5000;  // the switch itself takes a few cycles
constexpr std::uint32_t hsi_hz = 8'000'000, hsi48_hz = 48'000'000;

std::uint32_t rcc_read(std::uint32_t off) { return mmio::read32(rcc::base + off); }

// Waits until (reg & mask) == want; HalTimeout once the tick passes the limit.
HalStatus wait_rcc(std::uint32_t off, std::uint32_t mask, std::uint32_t want, std::uint32_t timeout_ms) {
    const std::uint32_t start = HAL_GetTick();
    while ((rcc_read(off) & mask) != want) {
        if (HAL_GetTick() - start > timeout_ms) return HalTimeout;
        mmio::cpu_relax();
    }
    return HalOk;
}

std::uint32_t current_source() { return (rcc_read(rcc::CFGR) & rcc::CFGR_SWS) >> rcc::CFGR_SWS_pos; }

std::uint32_t current_latency() { return mmio::read32(flash::base + flash::ACR) & flash::ACR_LATENCY; }

HalStatus set_latency(std::uint32_t latency) {
    mmio::modify32(flash::base + flash::ACR, flash::ACR_LATENCY, latency);
    return current_latency() == latency ? HalOk : HalError;
}

// HPRE 0xxx /1, 1000 /2, 1001 /4, 1010 /8, 1011 /16, 1100 /64 .. 1111 /512 (no /32).
unsigned hpre_shift(std::uint32_t hpre) {
    if (hpre < 8) return 0;
    const unsigned s = hpre - 7u;
    return s >= 5 ? s + 1u : s;
}

}  // namespace

extern "C" {

HalStatus HAL_RCC_OscConfig(RccOscInit* init) {
    if (init == nullptr) return HalError;
    const std::uint32_t source = current_source();

    if (init->oscillatorType & RccOscHsi) {
        if (init->hsiState == RccOn) {
            mmio::set32(rcc::base + rcc::CR, rcc::CR_HSION);
            if (const HalStatus s = wait_rcc(rcc::CR, rcc::CR_HSIRDY, rcc::CR_HSIRDY, osc_timeout_ms); s != HalOk)
                return s;
            const std::uint32_t trim = (init->hsiCalibration & 0x1Fu) << rcc::CR_HSITRIM_pos;
            mmio::modify32(rcc::base + rcc::CR, rcc::CR_HSITRIM, trim);
        } else {
            if (source == rcc::SW_HSI) return HalError;  // the system runs on it
            mmio::clear32(rcc::base + rcc::CR, rcc::CR_HSION);
            if (const HalStatus s = wait_rcc(rcc::CR, rcc::CR_HSIRDY, 0, osc_timeout_ms); s != HalOk) return s;
        }
    }

    if (init->oscillatorType & RccOscHsi48) {
        if (init->hsi48State == RccOn) {
            mmio::set32(rcc::base + rcc::CR2, rcc::CR2_HSI48ON);
            if (const HalStatus s = wait_rcc(rcc::CR2, rcc::CR2_HSI48RDY, rcc::CR2_HSI48RDY, osc_timeout_ms);
                s != HalOk)
                return s;
        } else {
            if (source == rcc::SW_HSI48) return HalError;
            mmio::clear32(rcc::base + rcc::CR2, rcc::CR2_HSI48ON);
            if (const HalStatus s = wait_rcc(rcc::CR2, rcc::CR2_HSI48RDY, 0, osc_timeout_ms); s != HalOk) return s;
        }
    }

    // This HAL does not drive the PLL: "off" leaves it as reset left it.
    if (init->pll.state == RccOn) return HalError;
    return HalOk;
}

HalStatus HAL_RCC_ClockConfig(RccClkInit* init, FlashLatency latency) {
    if (init == nullptr || latency > FlashLatency1) return HalError;

    std::uint32_t sw = current_source();
    if (init->clockType & RccClockSysclk) {
        sw = init->sysclkSource;
        // Only the internal oscillators are supported, and never one that is not running.
        if (sw == rcc::SW_HSI) {
            if (!(rcc_read(rcc::CR) & rcc::CR_HSIRDY)) return HalError;
        } else if (sw == rcc::SW_HSI48) {
            if (!(rcc_read(rcc::CR2) & rcc::CR2_HSI48RDY)) return HalError;
        } else {
            return HalError;
        }
    }

    // More wait states before the clock goes up.
    if (latency > current_latency() && set_latency(latency) != HalOk) return HalError;

    if (init->clockType & RccClockHclk) {
        mmio::modify32(rcc::base + rcc::CFGR, rcc::CFGR_HPRE,
                       (std::uint32_t{init->ahbDivider} << rcc::CFGR_HPRE_pos) & rcc::CFGR_HPRE);
    }

    if (init->clockType & RccClockSysclk) {
        mmio::modify32(rcc::base + rcc::CFGR, rcc::CFGR_SW, sw << rcc::CFGR_SW_pos);
        if (const HalStatus s = wait_rcc(rcc::CFGR, rcc::CFGR_SWS, sw << rcc::CFGR_SWS_pos, switch_timeout_ms);
            s != HalOk)
            return s;
    }

    // Fewer wait states only once the clock is down.
    if (latency < current_latency() && set_latency(latency) != HalOk) return HalError;

    if (init->clockType & RccClockPclk1) {
        mmio::modify32(rcc::base + rcc::CFGR, rcc::CFGR_PPRE,
                       (std::uint32_t{init->apb1Divider} << rcc::CFGR_PPRE_pos) & rcc::CFGR_PPRE);
    }

    const std::uint32_t cfgr = rcc_read(rcc::CFGR);
    const std::uint32_t sysclk = current_source() == rcc::SW_HSI48 ? hsi48_hz : hsi_hz;
    SystemCoreClock = sysclk >> hpre_shift((cfgr & rcc::CFGR_HPRE) >> rcc::CFGR_HPRE_pos);

    return HAL_InitTick(uwTickPrio);
}

HalStatus HAL_RCCEx_PeriphCLKConfig(RccPeriphClkInit* init) {
    if (init == nullptr) return HalError;
    if (init->periphClockSelection & RccPeriphI2c1) {
        if (init->i2c1Source > RccI2c1Sysclk) return HalError;
        mmio::modify32(rcc::base + rcc::CFGR3, rcc::CFGR3_I2C1SW,
                       init->i2c1Source == RccI2c1Sysclk ? rcc::CFGR3_I2C1SW : 0u);
    }
    return HalOk;
}

void HAL_RCC_ClockEnable(RccGate gate) {
    const std::uint32_t addr = rcc::base + (static_cast<std::uint32_t>(gate) >> 8);
    const std::uint32_t mask = bit(static_cast<std::uint32_t>(gate) & 0xFFu);
    mmio::set32(addr, mask);
    // The read back makes sure the clock is running before the peripheral is touched.
    (void)mmio::read32(addr);
}

}  // extern "C"
