/*
 * Moves one item per request from memory to a peripheral register and keeps the channel registers,
 * flags and interrupt lines in step. A request or a rising EN goes through kick(), which schedules
 * serve(); that reads memory, writes the peripheral, advances the count and pointers, and then
 * acknowledges or schedules the next item. serve_ahead() does the same bookkeeping without events,
 * and relies on steady_stream() having accepted the channel and stored its view first. Each failed
 * transfer ends in fail(), which disables the channel.
 */
#include "sim/peripherals/dma.hpp"

#include <cstring>

#include "hal/regmap.hpp"
#include "sim/hex.hpp"

namespace sim {
namespace m = reg::dma;

// The service hook keeps a pointer to its channel, so a Channel must not move; Dma holds each one
// through a unique_ptr for its whole life.
struct Dma::Channel {
    Channel(Dma* dma, unsigned n)
        : owner(dma), number(n), service(Hook<void()>::to<[](Channel* c) { c->owner->serve(*c); }>(this)) {}
    Dma* owner;
    unsigned number;  // 1..7
    std::uint32_t ccr = 0, cndtr = 0, cpar = 0, cmar = 0;
    std::uint32_t programmed = 0;          // last CNDTR written
    std::uint32_t half_left = 0;           // CNDTR once half of them are done
    std::uint32_t cur_p = 0, cur_m = 0;    // internal address pointers
    // From CCR: the transfer sizes in bytes, and whether the direction is modelled.
    unsigned psize = 1, msize = 1;
    bool modelled = false;
    bool request = false;
    Hook<void()> ack;
    Event service;
    std::uint64_t transfers = 0;
    // The memory view of the last read, from the port with this serial (0: none).
    std::uint64_t view_serial = 0;
    MemoryView view;
};

namespace {
// A code other than SIZE_8 and SIZE_16 counts as four bytes.
constexpr unsigned size_bytes(std::uint32_t code) { return code == m::SIZE_8 ? 1 : code == m::SIZE_16 ? 2 : 4; }
// Host and chip are little-endian.
std::uint32_t load(const std::uint8_t* p, unsigned bytes) {
    // Wider loads go through memcpy because the host pointer need not be aligned for the type.
    if (bytes == 1) return *p;
    if (bytes == 2) {
        std::uint16_t h;
        std::memcpy(&h, p, 2);
        return h;
    }
    std::uint32_t w;
    std::memcpy(&w, p, 4);
    return w;
}
}  // namespace

Dma::Dma(Context& ctx, MemoryPort* const* memory, Hook<bool(std::uint32_t, std::uint32_t, unsigned)> periph_write,
         const std::uint32_t* gate_word, std::uint32_t gate_mask)
    : ctx_(ctx), memory_(memory), periph_write_(periph_write), gate_word_(gate_word), gate_mask_(gate_mask) {
    for (unsigned i = 0; i < channels; ++i) ch_[i] = std::make_unique<Channel>(this, i + 1);
}

Dma::~Dma() = default;

void Dma::set_ack(unsigned ch, Hook<void()> ack) { ch_[ch - 1]->ack = ack; }

// Has to follow each change of CCR, since serve() and serve_ahead() use these decoded fields and
// not the size bits.
void Dma::decode(Channel& c) {
    c.psize = size_bytes((c.ccr & m::CCR_PSIZE) >> m::CCR_PSIZE_pos);
    c.msize = size_bytes((c.ccr & m::CCR_MSIZE) >> m::CCR_MSIZE_pos);
    c.modelled = (c.ccr & m::CCR_DIR) && !(c.ccr & m::CCR_MEM2MEM);
}

void Dma::set_request(unsigned ch, bool level) {
    Channel& c = *ch_[ch - 1];
    c.request = level;
    // A request that drops before its service is due moves nothing, so the scheduled event goes
    // with it.
    if (level)
        kick(c);
    else
        ctx_.clock.cancel(c.service);
}

// Schedules the service of a pending request on an armed channel.
void Dma::kick(Channel& c) {
    // A service already pending keeps its due time; scheduling it again would push the transfer
    // back.
    if (!c.request || !(c.ccr & m::CCR_EN) || c.cndtr == 0 || c.service.pending()) return;
    ctx_.clock.schedule(c.service, ctx_.clock.now() + service_cycles * ctx_.ticks_per_hclk());
}

// A transfer error: counted, TEIF set, the channel disabled.
void Dma::fail(unsigned ch, const std::string& what) {
    // The request stays up and no acknowledge is given, so setting EN again in CCR schedules the
    // same request anew, from the start addresses.
    ctx_.report_misuse("DMA1 channel " + std::to_string(ch) + ": " + what);
    isr_ |= (m::ISR_TEIF(ch) | m::ISR_GIF(ch));
    ch_[ch - 1]->ccr &= ~m::CCR_EN;
    decode(*ch_[ch - 1]);
    update_irq();
}

void Dma::fail_text(unsigned ch, const char* what) { fail(ch, what); }

void Dma::fail_at(unsigned ch, const char* what, std::uint32_t addr) {
    fail(ch, std::string(what) + " at " + hex(addr, HexCase::upper) + " failed");
}

// Outside the view kept: the port's view of the address, kept, else its read().
bool Dma::read_new_view(Channel& c, MemoryPort& port, std::uint32_t& value) {
    const unsigned msize = c.msize;
    const MemoryView v = port.view(c.cur_m);
    // The subtraction is unsigned: an address just below the view, say 0x1FFFFFFE against
    // 0x20000000, gives 0xFFFFFFFE and fails the first test. That test also keeps v.bytes - off
    // from wrapping, and the second makes sure the whole item fits.
    const std::uint32_t off = c.cur_m - v.addr;
    if (off < v.bytes && v.bytes - off >= msize) {
        c.view_serial = port.serial();
        c.view = v;
        value = load(v.host + off, msize);
        return true;
    }
    return port.read(c.cur_m, msize, value);
}

void Dma::serve(Channel& c) {
    const unsigned ch = c.number;
    if (!c.request || !(c.ccr & m::CCR_EN) || c.cndtr == 0) return;
    if (gate_word_ != nullptr && !(*gate_word_ & gate_mask_)) return;  // DMA clock off: nothing moves
    if (!c.modelled) {
        fail_text(ch, "only memory-to-peripheral transfers are modelled");
        return;
    }
    const unsigned psize = c.psize, msize = c.msize;
    MemoryPort* port = memory_ != nullptr ? *memory_ : nullptr;
    std::uint32_t value = 0;
    bool read = false;
    if (port != nullptr) {
        const std::uint32_t off = c.cur_m - c.view.addr;
        // The serial ties the stored view to its port, so after a change of port the old host
        // pointer is not used.
        if (port->serial() == c.view_serial && off < c.view.bytes && c.view.bytes - off >= msize) {
            value = load(c.view.host + off, msize);
            read = true;
        } else {
            read = port->gives_views() ? read_new_view(c, *port, value) : port->read(c.cur_m, msize, value);
        }
    }
    if (!read) {
        fail_at(ch, "memory read", c.cur_m);
        return;
    }
    // A narrower source is zero-extended, a wider one truncated.
    if (psize < 4) value &= (1u << (8 * psize)) - 1u;
    // The count and pointers advance only after the write succeeds, so a failure leaves CNDTR
    // still including the item that failed.
    if (!periph_write_(c.cur_p, value, psize)) {
        fail_at(ch, "peripheral write", c.cur_p);
        return;
    }
    ++c.transfers;
    if (c.ccr & m::CCR_PINC) c.cur_p += psize;
    if (c.ccr & m::CCR_MINC) c.cur_m += msize;
    --c.cndtr;
    if (c.cndtr == c.half_left) isr_ |= m::ISR_HTIF(ch) | m::ISR_GIF(ch);
    if (c.cndtr == 0) {
        isr_ |= m::ISR_TCIF(ch) | m::ISR_GIF(ch);
        // Without circular mode the count stays 0 with EN still set, and kick() turns down further
        // requests until CNDTR is written again.
        if (c.ccr & m::CCR_CIRC) {
            c.cndtr = c.programmed;
            c.cur_p = c.cpar;
            c.cur_m = c.cmar;
        }
    }
    update_irq();
    // The request is cleared before the acknowledge, so one raised from inside ack() gets its own
    // service instead of being wiped here.
    if (c.ack) {
        // The peripheral drops its request when served.
        c.request = false;
        ctx_.clock.cancel(c.service);
        c.ack();
        return;
    }
    // Without an acknowledge the line is a level: while it stays up, the next item follows
    // service_cycles later.
    kick(c);
}

bool Dma::steady_stream(unsigned ch) {
    Channel& c = *ch_[ch - 1];
    constexpr std::uint32_t irqs = m::CCR_TCIE | m::CCR_HTIE | m::CCR_TEIE;
    // Each condition rules out something serve_ahead() leaves out: it does not advance the
    // peripheral pointer, update the interrupt lines or stop at the end of the buffer. A request
    // still open would be served twice.
    if (!(c.ccr & m::CCR_EN) || !(c.ccr & m::CCR_CIRC) || !c.modelled || (c.ccr & (m::CCR_PINC | irqs)) ||
        c.cndtr == 0 || c.programmed == 0 || !c.ack || c.request || c.service.pending() ||
        (gate_word_ != nullptr && !(*gate_word_ & gate_mask_)))
        return false;
    MemoryPort* port = memory_ != nullptr ? *memory_ : nullptr;
    if (port == nullptr || !port->gives_views()) return false;
    // The view must cover the whole buffer because serve_ahead() reads without a bounds check: 256
    // items of 2 bytes need 512 bytes from CMAR. Without MINC the same item is read each time, so
    // one item is enough.
    const std::uint32_t span = (c.ccr & m::CCR_MINC) ? c.programmed * c.msize : c.msize;
    const MemoryView v = port->view(c.cmar);
    const std::uint32_t off = c.cmar - v.addr;
    if (v.host == nullptr || off >= v.bytes || v.bytes - off < span) return false;
    // Stored even if the view is unchanged, as serve_ahead() reads through it without comparing
    // serials.
    c.view_serial = port->serial();
    c.view = v;
    return true;
}

Event& Dma::service_event(unsigned ch) { return ch_[ch - 1]->service; }

std::uint32_t Dma::serve_ahead(unsigned ch) {
    Channel& c = *ch_[ch - 1];
    std::uint32_t value = load(c.view.host + (c.cur_m - c.view.addr), c.msize);
    // For 2 bytes the mask is (1 << 16) - 1 = 0xFFFF. Four bytes are left out because a shift by
    // 32 is undefined for a 32-bit value.
    if (c.psize < 4) value &= (1u << (8 * c.psize)) - 1u;
    ++c.transfers;
    if (c.ccr & m::CCR_MINC) c.cur_m += c.msize;
    --c.cndtr;
    // The flags are set but the lines are not worked out again: the channel's interrupt enables
    // are all off, so its flags cannot raise one.
    if (c.cndtr == c.half_left) isr_ |= m::ISR_HTIF(ch) | m::ISR_GIF(ch);
    if (c.cndtr == 0) {
        isr_ |= m::ISR_TCIF(ch) | m::ISR_GIF(ch);
        c.cndtr = c.programmed;
        c.cur_p = c.cpar;
        c.cur_m = c.cmar;
    }
    return value;
}

// Schedules directly instead of through kick(), which would count the latency from now and not
// from the trigger that raised the request.
void Dma::resume_request(unsigned ch, Ticks t) {
    Channel& c = *ch_[ch - 1];
    c.request = true;
    ctx_.clock.schedule(c.service, t);
}

void Dma::update_lines() {
    // Remembers the ISR used here, so update_irq() can return early until a flag changes or CCR is
    // written.
    irq_known_ = true;
    irq_isr_ = isr_;
    // IRQ 9: channel 1; IRQ 10: channels 2-3; IRQ 11: channels 4-7.
    bool line[3] = {false, false, false};
    for (unsigned ch = 1; ch <= channels; ++ch) {
        const std::uint32_t ccr = ch_[ch - 1]->ccr;
        const bool on = ((isr_ & m::ISR_TCIF(ch)) && (ccr & m::CCR_TCIE)) ||
                        ((isr_ & m::ISR_HTIF(ch)) && (ccr & m::CCR_HTIE)) ||
                        ((isr_ & m::ISR_TEIF(ch)) && (ccr & m::CCR_TEIE));
        // Channels that share a line are ORed, so clearing one channel's flag leaves the line up
        // while another still holds it.
        line[ch == 1 ? 0 : ch <= 3 ? 1 : 2] |= on;
    }
    for (unsigned k = 0; k < 3; ++k) {
        // Only changes are passed on, so a line that stays up is not raised again for each
        // transfer.
        if (line[k] == irq_[k]) continue;
        irq_[k] = line[k];
        if (ctx_.set_irq_source) ctx_.set_irq_source(reg::irq::DMA1_CH1 + static_cast<int>(k), 1, line[k]);
    }
}

Dma::ChannelView Dma::channel(unsigned ch) const {
    const Channel& c = *ch_[ch - 1];
    return ChannelView{c.ccr, c.cndtr, c.cpar, c.cmar, c.programmed};
}

std::uint64_t Dma::transfers(unsigned ch) const { return ch_[ch - 1]->transfers; }

std::uint32_t Dma::peek(std::uint32_t offset) const {
    if (offset == m::ISR) return isr_;
    if (offset == m::IFCR) return 0;
    if (offset < m::channel_offset(1) || offset >= m::channel_offset(channels + 1)) return 0;
    // Channel blocks are 20 bytes apart: 48 bytes past the first block gives index 2, channel 3,
    // and register offset 8 within it.
    const unsigned idx = (offset - m::channel_offset(1)) / 20;
    const unsigned reg = (offset - m::channel_offset(1)) % 20;
    const Channel& c = *ch_[idx];
    switch (reg) {
        case m::CCR: return c.ccr;
        case m::CNDTR: return c.cndtr;
        case m::CPAR: return c.cpar;
        case m::CMAR: return c.cmar;
        default: return 0;
    }
}

std::uint32_t Dma::read(std::uint32_t offset, unsigned) {
    // The fifth word of each 20-byte block, at offset 16, holds no register, so it is reported
    // like an address past the last channel.
    if (offset >= m::channel_offset(channels + 1) || (offset % 4) != 0 ||
        (offset >= m::channel_offset(1) && (offset - m::channel_offset(1)) % 20 == 16)) {
        ctx_.report_misuse("DMA1: access to unknown register");
        return 0;
    }
    return peek(offset);
}

void Dma::write(std::uint32_t offset, std::uint32_t value, unsigned) {
    if (offset == m::ISR) return;  // read-only
    if (offset == m::IFCR) {
        // CGIFn clears all four flags of the channel.
        std::uint32_t clear = value;
        for (unsigned ch = 1; ch <= channels; ++ch)
            if (value & m::ISR_GIF(ch)) clear |= m::IFCR_all(ch);
        // Bits written as 0 leave their flags alone.
        isr_ &= ~clear;
        // GIF stays while any other flag of the channel stays.
        for (unsigned ch = 1; ch <= channels; ++ch)
            if (isr_ & (m::ISR_TCIF(ch) | m::ISR_HTIF(ch) | m::ISR_TEIF(ch))) isr_ |= m::ISR_GIF(ch);
        update_irq();
        return;
    }
    if (offset < m::channel_offset(1) || offset >= m::channel_offset(channels + 1) ||
        (offset - m::channel_offset(1)) % 20 == 16) {
        ctx_.report_misuse("DMA1: write to unknown register");
        return;
    }
    const unsigned ch = (offset - m::channel_offset(1)) / 20 + 1;
    const unsigned reg = (offset - m::channel_offset(1)) % 20;
    Channel& c = *ch_[ch - 1];
    // EN as it was before this write; it decides whether registers are locked and whether a CCR
    // write starts the channel.
    const bool en = c.ccr & m::CCR_EN;
    auto who = [ch] { return "DMA1 channel " + std::to_string(ch); };
    switch (reg) {
        case m::CCR: {
            const std::uint32_t v = value & 0x7FFFu;
            if (en && (v & m::CCR_EN)) {
                // Only EN and the interrupt enables may change while the channel runs
                // (a write that disables it may rewrite the rest).
                constexpr std::uint32_t live = m::CCR_EN | m::CCR_TCIE | m::CCR_HTIE | m::CCR_TEIE;
                if ((v ^ c.ccr) & ~live) ctx_.report_misuse(who() + ": CCR changed while EN = 1");
                // A change to a locked bit is reported and dropped, while the live bits of the
                // same write still take effect.
                c.ccr = (c.ccr & ~live) | (v & live);
            } else {
                c.ccr = v;
            }
            // Setting TCIE while TCIF is already up must raise the line although ISR has not
            // changed.
            irq_known_ = false;
            decode(c);
            // Only a rising EN reloads the pointers. CNDTR is not reloaded: a channel stopped with
            // 40 items left restarts at CMAR with 40 to go. The kick serves a request that rose
            // while the channel was off.
            if (!en && (c.ccr & m::CCR_EN)) {
                c.cur_p = c.cpar;
                c.cur_m = c.cmar;
                if ((c.ccr & m::CCR_CIRC) && (c.ccr & m::CCR_MEM2MEM))
                    ctx_.report_misuse(who() + ": circular mode with MEM2MEM");
                kick(c);
            }
            // The request itself is kept, so enabling the channel again can still serve it.
            if (!(c.ccr & m::CCR_EN)) ctx_.clock.cancel(c.service);
            update_irq();
            return;
        }
        case m::CNDTR:
            if (en) {
                ctx_.report_misuse(who() + ": CNDTR written while EN = 1");
                return;
            }
            // The counter has 16 bits, so 0x10002 is stored as 2.
            c.cndtr = value & 0xFFFFu;
            c.programmed = c.cndtr;
            // Rounds the remaining half up: for 5 items it is 5 - 2 = 3, so the half-transfer flag
            // comes after the second transfer.
            c.half_left = c.programmed - c.programmed / 2;
            return;
        case m::CPAR:
            if (en) {
                ctx_.report_misuse(who() + ": CPAR written while EN = 1");
                return;
            }
            // Reaches the working pointer cur_p when EN next rises.
            c.cpar = value;
            return;
        case m::CMAR:
            // The address is locked while the channel runs, which also keeps the buffer inside the
            // view that steady_stream() checked.
            if (en) {
                ctx_.report_misuse(who() + ": CMAR written while EN = 1");
                return;
            }
            c.cmar = value;
            return;
        default: return;
    }
}

}  // namespace sim
