// Cortex-M0 core: NVIC priorities and enables, SysTick.
#include "hal/hal.hpp"
#include "hal/mmio.hpp"

namespace {

using namespace reg;

// Only the top two bits of a priority byte exist.
std::uint32_t priority_byte(std::uint32_t preempt) {
    // Clamping comes before the shift so that a too large value ends at the least urgent level.
    // Unclamped, 4 would lose its high bit in the mask and become 0, the most urgent.
    if (preempt > 3) preempt = 3;
    return (preempt << (8 - nvic::prio_bits)) & nvic::prio_mask;
}

}  // namespace

extern "C" {

void HAL_NVIC_SetPriority(IrqNumber irq, std::uint32_t preemptPriority, std::uint32_t /*subPriority*/) {
    const std::uint32_t value = priority_byte(preemptPriority);
    const int n = irq;
    if (n >= 0) {
        if (n >= irq::count) return;
        // Four priorities share a word, one byte each: interrupt 6 sits in word 1 at shift 16.
        const unsigned shift = 8u * (static_cast<unsigned>(n) % 4u);
        // The IPRs take word accesses only.
        mmio::modify32(nvic::base + nvic::IPR(static_cast<unsigned>(n) / 4u), 0xFFu << shift, value << shift);
        return;
    }
    // System exceptions have negative numbers: SysTick is -1, so exception 15, and 15 % 4 = 3 puts
    // its byte at shift 24 of SHPR3.
    const int exception = 16 + n;
    std::uint32_t shpr = 0;
    if (exception == exc::SVCall) {
        shpr = scb::SHPR2;
    } else if (exception == exc::PendSV || exception == exc::SysTick) {
        shpr = scb::SHPR3;
    } else {
        return;  // fixed-priority or absent exception
    }
    const unsigned shift = 8u * (static_cast<unsigned>(exception) % 4u);
    mmio::modify32(scb::base + shpr, 0xFFu << shift, value << shift);
}

void HAL_NVIC_EnableIRQ(IrqNumber irq) {
    const int n = irq;
    if (n < 0 || n >= irq::count) return;  // system exceptions are always enabled
    // Writing 0 bits to ISER has no effect, so other interrupts stay enabled without a read first.
    mmio::write32(nvic::base + nvic::ISER, bit(static_cast<unsigned>(n)));
}

std::uint32_t HAL_SYSTICK_Config(std::uint32_t ticks) {
    // The counter runs from the reload value down to 0, so a period of 8000 ticks needs a reload
    // of 7999.
    if (ticks == 0 || ticks - 1u > systick::RVR_RELOAD) return 1;
    mmio::write32(systick::base + systick::CSR, 0);
    mmio::write32(systick::base + systick::RVR, ticks - 1u);
    // Any write clears the counter, so the first period starts from the new reload value.
    mmio::write32(systick::base + systick::CVR, 0);
    mmio::write32(systick::base + systick::CSR,
                  systick::CSR_CLKSOURCE | systick::CSR_TICKINT | systick::CSR_ENABLE);
    return 0;
}

std::uint32_t HAL_SYSTICK_GetValue(void) {
    return mmio::read32(systick::base + systick::CVR) & systick::CVR_CURRENT;
}

}  // extern "C"
