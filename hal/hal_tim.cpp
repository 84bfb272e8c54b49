// TIM2, TIM3 (general purpose) and TIM6 (basic): time base, master mode,
// PWM on channel 3, update interrupt service.
#include "hal/hal.hpp"
#include "hal/mmio.hpp"

namespace {

using namespace reg;

// Entry points check this or the narrower general_purpose before they add register offsets to the
// instance, so a zero or foreign base is refused before any register is touched.
bool known(std::uint32_t instance) {
    return instance == tim::tim2_base || instance == tim::tim3_base || instance == tim::tim6_base;
}
// TIM6 has no direction, clock division, slave controller or channels.
bool general_purpose(std::uint32_t instance) { return instance == tim::tim2_base || instance == tim::tim3_base; }
// TIM2 counts 32 bits, the others 16. A value of 0x12345 stays whole on TIM2 but becomes 0x2345 on
// TIM3, with no error, so callers must pass one that fits.
std::uint32_t counter_mask(std::uint32_t instance) {
    return instance == tim::tim2_base ? 0xFFFF'FFFFu : 0xFFFFu;
}

// The enable bits lie four apart, so the mask is 0x1111.
constexpr std::uint32_t all_channels = bit(0) | bit(4) | tim::CCER_CC3E | bit(12);  // CC1E..CC4E

// A plain write, not a read-modify-write: a flag raised by hardware between the read and the write
// would be written back as 0 and lost.
void clear_update_flag(std::uint32_t base) {
    // SR flags clear on a written 0; ones leave the others alone.
    mmio::write32(base + tim::SR, ~tim::SR_UIF);
}

// Shared by both init calls, which run valid_base first. CR1 bits not named here, CEN among them,
// keep their value.
void set_time_base(const TimHandle* h) {
    const std::uint32_t base = h->instance;
    std::uint32_t cr1 = mmio::read32(base + tim::CR1);
    cr1 &= ~tim::CR1_ARPE;
    if (h->init.autoReloadPreload == TimAutoReloadPreloadEnable) cr1 |= tim::CR1_ARPE;
    if (general_purpose(base)) {
        // DIR and CMS at 0 mean edge-aligned up-counting, the one mode valid_base lets through.
        cr1 &= ~(tim::CR1_DIR | tim::CR1_CMS | tim::CR1_CKD);
        cr1 |= (std::uint32_t{h->init.clockDivision} << 8) & tim::CR1_CKD;
    }
    mmio::write32(base + tim::CR1, cr1);
    // Both registers hold one less than their count: period 999 with prescaler 47 gives 1000 x 48
    // = 48000 timer clocks per update.
    mmio::write32(base + tim::ARR, h->init.period & counter_mask(base));
    mmio::write32(base + tim::PSC, h->init.prescaler & 0xFFFFu);
    // An update now loads prescaler and period at once and restarts the counter;
    // its flag must not look like a period that elapsed.
    mmio::write32(base + tim::EGR, tim::EGR_UG);
    clear_update_flag(base);
}

bool valid_base(const TimHandle* h) {
    return h != nullptr && known(h->instance) && h->init.counterMode == TimCounterUp &&
           h->init.clockDivision <= TimClockDiv4;
}

// PWM set-up needs no low-level hook on this board.
void pwm_msp_init(TimHandle*) {}

}  // namespace

extern "C" {

HalStatus HAL_TIM_Base_Init(TimHandle* h) {
    if (!valid_base(h)) return HalError;
    // The hook runs only from the reset state and before the first register write; a repeated init
    // just reprograms the time base.
    if (h->state == HalStateReset) HAL_TIM_Base_MspInit(h);
    h->state = HalStateBusy;
    set_time_base(h);
    h->state = HalStateReady;
    return HalOk;
}

// Sets the time base only. HAL_TIM_PWM_ConfigChannel must follow for mode and duty, then
// HAL_TIM_PWM_Start for the output.
HalStatus HAL_TIM_PWM_Init(TimHandle* h) {
    if (!valid_base(h) || !general_purpose(h->instance)) return HalError;
    if (h->state == HalStateReset) pwm_msp_init(h);
    h->state = HalStateBusy;
    set_time_base(h);
    h->state = HalStateReady;
    return HalOk;
}

HalStatus HAL_TIM_Base_Start(TimHandle* h) {
    if (h == nullptr || !known(h->instance)) return HalError;
    mmio::set32(h->instance + tim::CR1, tim::CR1_CEN);
    h->state = HalStateBusy;
    return HalOk;
}

// Only CEN changes: the count is kept, so a later start resumes from it, and an update interrupt
// enabled earlier stays enabled.
HalStatus HAL_TIM_Base_Stop(TimHandle* h) {
    if (h == nullptr || !known(h->instance)) return HalError;
    mmio::clear32(h->instance + tim::CR1, tim::CR1_CEN);
    h->state = HalStateReady;
    return HalOk;
}

HalStatus HAL_TIM_Base_Start_IT(TimHandle* h) {
    if (h == nullptr || !known(h->instance)) return HalError;
    // Init left the update flag clear, so on a fresh timer this does not fire at once; the first
    // interrupt comes with the first full period.
    mmio::set32(h->instance + tim::DIER, tim::DIER_UIE);
    mmio::set32(h->instance + tim::CR1, tim::CR1_CEN);
    h->state = HalStateBusy;
    return HalOk;
}

HalStatus HAL_TIM_ConfigClockSource(TimHandle* h, TimClockConfig* config) {
    if (h == nullptr || config == nullptr || !known(h->instance)) return HalError;
    if (config->clockSource != TimClockSourceInternal) return HalError;
    // A basic timer always counts the internal clock.
    if (general_purpose(h->instance))
        mmio::clear32(h->instance + tim::SMCR, tim::SMCR_SMS | tim::SMCR_TS | tim::SMCR_ETF | tim::SMCR_ETPS |
                                                   tim::SMCR_ECE | tim::SMCR_ETP);
    return HalOk;
}

HalStatus HAL_TIMEx_MasterConfigSynchronization(TimHandle* h, TimMasterConfig* config) {
    if (h == nullptr || config == nullptr || !known(h->instance)) return HalError;
    const std::uint32_t mms = config->masterOutputTrigger;
    // A basic timer takes only reset, enable and update (0 to 2), as the higher codes come from
    // compare channels: 4 passes on TIM3 and fails on TIM6.
    if (mms > 7 || (!general_purpose(h->instance) && mms > tim::MMS_UPDATE)) return HalError;
    if (config->masterSlaveMode == TimMasterSlaveEnable && !general_purpose(h->instance)) return HalError;
    mmio::modify32(h->instance + tim::CR2, tim::CR2_MMS, mms << tim::CR2_MMS_pos);
    if (general_purpose(h->instance))
        mmio::modify32(h->instance + tim::SMCR, tim::SMCR_MSM,
                       config->masterSlaveMode == TimMasterSlaveEnable ? tim::SMCR_MSM : 0u);
    return HalOk;
}

HalStatus HAL_TIM_PWM_ConfigChannel(TimHandle* h, TimOcInit* config, std::uint32_t channel) {
    if (h == nullptr || config == nullptr || !general_purpose(h->instance) || channel != TimChannel3)
        return HalError;
    if (config->ocMode > 7) return HalError;
    const std::uint32_t base = h->instance;
    // The channel is off while its mode changes.
    mmio::clear32(base + tim::CCER, tim::CCER_CC3E);
    std::uint32_t ccmr2 = mmio::read32(base + tim::CCMR2);
    // CC3S at 0 makes the channel an output. Hardware accepts a change to it only while CC3E is 0,
    // hence the clear above.
    ccmr2 &= ~(tim::CCMR2_CC3S | tim::CCMR2_OC3M | tim::CCMR2_OC3FE);
    ccmr2 |= std::uint32_t{config->ocMode} << tim::CCMR2_OC3M_pos;
    ccmr2 |= tim::CCMR2_OC3PE;  // a new duty starts with a period, never inside one
    if (config->ocFastMode == TimOcFastEnable) ccmr2 |= tim::CCMR2_OC3FE;
    mmio::write32(base + tim::CCMR2, ccmr2);
    mmio::modify32(base + tim::CCER, tim::CCER_CC3P | tim::CCER_CC3NP,
                   config->ocPolarity == TimOcPolarityLow ? tim::CCER_CC3P : 0u);
    // In PWM mode 1 the output is active while the count is below this value: pulse 250 with
    // period 999 gives 25 %.
    mmio::write32(base + tim::CCR3, config->pulse & counter_mask(base));
    h->channelState3 = HalStateReady;
    return HalOk;
}

HalStatus HAL_TIM_PWM_Start(TimHandle* h, std::uint32_t channel) {
    if (h == nullptr || !general_purpose(h->instance) || channel != TimChannel3) return HalError;
    const std::uint32_t base = h->instance;
    mmio::set32(base + tim::CCER, tim::CCER_CC3E);
    // A counter that already runs is left alone, since a forced update would cut its period short;
    // the new duty then loads at the next update.
    if (!(mmio::read32(base + tim::CR1) & tim::CR1_CEN)) {
        // Load the preloaded compare value so the first period already has the new duty.
        mmio::write32(base + tim::EGR, tim::EGR_UG);
        clear_update_flag(base);
        mmio::set32(base + tim::CR1, tim::CR1_CEN);
    }
    h->channelState3 = HalStateBusy;
    h->state = HalStateBusy;
    return HalOk;
}

HalStatus HAL_TIM_PWM_Stop(TimHandle* h, std::uint32_t channel) {
    if (h == nullptr || !general_purpose(h->instance) || channel != TimChannel3) return HalError;
    const std::uint32_t base = h->instance;
    // Must come before the test below, or this channel would count as still in use and the counter
    // would never stop.
    mmio::clear32(base + tim::CCER, tim::CCER_CC3E);
    // The counter stops only when no other channel still uses it.
    if (!(mmio::read32(base + tim::CCER) & all_channels)) {
        mmio::clear32(base + tim::CR1, tim::CR1_CEN);
        h->state = HalStateReady;
    }
    h->channelState3 = HalStateReady;
    return HalOk;
}

void HAL_TIM_IRQHandler(TimHandle* h) {
    if (h == nullptr || !known(h->instance)) return;
    const std::uint32_t base = h->instance;
    const std::uint32_t sr = mmio::read32(base + tim::SR);
    // The flag rises on updates even with the interrupt disabled, so both bits are tested before
    // the callback is called.
    if ((sr & tim::SR_UIF) && (mmio::read32(base + tim::DIER) & tim::DIER_UIE)) {
        // Cleared before the callback, so a period that ends while it runs sets the flag again and
        // is served by another interrupt.
        clear_update_flag(base);
        HAL_TIM_PeriodElapsedCallback(h);
    }
}

}  // extern "C"
