// General-purpose and basic timers (TIM2, TIM3, TIM6), up-counting, by
// capabilities. The counter is computed from the clock; overflow (update)
// and channel-3 compare instants are scheduled.
#pragma once
#include <array>
#include <cstdint>
#include <functional>

#include "sim/core.hpp"

namespace sim {

struct TimCaps {
    const char* name;
    bool wide;      // 32-bit CNT/ARR/CCR (TIM2)
    bool channels;  // capture/compare registers (TIM2, TIM3)
    int irq;
};

class Tim final : public Peripheral {
public:
    Tim(Context& ctx, TimCaps caps);
    std::uint32_t read(std::uint32_t offset, unsigned bytes) override;
    void write(std::uint32_t offset, std::uint32_t value, unsigned bytes) override;
    std::uint32_t peek(std::uint32_t offset) const override;

    // Trigger output pulses (DAC trigger), per CR2.MMS.
    Hook<void()> on_trgo;
    // Channel 3 output (OC3 after polarity and enable) for the pin.
    Sink<void(bool)> on_ch3;
    void push_ch3() {
        if (on_ch3) on_ch3(ch3_out_);
    }

    bool counting() const;                // CEN and a non-zero ARR
    bool ch3_enabled() const;             // CC3E
    std::uint32_t psc() const { return psc_; }
    std::uint32_t arr() const { return arr_; }
    std::uint32_t ccr3() const { return ccr_[2]; }

    // For a source run ahead of the clock (the DAC stream): the timer as a
    // steady source of update TRGOs, counting up from 0 to ARR and back with
    // nothing else to do (no interrupt, channel event, pin, pending shadow
    // load or stop), its next overflow pending.
    bool steady_trgo_source() const;
    Ticks period() const { return (Ticks{arr_act_} + 1) * tpc_; }
    Event& overflow_event() { return overflow_; }
    Event& compare_event() { return compare_; }
    // What n overflows, the last at t, leave, without their events (steady
    // only); again: some were worked out so since the timer last changed.
    void overflows_ahead(Ticks t, std::uint64_t n, bool again);
    // Back to events: the next overflow at t.
    void resume_at(Ticks t) { ctx_.clock.schedule(overflow_, t); }

    // The timer running its own overflow and compare events ahead of the
    // clock (a source it registers with the clock), while it counts steady with no
    // interrupt and no TRGO, and `outputs_quiet` says its channel 3
    // listeners only record. A write, a re-time or stop_ahead() go back
    // to events.
    void allow_ahead(Hook<bool()> outputs_quiet);
    void stop_ahead();
    bool running_ahead() const { return ahead_; }
    std::uint64_t ahead_starts() const { return ahead_starts_; }

private:
    std::uint32_t cnt_now() const;
    std::uint32_t top() const;
    void sync();
    void set_tpc();
    void reschedule();
    inline void schedule_next();
    void on_overflow();
    void on_compare();
    void match3();
    bool load_update(bool by_ug);
    void update_event(bool by_ug);
    void trgo();
    void update_output();
    void update_output(std::uint32_t cnt);
    void update_irq();
    void retime();
    bool reg_exists(std::uint32_t word) const;
    bool counts_steady() const;
    unsigned mms() const;
    bool compares() const;
    bool toggles_on_zero() const;
    void try_ahead();
    void run_ahead(Ticks until, std::uint32_t order);
    void set_ahead_due();
    void place(Event& e, Ticks& ahead_due, Ticks t) {
        if (ahead_)
            ahead_due = t;
        else
            ctx_.clock.schedule(e, t);
    }

    Context& ctx_;
    TimCaps caps_;
    std::uint32_t max_;
    Event overflow_, compare_;
    std::uint32_t cr1_ = 0, cr2_ = 0, smcr_ = 0, dier_ = 0, sr_ = 0, ccmr1_ = 0, ccmr2_ = 0, ccer_ = 0, dcr_ = 0;
    std::uint32_t psc_ = 0, psc_act_ = 0, arr_ = 0, arr_act_ = 0;
    std::array<std::uint32_t, 4> ccr_{};
    std::uint32_t ccr3_act_ = 0;
    // Counter: holds cnt_a_ at t_a_ and counts once per tpc_ while counting.
    std::uint32_t cnt_a_ = 0;
    Ticks t_a_ = 0;
    Ticks tpc_ = 6;
    std::uint32_t tpc_hz_ = 0;  // the timer clock tpc_ was worked out from
    bool ref3_ = false, ch3_out_ = false, irq_ = false;
    bool oc3_matches_ = false;  // CCMR2: channel 3 an output in a mode that acts on the match
    bool mode_reported_ = false;
    // Running ahead: the events' due times kept here instead of on the clock.
    bool ahead_ = false, ahead_allowed_ = false;
    unsigned ahead_source_ = 0;
    Hook<bool()> outputs_quiet_;
    Ticks overflow_due_ = never, compare_due_ = never;
    std::uint64_t ahead_starts_ = 0;
};

}  // namespace sim
