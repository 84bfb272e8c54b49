// The timer run ahead of the clock: its overflow and compare events worked
// out in loops by the DAC stream (overflows_ahead) or by the timer itself
// (a clock source, allow_ahead), while it counts steady. The register model
// is sim/peripherals/tim.cpp; every write and re-time goes back to events first.
#include "hal/regmap.hpp"
#include "sim/peripherals/tim.hpp"

namespace sim {
namespace t = reg::tim;

void Tim::allow_ahead(Hook<bool()> outputs_quiet) {
    if (ahead_allowed_) return;
    ahead_allowed_ = true;
    outputs_quiet_ = outputs_quiet;
    ahead_source_ = ctx_.clock.add_ahead(Clock::Ahead{
        Hook<void(Ticks, std::uint32_t)>::to<[](Tim* t, Ticks until, std::uint32_t order) {
            t->run_ahead(until, order);
        }>(this)});
}

// After an overflow on the clock: takes its events over when all is steady.
void Tim::try_ahead() {
    if (!counts_steady() || mms() != t::MMS_RESET || (compares() && !compare_.registered()) || !outputs_quiet_())
        return;
    overflow_due_ = overflow_.due();
    compare_due_ = compare_.due();
    ctx_.clock.cancel(overflow_);
    ctx_.clock.cancel(compare_);
    ahead_ = true;
    ++ahead_starts_;
    set_ahead_due();
}

void Tim::set_ahead_due() {
    const bool compare_first =
        compare_due_ < overflow_due_ || (compare_due_ == overflow_due_ && compare_.order() < overflow_.order());
    if (compare_first)
        ctx_.clock.set_ahead_due(ahead_source_, compare_due_, compare_.order());
    else
        ctx_.clock.set_ahead_due(ahead_source_, overflow_due_, overflow_.order());
}

// The events before (until, order), each at its own time.
void Tim::run_ahead(Ticks until, std::uint32_t order) {
    const Ticks now = ctx_.clock.now();
    for (;;) {
        const bool compare_first =
            compare_due_ < overflow_due_ || (compare_due_ == overflow_due_ && compare_.order() < overflow_.order());
        const Ticks due = compare_first ? compare_due_ : overflow_due_;
        const std::uint32_t o = compare_first ? compare_.order() : overflow_.order();
        if (due > until || (due == until && o >= order)) break;
        ctx_.clock.set_step_time(due);
        if (compare_first) {
            // A match ahead comes when CNT = CCR3 (the steps are placed so): no count to work out.
            compare_due_ = never;
            match3();
            if (caps_.channels) update_output(ccr3_act_);
            update_irq();
        } else {
            overflow_due_ = never;
            on_overflow();
        }
    }
    ctx_.clock.set_step_time(now);
    set_ahead_due();
}

void Tim::stop_ahead() {
    if (!ahead_) return;
    run_ahead(ctx_.clock.now(), ctx_.clock.firing());
    ahead_ = false;
    ctx_.clock.set_ahead_due(ahead_source_, never, 0);
    if (overflow_due_ != never) ctx_.clock.schedule(overflow_, overflow_due_);
    if (compare_due_ != never) ctx_.clock.schedule(compare_, compare_due_);
    overflow_due_ = compare_due_ = never;
}

// Counting up from 0 to ARR and back, its next overflow pending, with no
// interrupt, pending shadow load or stop to come.
bool Tim::counts_steady() const {
    constexpr std::uint32_t moving = t::CR1_UDIS | t::CR1_OPM | t::CR1_DIR | t::CR1_CMS;
    return counting() && !(cr1_ & moving) && dier_ == 0 && !irq_ && overflow_.pending() && cnt_a_ <= arr_act_ &&
           psc_ == psc_act_ && tpc_hz_ == ctx_.timclk_hz && arr_ == arr_act_ &&
           (!(ccmr2_ & t::CCMR2_OC3PE) || ccr_[2] == ccr3_act_);
}

bool Tim::steady_trgo_source() const {
    return counts_steady() && mms() == t::MMS_UPDATE && !on_ch3 && !compare_.pending();
}

void Tim::overflows_ahead(Ticks t, std::uint64_t n, bool again) {
    t_a_ = t;
    cnt_a_ = 0;
    // After the first, an overflow leaves the flags, shadows and output as they are.
    if (again && !toggles_on_zero()) return;
    load_update(false);  // the shadows load the same each time
    if (caps_.channels) {
        // Each overflow matches CCR3 = 0: the on-match modes set, clear or
        // toggle, so one match or two (an even count) leave the same.
        if (ccr3_act_ == 0) {
            match3();
            if (n % 2 == 0) match3();
        }
        update_output(0);
    }
}

}  // namespace sim
