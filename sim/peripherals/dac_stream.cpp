/*
 * Works out each DAC sample by arithmetic on t_ instead of firing a timer overflow event and a DMA
 * service event. try_start() cancels the pending overflow and takes over its due time and order.
 * From then on the clock calls run() through the source added in the constructor, and set_due()
 * tells it when the next step falls. stop() catches up and hands the open step back as a real
 * event.
 */
#include "sim/peripherals/dac_stream.hpp"

#include "hal/regmap.hpp"

namespace sim {

DacStream::DacStream(Context& ctx, Tim& tim, unsigned tsel, Dac& dac, Dma& dma, unsigned channel,
                     Hook<bool()> target_ok)
    : ctx_(ctx), tim_(tim), tsel_(tsel), dac_(dac), dma_(dma), ch_(channel), target_ok_(target_ok) {
    source_ = ctx_.clock.add_ahead(Clock::Ahead{
        Hook<void(Ticks, std::uint32_t)>::to<[](DacStream* s, Ticks until, std::uint32_t order) {
            s->run(until, order);
        }>(this)});
    // Before the timer re-times itself on the new clock.
    ctx_.on_clock_change.insert(ctx_.on_clock_change.begin(), [this] { stop(); });
}

void DacStream::try_start() {
    // The DMA check comes last because it also stores the memory view that serve() reads through.
    if (ahead_ || !tim_.steady_trgo_source() || !dac_.steady_stream(tsel_) || !target_ok_() ||
        !dma_.steady_stream(ch_))
        return;
    const Ticks latency = Dma::service_cycles * ctx_.ticks_per_hclk();
    const Ticks period = tim_.period();
    Event& overflow = tim_.overflow_event();
    // run() strictly alternates trigger and service, so the service has to fall before the next
    // overflow.
    if (latency >= period || overflow.due() <= ctx_.clock.now()) return;
    const Dma::ChannelView c = dma_.channel(ch_);
    data_offset_ = c.cpar - reg::dac::base;
    data_bytes_ = ((c.ccr & reg::dma::CCR_PSIZE) >> reg::dma::CCR_PSIZE_pos) == reg::dma::SIZE_16 ? 2 : 4;
    t_ = overflow.due();
    period_ = period;
    latency_ = latency;
    serving_ = false;
    overflowed_ = false;
    overflow_order_ = overflow.order();
    service_order_ = dma_.service_event(ch_).order();
    ctx_.clock.cancel(overflow);
    ahead_ = true;
    ++starts_;
    set_due();
}

void DacStream::set_due() {
    if (serving_)
        ctx_.clock.set_ahead_due(source_, t_ + latency_, service_order_);
    else
        ctx_.clock.set_ahead_due(source_, t_, overflow_order_);
}

// The steps before (until, order), in due and registration order: each
// trigger, then its service.
void DacStream::run(Ticks until, std::uint32_t order) {
    const auto before = [until, order](Ticks t, std::uint32_t o) { return t < until || (t == until && o < order); };
    if (serving_) {
        if (!before(t_ + latency_, service_order_)) return;
        serve();
    }
    std::uint64_t triggers = 0;
    while (before(t_, overflow_order_)) {
        dac_.load_ahead(t_);
        ++triggers;
        if (!before(t_ + latency_, service_order_)) {
            serving_ = true;
            break;
        }
        serve();
    }
    // serve() moves t_ on by a period: after triggers at 1000 and 1100 with period 100, both
    // served, t_ is 1200 and the last trigger 1100.
    if (triggers != 0) {
        // Nothing looks at the timer or the trigger count until the steps are over.
        const Ticks last = serving_ ? t_ : t_ - period_;
        tim_.overflows_ahead(last, triggers, overflowed_);
        overflowed_ = true;
        dac_.triggers_ahead(last, triggers, period_);
    }
    set_due();
}

void DacStream::stop() {
    if (!ahead_) return;
    // The order passed decides which steps due at this very tick still run here.
    run(ctx_.clock.now(), ctx_.clock.firing());
    ahead_ = false;
    ctx_.clock.set_ahead_due(source_, never, 0);
    // The open service's overflow is already counted, so the timer resumes one period later.
    if (serving_) {
        tim_.resume_at(t_ + period_);
        dac_.hold_request();
        dma_.resume_request(ch_, t_ + latency_);
    } else {
        tim_.resume_at(t_);
    }
}

}  // namespace sim
