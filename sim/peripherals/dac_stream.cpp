#include "sim/peripherals/dac_stream.hpp"

namespace sim {

DacStream::DacStream(Context& ctx, Tim& tim, unsigned tsel, Dac& dac, Dma& dma, unsigned channel,
                     Hook<bool()> target_ok)
    : ctx_(ctx), tim_(tim), tsel_(tsel), dac_(dac), dma_(dma), ch_(channel), target_ok_(target_ok) {
    ctx_.clock.set_ahead(Clock::Ahead{
        Hook<void(Ticks, std::uint32_t)>::to<[](DacStream* s, Ticks until, std::uint32_t order) {
            s->run(until, order);
        }>(this),
        Hook<Ticks(Ticks)>::to<[](DacStream* s, Ticks t) { return s->after(t); }>(this)});
    // Before the timer re-times itself on the new clock.
    ctx_.on_clock_change.insert(ctx_.on_clock_change.begin(), [this] { stop(); });
}

void DacStream::try_start() {
    if (ahead_ || !tim_.steady_trgo_source() || !dac_.steady_stream(tsel_) || !target_ok_() ||
        !dma_.steady_stream(ch_))
        return;
    const Ticks latency = Dma::service_cycles * ctx_.ticks_per_hclk();
    const Ticks period = tim_.period();
    Event& overflow = tim_.overflow_event();
    if (latency >= period || overflow.due() <= ctx_.clock.now()) return;
    t_ = overflow.due();
    period_ = period;
    latency_ = latency;
    serving_ = false;
    overflow_order_ = overflow.order();
    service_order_ = dma_.service_event(ch_).order();
    ctx_.clock.cancel(overflow);
    ahead_ = true;
    ++starts_;
    set_due();
}

void DacStream::set_due() {
    if (serving_)
        ctx_.clock.set_ahead_due(t_ + latency_, service_order_);
    else
        ctx_.clock.set_ahead_due(t_, overflow_order_);
}

// The steps before (until, order), in due and registration order.
void DacStream::run(Ticks until, std::uint32_t order) {
    for (;;) {
        if (!serving_) {
            if (t_ > until || (t_ == until && overflow_order_ >= order)) break;
            tim_.overflow_ahead(t_);
            dac_.trigger_ahead(t_);
            serving_ = true;
        } else {
            const Ticks ts = t_ + latency_;
            if (ts > until || (ts == until && service_order_ >= order)) break;
            dma_.serve_ahead(ch_);
            t_ += period_;
            serving_ = false;
        }
    }
    set_due();
}

// The first step due after t.
Ticks DacStream::after(Ticks t) const {
    if (t < t_) return serving_ ? t_ + latency_ : t_;
    const Ticks k = (t - t_) / period_;
    const Ticks start = t_ + k * period_;
    return t - start < latency_ ? start + latency_ : start + period_;
}

void DacStream::stop() {
    if (!ahead_) return;
    ctx_.clock.run_ahead();
    ahead_ = false;
    ctx_.clock.set_ahead_due(never, 0);
    if (serving_) {
        tim_.resume_at(t_ + period_);
        dac_.hold_request();
        dma_.resume_request(ch_, t_ + latency_);
    } else {
        tim_.resume_at(t_);
    }
}

}  // namespace sim
