#include "sim/peripherals/tim.hpp"

#include "hal/regmap.hpp"

namespace sim {
namespace t = reg::tim;

namespace {
constexpr std::uint32_t DCR = 0x48, DMAR = 0x4C;
constexpr std::uint32_t EGR_CC3G = reg::bit(3);
constexpr std::uint32_t SR_flags = 0x1E5Fu;  // UIF, CC1..4IF, TIF, CC1..4OF
// OC3M codings besides PWM: 000 frozen, 001 active on match, 010 inactive on
// match, 011 toggle, 100 force inactive, 101 force active.
constexpr unsigned OCM_FROZEN = 0, OCM_ACTIVE = 1, OCM_INACTIVE = 2, OCM_TOGGLE = 3, OCM_FORCE_LOW = 4,
                   OCM_FORCE_HIGH = 5;
}  // namespace

Tim::Tim(Context& ctx, TimCaps caps)
    : ctx_(ctx),
      caps_(caps),
      max_(caps.wide ? 0xFFFF'FFFFu : 0xFFFFu),
      overflow_(Hook<void()>::to<[](Tim* t) { t->on_overflow(); }>(this)),
      compare_(Hook<void()>::to<[](Tim* t) { t->on_compare(); }>(this)) {
    tpc_hz_ = ctx_.timclk_hz;
    tpc_ = ctx_.ticks_per_timclk();
    ctx_.on_clock_change.push_back([this] { retime(); });
}

bool Tim::counting() const { return (cr1_ & t::CR1_CEN) && arr_act_ != 0; }
bool Tim::ch3_enabled() const { return (ccer_ & t::CCER_CC3E) != 0; }

std::uint32_t Tim::top() const { return cnt_a_ <= arr_act_ ? arr_act_ : max_; }

std::uint32_t Tim::cnt_now() const {
    if (!counting()) return cnt_a_;
    const Ticks k = (ctx_.clock.now() - t_a_) / tpc_;
    return static_cast<std::uint32_t>(cnt_a_ + k);  // the overflow event fires before it passes top
}

// Moves the anchor to the last count edge, keeping the prescaler phase.
void Tim::sync() {
    if (!counting()) return;
    const Ticks k = (ctx_.clock.now() - t_a_) / tpc_;
    t_a_ += k * tpc_;
    cnt_a_ = static_cast<std::uint32_t>(cnt_a_ + k);
}

void Tim::retime() {
    stop_ahead();
    sync();
    set_tpc();
    reschedule();
}

// The count period follows the active prescaler and the timer clock.
void Tim::set_tpc() {
    tpc_hz_ = ctx_.timclk_hz;
    tpc_ = ctx_.ticks_per_timclk() * (Ticks{psc_act_} + 1);
}

void Tim::reschedule() {
    ctx_.clock.cancel(overflow_);
    ctx_.clock.cancel(compare_);
    schedule_next();
}

// The next overflow and channel-3 match from the anchor; neither is pending.
void Tim::schedule_next() {
    if (!counting()) return;
    const std::uint32_t tp = top();
    place(overflow_, overflow_due_, t_a_ + (Ticks{tp} - cnt_a_ + 1) * tpc_);
    if (!caps_.channels) return;
    const bool pin_cares = oc3_matches_ && on_ch3;
    if ((pin_cares || (dier_ & t::DIER_CC3IE)) && ccr3_act_ > cnt_a_ && ccr3_act_ <= tp)
        place(compare_, compare_due_, t_a_ + (Ticks{ccr3_act_} - cnt_a_) * tpc_);
}

// A channel-3 match comes every period, counting from 0 to ARR.
bool Tim::compares() const {
    const bool pin_cares = oc3_matches_ && on_ch3;
    return caps_.channels && (pin_cares || (dier_ & t::DIER_CC3IE)) && ccr3_act_ > 0 && ccr3_act_ <= arr_act_;
}

unsigned Tim::mms() const { return (cr2_ & t::CR2_MMS) >> t::CR2_MMS_pos; }

void Tim::trgo() {
    if (on_trgo) on_trgo();
}

// Update event: shadows loaded, UIF (not for UG with URS); true when it sends
// TRGO (MMS = update), which the caller does.
bool Tim::load_update(bool by_ug) {
    if (psc_ != psc_act_ || ctx_.timclk_hz != tpc_hz_) {
        psc_act_ = psc_;
        set_tpc();
    }
    if (cr1_ & t::CR1_ARPE) arr_act_ = arr_;
    if (ccmr2_ & t::CCMR2_OC3PE) ccr3_act_ = ccr_[2];
    if (!(by_ug && (cr1_ & t::CR1_URS))) sr_ |= t::SR_UIF;
    const unsigned m = mms();
    return m == t::MMS_UPDATE || (m == t::MMS_RESET && by_ug);
}

void Tim::update_event(bool by_ug) {
    if (load_update(by_ug)) trgo();
}

// Neither event is pending here (the match came before the overflow), and
// TRGO's listeners do not look at the timer, so the next overflow is
// scheduled before TRGO goes out: the clock orders events by due time and
// registration alone.
void Tim::on_overflow() {
    t_a_ = ctx_.clock.now();
    cnt_a_ = 0;
    bool out = false;
    if (!(cr1_ & t::CR1_UDIS)) {
        out = load_update(false);
        if (cr1_ & t::CR1_OPM) cr1_ &= ~t::CR1_CEN;
    }
    if (caps_.channels && ccr3_act_ == 0) match3();  // CNT = CCR3 = 0
    schedule_next();
    if (out) trgo();
    if (caps_.channels) update_output(0);
    update_irq();
    if (ahead_allowed_ && !ahead_) try_ahead();
}

// Channel 3 in toggle mode matching at each overflow (CCR3 = 0).
bool Tim::toggles_on_zero() const {
    return caps_.channels && ccr3_act_ == 0 && ((ccmr2_ & t::CCMR2_OC3M) >> t::CCMR2_OC3M_pos) == OCM_TOGGLE;
}

void Tim::match3() {
    sr_ |= t::SR_CC3IF;
    const unsigned mode = (ccmr2_ & t::CCMR2_OC3M) >> t::CCMR2_OC3M_pos;
    if (mode == OCM_ACTIVE) ref3_ = true;
    else if (mode == OCM_INACTIVE) ref3_ = false;
    else if (mode == OCM_TOGGLE) ref3_ = !ref3_;
}

void Tim::on_compare() {
    match3();
    update_output();
    update_irq();
}

void Tim::update_output() {
    if (caps_.channels) update_output(cnt_now());
}

// The PWM modes compare the counter; the others keep or force their level.
void Tim::update_output(std::uint32_t cnt) {
    const unsigned mode = (ccmr2_ & t::CCMR2_OC3M) >> t::CCMR2_OC3M_pos;
    switch (mode) {
        case t::OCM_PWM1: ref3_ = cnt < ccr3_act_; break;
        case t::OCM_PWM2: ref3_ = cnt >= ccr3_act_; break;
        case OCM_FORCE_LOW: ref3_ = false; break;
        case OCM_FORCE_HIGH: ref3_ = true; break;
        default: break;  // frozen and on-match modes keep their level
    }
    bool out = false;
    if ((ccer_ & t::CCER_CC3E) && (ccmr2_ & t::CCMR2_CC3S) == 0) out = ref3_ != ((ccer_ & t::CCER_CC3P) != 0);
    if (out != ch3_out_) {
        ch3_out_ = out;
        if (on_ch3) on_ch3(out);
    }
}

void Tim::update_irq() {
    const bool level = (sr_ & dier_ & 0x5Fu) != 0;
    if (level == irq_) return;
    irq_ = level;
    if (ctx_.set_irq_source) ctx_.set_irq_source(caps_.irq, 1, level);
}

bool Tim::reg_exists(std::uint32_t w) const {
    switch (w) {
        case t::CR1: case t::CR2: case t::DIER: case t::SR: case t::EGR: case t::CNT: case t::PSC: case t::ARR:
            return true;
        case t::SMCR: case t::CCMR1: case t::CCMR2: case t::CCER: case t::CCR1: case t::CCR2: case t::CCR3:
        case t::CCR4: case DCR: case DMAR:
            return caps_.channels;
        default: return false;
    }
}

std::uint32_t Tim::peek(std::uint32_t w) const {
    switch (w) {
        case t::CR1: return cr1_;
        case t::CR2: return cr2_;
        case t::SMCR: return smcr_;
        case t::DIER: return dier_;
        case t::SR: return sr_;
        case t::CCMR1: return ccmr1_;
        case t::CCMR2: return ccmr2_;
        case t::CCER: return ccer_;
        case t::CNT: return cnt_now();
        case t::PSC: return psc_;
        case t::ARR: return arr_;
        case t::CCR1: return ccr_[0];
        case t::CCR2: return ccr_[1];
        case t::CCR3: return ccr_[2];
        case t::CCR4: return ccr_[3];
        case DCR: return dcr_;
        default: return 0;
    }
}

std::uint32_t Tim::read(std::uint32_t offset, unsigned bytes) {
    const Lane l = lane_of(offset, bytes);
    if (!reg_exists(l.word)) {
        ctx_.report_misuse(std::string(caps_.name) + ": access to unknown register");
        return 0;
    }
    return (peek(l.word) & l.mask) >> l.shift;
}

void Tim::write(std::uint32_t offset, std::uint32_t value, unsigned bytes) {
    const Lane l = lane_of(offset, bytes);
    if (!reg_exists(l.word)) {
        ctx_.report_misuse(std::string(caps_.name) + ": write to unknown register");
        return;
    }
    stop_ahead();
    const std::uint32_t v = merge(peek(l.word), value, l);
    const std::uint32_t lane_value = (value << l.shift) & l.mask;
    sync();
    switch (l.word) {
        case t::CR1: {
            const bool was = cr1_ & t::CR1_CEN;
            const bool was_counting = counting();
            cr1_ = v & (caps_.channels ? 0x3FFu : 0x8Fu);
            if ((cr1_ & (t::CR1_DIR | t::CR1_CMS)) && !mode_reported_) {
                mode_reported_ = true;
                ctx_.report_misuse(std::string(caps_.name) + ": down/centre-aligned counting not modelled");
            }
            if (counting() && !was_counting) t_a_ = ctx_.clock.now();
            if ((cr1_ & t::CR1_CEN) && !was && mms() == t::MMS_ENABLE) trgo();
            break;
        }
        case t::CR2: cr2_ = v & (caps_.channels ? 0xF8u : 0x70u); break;
        case t::SMCR:
            smcr_ = v & 0xFFF7u;
            if (smcr_ & t::SMCR_SMS) ctx_.report_misuse(std::string(caps_.name) + ": slave mode not modelled");
            break;
        case t::DIER: dier_ = v & (caps_.channels ? 0x5F5Fu : 0x101u); break;
        case t::SR: sr_ &= (v | ~SR_flags); break;  // rc_w0: writing 1 leaves a flag as it is
        case t::EGR:
            if (lane_value & t::EGR_UG) {
                // Restart from 0 with the prescaler counter cleared; with UDIS
                // there is no update event (no shadow load, UIF or update TRGO).
                cnt_a_ = 0;
                t_a_ = ctx_.clock.now();
                if (!(cr1_ & t::CR1_UDIS))
                    update_event(true);
                else if (mms() == t::MMS_RESET)
                    trgo();  // MMS = reset sends UG itself out
            }
            if (caps_.channels && (lane_value & EGR_CC3G)) sr_ |= t::SR_CC3IF;
            break;
        case t::CCMR1: ccmr1_ = v & 0xFFFFu; break;
        case t::CCMR2: {
            ccmr2_ = v & 0xFFFFu;
            const unsigned mode = (ccmr2_ & t::CCMR2_OC3M) >> t::CCMR2_OC3M_pos;
            oc3_matches_ = (ccmr2_ & t::CCMR2_CC3S) == 0 && mode != OCM_FROZEN && mode != OCM_FORCE_LOW &&
                           mode != OCM_FORCE_HIGH;
            if (!(ccmr2_ & t::CCMR2_OC3PE)) ccr3_act_ = ccr_[2];
            break;
        }
        case t::CCER: ccer_ = v & 0xBBBBu; break;
        case t::CNT:
            cnt_a_ = v & max_;
            t_a_ = ctx_.clock.now();
            break;
        case t::PSC: psc_ = v & 0xFFFFu; break;  // takes effect at the next update event
        case t::ARR:
            arr_ = v & max_;
            if (!(cr1_ & t::CR1_ARPE)) {
                const bool was_counting = counting();
                arr_act_ = arr_;
                if (counting() && !was_counting) t_a_ = ctx_.clock.now();
            }
            break;
        case t::CCR1: ccr_[0] = v & max_; break;
        case t::CCR2: ccr_[1] = v & max_; break;
        case t::CCR3:
            ccr_[2] = v & max_;
            if (!(ccmr2_ & t::CCMR2_OC3PE)) ccr3_act_ = ccr_[2];
            break;
        case t::CCR4: ccr_[3] = v & max_; break;
        case DCR: dcr_ = v & 0x1F1Fu; break;
        default: break;  // DMAR: DMA bursts are not modelled
    }
    reschedule();
    update_output();
    update_irq();
}

}  // namespace sim
