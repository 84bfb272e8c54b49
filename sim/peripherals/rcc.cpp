/*
 * Turns clock register writes into the frequencies held in the shared Context and notifies
 * listeners when one changes. A CFGR write runs try_switch, which moves SWS once the source
 * selected by SW is ready, and update_clocks then derives the bus, timer and I2C1 clocks. Enabling
 * HSI48 schedules an event that calls try_switch again, so a switch requested too early completes
 * by itself. The enable registers are plain storage, read out through gate().
 */
#include "sim/peripherals/rcc.hpp"

#include "hal/regmap.hpp"

namespace sim {
namespace r = reg::rcc;

namespace {
constexpr std::uint32_t hsi_hz = 8'000'000, hsi48_hz = 48'000'000;
constexpr std::uint32_t CR_HSERDY = reg::bit(17);
constexpr std::uint32_t CR2_HSI14RDY = reg::bit(1), CR2_HSI14CAL = reg::field(8, 8), CR2_HSI48CAL = reg::field(24, 8);
// CR bits software can write (HSION, HSITRIM, HSEON, HSEBYP, CSSON, PLLON).
constexpr std::uint32_t CR_writable = r::CR_HSION | r::CR_HSITRIM | r::CR_HSEON | reg::bit(18) | reg::bit(19) | r::CR_PLLON;
// The ready and calibration bits are left out, so a write cannot make an oscillator look ready.
constexpr std::uint32_t CR2_writable = r::CR2_HSI14ON | reg::bit(2) | reg::field(3, 5) | r::CR2_HSI48ON;

// Codes below 8 do not divide. The table skips a step: code 11 gives 16 and code 12 gives 64.
unsigned hpre_div(std::uint32_t cfgr) {
    const unsigned h = (cfgr & r::CFGR_HPRE) >> r::CFGR_HPRE_pos;
    if (h < 8) return 1;
    static constexpr unsigned div[8] = {2, 4, 8, 16, 64, 128, 256, 512};  // no /32
    return div[h - 8];
}
// Code 4 divides by 2 and code 7 by 16; lower codes leave the clock undivided.
unsigned ppre_div(std::uint32_t cfgr) {
    const unsigned p = (cfgr & r::CFGR_PPRE) >> r::CFGR_PPRE_pos;
    return p < 4 ? 1 : 1u << (p - 3);
}
}  // namespace

Rcc::Rcc(Context& ctx, const BoardOptions& options)
    : ctx_(ctx),
      refuse_hsi48_(options.refuse_hsi48 || options.faults.hsi48_dead),
      hsi48_ready_([this] {
          // The flag must be set before try_switch, since source_ready tests it.
          cr2_ |= r::CR2_HSI48RDY;
          try_switch();
      }),
      hsi14_ready_([this] { cr2_ |= CR2_HSI14RDY; }),
      cr_(r::CR_reset),
      ahbenr_(r::AHBENR_reset),
      csr_(0x0C00'0000),
      cr2_(r::CR2_reset) {}

// A false answer leaves SWS, and with it the running clock, on the old source.
bool Rcc::source_ready(unsigned sw) const {
    switch (sw) {
        case r::SW_HSI: return (cr_ & r::CR_HSIRDY) != 0;
        case r::SW_HSI48: return (cr2_ & r::CR2_HSI48RDY) != 0;
        default: return false;  // no crystal on the board; the PLL is not modelled
    }
}

// The switch completes once the selected source is ready; SWS shows it.
void Rcc::try_switch() {
    const unsigned sw = cfgr_ & r::CFGR_SW;
    const unsigned sws = (cfgr_ & r::CFGR_SWS) >> r::CFGR_SWS_pos;
    if (sw != sws && source_ready(sw)) {
        cfgr_ = (cfgr_ & ~r::CFGR_SWS) | (sw << r::CFGR_SWS_pos);
    }
    // Needed even when no switch took place, because the CFGR write may have changed only the
    // prescalers.
    update_clocks();
}

void Rcc::update_clocks() {
    const unsigned sws = (cfgr_ & r::CFGR_SWS) >> r::CFGR_SWS_pos;
    // Follows SWS, the source in use, and not SW, which may still be waiting for its oscillator.
    const std::uint32_t sysclk = sws == r::SW_HSI48 ? hsi48_hz : hsi_hz;
    const std::uint32_t hclk = sysclk / hpre_div(cfgr_);
    const unsigned pdiv = ppre_div(cfgr_);
    const std::uint32_t pclk = hclk / pdiv;
    // Timers run at twice PCLK once the APB divider is above 1: HCLK 48 MHz divided by 4 gives
    // PCLK 12 MHz and a timer clock of 24 MHz.
    const std::uint32_t timclk = pdiv == 1 ? pclk : 2 * pclk;
    const std::uint32_t i2c = (cfgr3_ & r::CFGR3_I2C1SW) ? sysclk : hsi_hz;
    // Writes that leave all frequencies as they were end here, so listeners are not called for
    // nothing.
    if (sysclk == ctx_.sysclk_hz && hclk == ctx_.hclk_hz && pclk == ctx_.pclk_hz && timclk == ctx_.timclk_hz &&
        i2c == ctx_.i2c1_kernel_hz)
        return;
    ctx_.sysclk_hz = sysclk;
    ctx_.hclk_hz = hclk;
    ctx_.pclk_hz = pclk;
    ctx_.timclk_hz = timclk;
    ctx_.i2c1_kernel_hz = i2c;
    // Reads the new SYSCLK from the Context, so it has to follow the assignments. Listeners come
    // last and find the whole set updated.
    check_latency();
    ctx_.notify_clock_change();
}

// Reports once on entering the bad combination. The flag drops when the combination is left, so a
// later return to it is reported again. Exactly 24 MHz is still accepted with latency 0.
void Rcc::check_latency() {
    const bool bad = ctx_.sysclk_hz > 24'000'000 && ctx_.flash_latency == 0;
    if (bad && !latency_reported_) ctx_.report_misuse("RCC: SYSCLK 48 MHz with flash LATENCY 0");
    latency_reported_ = bad;
}

std::uint32_t Rcc::peek(std::uint32_t offset) const {
    switch (offset) {
        case r::CR: return cr_;
        case r::CFGR: return cfgr_;
        case r::CIR: return cir_;
        case r::APB2RSTR: return apb2rstr_;
        case r::APB1RSTR: return apb1rstr_;
        case r::AHBENR: return ahbenr_;
        case r::APB2ENR: return apb2enr_;
        case r::APB1ENR: return apb1enr_;
        case r::BDCR: return bdcr_;
        case r::CSR: return csr_;
        case r::AHBRSTR: return ahbrstr_;
        case r::CFGR2: return cfgr2_;
        case r::CFGR3: return cfgr3_;
        case r::CR2: return cr2_;
        default: return 0;
    }
}

std::uint32_t Rcc::read(std::uint32_t offset, unsigned bytes) {
    const Lane l = lane_of(offset, bytes);
    if (l.word > r::CR2) {
        ctx_.report_misuse("RCC: access to unknown register");
        return 0;
    }
    return (peek(l.word) & l.mask) >> l.shift;
}

void Rcc::write(std::uint32_t offset, std::uint32_t value, unsigned bytes) {
    const Lane l = lane_of(offset, bytes);
    // Starts from the current value, so a byte or halfword write keeps the rest of the register.
    const std::uint32_t v = merge(peek(l.word), value, l);
    switch (l.word) {
        case r::CR: {
            std::uint32_t n = (cr_ & ~CR_writable) | (v & CR_writable);
            // HSI cannot stop while it clocks the system.
            if (((cfgr_ & r::CFGR_SWS) >> r::CFGR_SWS_pos) == r::SW_HSI) n |= r::CR_HSION;
            // HSIRDY follows HSION at once, without a start-up delay, and so must come after the
            // line that may force HSION on.
            n = (n & r::CR_HSION) ? (n | r::CR_HSIRDY) : (n & ~r::CR_HSIRDY);
            n &= ~(CR_HSERDY | r::CR_PLLRDY);
            cr_ = n;
            break;
        }
        case r::CR2: {
            // The old value shows whether an enable bit has just risen; writing it as 1 again does
            // not restart the start-up time.
            const std::uint32_t old = cr2_;
            std::uint32_t n = (cr2_ & ~CR2_writable) | (v & CR2_writable);
            n &= ~(CR2_HSI14CAL | CR2_HSI48CAL);
            // HSI48 stays on while it clocks the system, whatever was written.
            if (((cfgr_ & r::CFGR_SWS) >> r::CFGR_SWS_pos) == r::SW_HSI48) n |= r::CR2_HSI48ON;
            cr2_ = n;
            // When HSI48 is refused, the enable bit still reads back as set but the ready event is
            // never scheduled.
            if ((n & r::CR2_HSI48ON) && !(old & r::CR2_HSI48ON) && !refuse_hsi48_)
                ctx_.clock.schedule(hsi48_ready_, ctx_.clock.now() + hsi48_startup);
            if (!(n & r::CR2_HSI48ON)) {
                cr2_ &= ~r::CR2_HSI48RDY;
                // Without the cancel, an oscillator turned off 4 us into its 10 us start-up would
                // still be marked ready later.
                ctx_.clock.cancel(hsi48_ready_);
            }
            if ((n & r::CR2_HSI14ON) && !(old & r::CR2_HSI14ON))
                ctx_.clock.schedule(hsi14_ready_, ctx_.clock.now() + hsi14_startup);
            if (!(n & r::CR2_HSI14ON)) {
                cr2_ &= ~CR2_HSI14RDY;
                ctx_.clock.cancel(hsi14_ready_);
            }
            break;
        }
        case r::CFGR:
            // SWS is read-only to software: the old field is kept and only try_switch moves it.
            cfgr_ = (v & ~r::CFGR_SWS) | (cfgr_ & r::CFGR_SWS);
            try_switch();
            break;
        case r::CIR: cir_ = v & 0x0000'7F00u; break;  // enables only; flags are not modelled
        case r::APB2RSTR: apb2rstr_ = v; break;
        case r::APB1RSTR: apb1rstr_ = v; break;
        case r::AHBENR: ahbenr_ = v; break;
        case r::APB2ENR: apb2enr_ = v; break;
        case r::APB1ENR: apb1enr_ = v; break;
        case r::BDCR: bdcr_ = v & ~reg::bit(1); break;
        // Writing bit 24 as 1 clears the stored flags and keeps only the written bit 0; otherwise
        // bit 0 alone changes.
        case r::CSR: csr_ = (v & reg::bit(24)) ? (v & 1u) : ((csr_ & ~1u) | (v & 1u)); break;
        case r::AHBRSTR: ahbrstr_ = v; break;
        case r::CFGR2: cfgr2_ = v & 0xFu; break;
        case r::CFGR3:
            // This register selects the I2C1 kernel clock, so the frequencies are recomputed right
            // away.
            cfgr3_ = v;
            update_clocks();
            break;
        default: ctx_.report_misuse("RCC: write to unknown register"); break;
    }
}

}  // namespace sim
