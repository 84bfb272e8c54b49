// The transfer step worked out whole, and a pixel's step repeated.
#include "sim/transfer_step.hpp"

#include "hal/regmap.hpp"
#include "sim/board_impl.hpp"

namespace sim {

using board_parts::apb_base;

// The turns of poll_clear's loop from a read's value on (its cost not yet
// charged), as poll_clear runs them.
bool Board::Impl::poll_from(std::uint32_t v, std::uint32_t bits, std::uint32_t turns, Block* b, std::uint32_t addr) {
    for (;;) {
        ctx.clock.advance_to(ctx.clock.now() + access_cost);
        after();
        if (!(v & bits)) return true;
        relax_step();
        if (--turns == 0) return false;
        v = check(b, addr, 4, false) ? b->p->read(addr - b->base, 4) : 0;
    }
}

// poll_clear's turns after the write of frames p, worked out while nothing
// but their frame ends and the sources' steps comes before limit. The relaxes
// pass the sources' steps as relax_step does. Nothing changes.
Board::Impl::Turns Board::Impl::poll_turns(const Spi::QuietFrames& p, Ticks limit, std::uint32_t bits,
                                           std::uint32_t turns) const {
    Turns r;
    Ticks frame_end = p.end[0];  // the next one, never once all are over
    const auto pass = [&](Ticks t) {
        while (frame_end <= t) frame_end = ++r.ended < p.n ? p.end[r.ended] : never;
        r.now = t;
    };
    pass(p.start + access_cost);  // the write's
    const Ticks step = opt.relax_jump_ticks;
    for (r.turns = turns * 2; r.turns != 0; --r.turns) {
        r.sr = p.sr[r.ended];
        if (r.now + access_cost >= limit) {
            r.stop = Turns::at_cost;
            return r;
        }
        pass(r.now + access_cost);
        if (!(r.sr & bits)) {
            r.stop = Turns::cleared;
            return r;
        }
        // relax_step: at least its cost, on to the next frame end within the
        // jump (an earlier event stops the loop here: it is at or past `limit`;
        // the sources' steps do not stop it).
        const Ticks reach = frame_end < r.now + step ? frame_end : r.now + step;
        const Ticks t = reach > r.now + relax_cost ? reach : r.now + relax_cost;
        if (t >= limit) {
            r.stop = Turns::at_relax;
            return r;
        }
        pass(t);
    }
    r.stop = Turns::gave_up;
    return r;
}

Board::Impl::Step Board::Impl::transfer_step(std::uint32_t value, std::uint32_t bits, std::uint32_t turns,
                                           const Spi::QuietFrames& p) {
    namespace rs = reg::spi;
    const std::uint32_t asked_turns = turns;
    // The first thing that would act: another model's event, or the hook's deadline.
    const Ticks other = ctx.clock.next_event_due();  // the SPI has none pending
    const Ticks limit = after_access && after_until < other ? after_until : other;
    Ticks now = ctx.clock.now();
    if (now + access_cost >= limit) {
        repeat.valid = false;
        return Step::not_taken;
    }
    const Turns r = poll_turns(p, limit, bits, turns);
    now = r.now;
    const unsigned ended = r.ended;
    turns = r.turns;
    std::uint32_t sr = r.sr;
    const Turns::Stop stop = r.stop;
    using enum Turns::Stop;
    // Up to `now` only the frame ends came: they end at their times, the bytes
    // go out as frame_done sends them, and the clock moves on.
    accessed_since_relax = true;
    bool pixel = false;
    if (repeat.valid && ended == 2) {
        // A repeated pixel's frames, both over: the panel takes them as it took the last.
        spi.quiet_frames_over(value, 2, p.end[0]);
        panel->memory_bytes(std::uint8_t(value), std::uint8_t(value >> 8));
        pixel = true;
    } else if (spi.quiet_frames_at(value, p, ended); ended != 0) {
        const auto b0 = std::uint8_t(value), b1 = std::uint8_t(value >> 8);
        link();  // as the byte hook finds it
        pixel = ended == 2 && panel->on_memory_bytes(b0, b1, link_serial, gpio_a.level(Panel::dc_pin.pin),
                                                     !gpio_b.level(Panel::reset_pin.pin));
        if (!pixel) {
            ctx.clock.advance_to(p.end[0]);
            spi.on_byte(b0);
            if (ended == 2) {
                ctx.clock.advance_to(p.end[1]);
                spi.on_byte(b1);
            }
        }
    }
    ctx.clock.advance_to(now);
    if (stop == cleared || stop == gave_up) {
        ++steps.whole;
        // Nothing but the frame ends came, and nothing else shaped the turns:
        // from any other time the same call takes the same ones.
        if (pixel && repeat_allowed) {
            RepeatedStep& k = repeat;
            if (!k.valid) {
                k.valid = true;
                k.bits = bits;
                k.turns = asked_turns;
                k.until = after_access ? after_until : never;
                k.frames = p;
                k.frames.start = 0, k.frames.end[0] -= p.start, k.frames.end[1] -= p.start;
            }
            k.timed = now < limit;
            k.length = now - p.start;
            k.cleared = stop == cleared;
        } else {
            repeat.valid = false;
        }
        return stop == cleared ? Step::cleared : Step::gave_up;
    }
    ++steps.handed_over;
    repeat.valid = false;  // events came
    Block* b = &apb[(rs::spi1_base - apb_base) >> 10];
    constexpr std::uint32_t sr_addr = rs::spi1_base + rs::SR;
    if (stop == at_relax) {
        relax_step();
        if (--turns == 0) return Step::gave_up;
        sr = check(b, sr_addr, 4, false) ? b->p->read(rs::SR, 4) : 0;
    }
    return poll_from(sr, bits, turns, b, sr_addr) ? Step::cleared : Step::gave_up;
}

// The repeated pixel's frames from start, the turns over at end: the write, the
// frame ends and the reads, the bytes to the panel's memory. Nothing is due
// before end.
void Board::Impl::repeat_step(std::uint32_t value, Ticks start, Ticks end) {
    accessed_since_relax = true;
    const Spi::QuietFrames& f = repeat.frames;
    spi.quiet_frames_over(value, f.n, f.n == 2 ? start + f.end[0] : start);
    panel->memory_bytes(std::uint8_t(value), std::uint8_t(value >> 8));
    ctx.clock.advance_to(end);
    ++steps.whole;
    ++steps.repeated;
}

bool Board::write_poll_clear(std::uint32_t addr, std::uint32_t value, unsigned bytes, std::uint32_t poll_addr,
                             std::uint32_t bits, std::uint32_t turns) {
    namespace rs = reg::spi;
    Impl& m = impl_.change();
    // However this call ends, a step it keeps holds from here to the next call.
    struct Seal {
        Impl& m;
        ~Seal() { m.repeat.generation = m.generation; }
    } seal{m};
    // Another call came since the step was kept: it may have changed anything.
    if (!m.repeat.holds(m.generation)) m.repeat.valid = false;
    Spi::QuietFrames p;
    if (m.repeat.valid) {
        const RepeatedStep& k = m.repeat;
        if (addr == rs::spi1_base + rs::DR && poll_addr == rs::spi1_base + rs::SR && bytes == k.frames.n &&
            bits == k.bits && turns == k.turns) {
            const Ticks start = m.ctx.clock.now(), end = start + k.length;
            const Ticks other = m.ctx.clock.next_event_due();
            const Ticks limit = k.until < other ? k.until : other;
            if (k.timed && end < limit) {
                m.repeat_step(value, start, end);
                m.ctx.clock.run_ahead();
                return k.cleared;
            }
            // The same frames from now, the turns worked out again among the sources' steps.
            p = k.frames;
            p.start = start, p.end[0] += start, p.end[1] += start;
            if (start + m.access_cost < limit) {
                const Impl::Turns t = m.poll_turns(p, limit, bits, turns);
                if (t.stop == Impl::Turns::cleared || t.stop == Impl::Turns::gave_up) {
                    m.repeat_step(value, start, t.now);
                    m.ctx.clock.run_ahead();
                    return t.stop == Impl::Turns::cleared;
                }
            }
            // Something else acts before the end: the whole step, handing over.
            const Impl::Step r = m.transfer_step(value, bits, turns, p);
            if (r != Impl::Step::not_taken) {
                m.ctx.clock.run_ahead();
                return r == Impl::Step::cleared;
            }
            return hal::Bus::write_poll_clear(addr, value, bytes, poll_addr, bits, turns);
        }
        m.repeat.valid = false;  // another transfer
    }
    if (addr == rs::spi1_base + rs::DR && poll_addr == rs::spi1_base + rs::SR &&
        Impl::clocked(m.apb[(rs::spi1_base - apb_base) >> 10]) && m.after_quiet() && m.spi.plan_quiet_frames(bytes, p)) {
        // The hook, quiet now, stays so until its deadline: only an event
        // could pend an exception or cut the power.
        const Impl::Step r = m.transfer_step(value, bits, turns, p);
        if (r != Impl::Step::not_taken) {
            m.ctx.clock.run_ahead();
            return r == Impl::Step::cleared;
        }
    }
    return hal::Bus::write_poll_clear(addr, value, bytes, poll_addr, bits, turns);
}

Board::TransferSteps Board::transfer_steps() const { return impl_.look().steps; }

}  // namespace sim
