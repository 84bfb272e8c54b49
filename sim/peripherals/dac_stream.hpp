// The DAC stream run ahead of the clock: while TIM3's update TRGO triggers
// the DAC and DMA1 channel 3 feeds it from a circular table, with nothing
// else looking (no interrupt, no listener but the probes, no fault), each
// sample is two steps worked out in a loop instead of two events: the
// overflow with its trigger, and the DMA service two HCLK cycles later.
//
// Exact only where the table can change only between the board's calls
// (the host run): the steps then read it as the events would have. The
// clock runs the steps due before each event it fires, and the board runs
// them before the core sees anything. A write to a register of the stream's
// models, a clock change or a new memory port goes back to events first.
#pragma once
#include <cstdint>

#include "sim/core.hpp"
#include "sim/peripherals/dac.hpp"
#include "sim/peripherals/dma.hpp"
#include "sim/peripherals/tim.hpp"

namespace sim {

class DacStream {
public:
    // target_ok: the channel's peripheral address takes the DMA's writes as
    // the DAC's data path (a channel 1 data register of the clocked DAC, in
    // half-words or words).
    DacStream(Context& ctx, Tim& tim, unsigned tsel, Dac& dac, Dma& dma, unsigned channel, Hook<bool()> target_ok);

    // After a served request: takes over from the events when all is steady.
    void try_start();
    // Back to events, with every step up to now run.
    void stop();
    std::uint64_t starts() const { return starts_; }  // times it took over

private:
    void run(Ticks until, std::uint32_t order);
    // The DMA's transfer for the trigger at t_, and on to the next.
    void serve() {
        dac_.data_write(data_offset_, dma_.serve_ahead(ch_), data_bytes_);
        t_ += period_;
        serving_ = false;
    }
    void set_due();

    unsigned source_ = 0;  // its slot among the clock's sources
    Context& ctx_;
    Tim& tim_;
    unsigned tsel_;
    Dac& dac_;
    Dma& dma_;
    unsigned ch_;
    Hook<bool()> target_ok_;
    bool ahead_ = false;
    // The next step: the overflow at t_ (serving_ false), or its DMA service at t_ + latency_.
    bool serving_ = false;
    bool overflowed_ = false;  // the timer has had an overflow worked out since the start
    Ticks t_ = 0, period_ = 0, latency_ = 0;
    std::uint32_t overflow_order_ = 0, service_order_ = 0;
    std::uint32_t data_offset_ = 0;  // the DAC register the channel writes, and its width
    unsigned data_bytes_ = 2;
    std::uint64_t starts_ = 0;
};

}  // namespace sim
