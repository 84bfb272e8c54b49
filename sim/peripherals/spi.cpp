#include "sim/peripherals/spi.hpp"

#include <cstdio>

#include "hal/regmap.hpp"
#include "sim/wiretap.hpp"

namespace sim {

namespace r = reg::spi;

namespace {

std::uint16_t reverse_bits(std::uint16_t v, unsigned bits) {
    std::uint16_t out = 0;
    for (unsigned i = 0; i < bits; ++i)
        if (v & (1u << i)) out = std::uint16_t(out | (1u << (bits - 1 - i)));
    return out;
}

unsigned level_code(unsigned fill) { return fill >= 3 ? 3u : fill; }  // 00 empty .. 11 full

}  // namespace

inline void Spi::settle() {
    sr_ = sr_value();
    update_irq();
}

// A frame end is quiet when the link only transmits, on its one line (nothing
// comes in), with no interrupt or DMA request enabled: it changes SR alone,
// which peek_stable_ahead tells ahead. Kept on every change of CR1, CR2 and
// the interrupt line.
void Spi::update_quiet() {
    constexpr std::uint32_t requests = r::CR2_TXEIE | r::CR2_RXNEIE | r::CR2_ERRIE | r::CR2_TXDMAEN | r::CR2_RXDMAEN;
    event_.set_quiet((cr1_ & r::CR1_BIDIMODE) && !(cr2_ & requests) && !irq_level_);
}

Spi::Spi(Context& ctx)
    : ctx_(ctx), event_(Hook<void()>::to<[](Spi* s) { s->frame_done(); }>(this)), crcpr_(r::CRCPR_reset) {
    set_cr2(r::CR2_reset);
    sr_ = sr_value();
}

unsigned Spi::frame_bits() const { return frame_bits_; }

Ticks Spi::frame_ticks() const { return Ticks(frame_bits()) * bit_ticks(); }

Ticks Spi::bit_ticks() const {
    const unsigned br = (cr1_ & r::CR1_BR) >> r::CR1_BR_pos;
    return (Ticks{2} << br) * ctx_.ticks_per_pclk();
}

bool Spi::transmitting() const {
    // Master, enabled, and the data line driven: not receive-only in either form.
    const std::uint32_t c = cr1_;
    if (!(c & r::CR1_SPE) || !(c & r::CR1_MSTR)) return false;
    if (c & r::CR1_BIDIMODE) return c & r::CR1_BIDIOE;
    return !(c & r::CR1_RXONLY);
}

// A stalled frame never ends, so it never reaches the wire's listener.
Ticks Spi::wire_busy_since() const { return shifting_ && event_.pending() ? frame_start_ : never; }

bool Spi::busy() const { return (sr_value() & r::SR_BSY) != 0; }

void Spi::set_cr1(std::uint32_t v) {
    cr1_ = v;
    tx_on_ = transmitting();
    update_quiet();
}

void Spi::set_cr2(std::uint32_t v) {
    cr2_ = v;
    update_quiet();
    frame_bits_ = ((cr2_ & r::CR2_DS) >> r::CR2_DS_pos) + 1;
    frame_bytes_ = frame_bits_ > 8 ? 2u : 1u;
    const unsigned rx_threshold = (cr2_ & r::CR2_FRXTH) ? 1u : 2u;
    for (unsigned n = 0; n <= 4; ++n) {
        const unsigned fill = n * frame_bytes_;
        rx_bits_[n] = (fill >= rx_threshold ? r::SR_RXNE : 0u) | level_code(fill) << r::SR_FRLVL_pos;
        tx_bits_[n] = (fill <= fifo_bytes / 2 ? r::SR_TXE : 0u) | level_code(fill) << r::SR_FTLVL_pos;
    }
}


std::uint32_t Spi::peek(std::uint32_t offset) const {
    switch (offset) {
        case r::CR1: return cr1_;
        case r::CR2: return cr2_;
        case r::SR: return sr_;
        case r::DR: return rx_.empty() ? 0u : rx_.front();
        case r::CRCPR: return crcpr_;
        case 0x1C: return i2scfgr_;
        case 0x20: return i2spr_;
        default: return 0;
    }
}

// SR changes at frame ends and on writes; a read of it changes something only
// the first time after MODF, or after a DR read with OVR set.
bool Spi::stable(std::uint32_t offset) const {
    if (offset == r::SR) return sr_stable();
    return offset == r::CR1 || offset == r::CR2;
}

bool Spi::peek_stable(std::uint32_t offset, std::uint32_t& word) const {
    switch (offset) {
        case r::SR:
            if (!sr_stable()) return false;
            word = sr_;
            return true;
        case r::CR1: word = cr1_; return true;
        case r::CR2: word = cr2_; return true;
        default: return false;
    }
}

// The frames queued go out back to back: SR after each end, with the FIFO
// and BSY as frame_done and kick leave them.
unsigned Spi::peek_stable_ahead(std::uint32_t offset, Ticks at, StablePhase* out, unsigned n) const {
    if (offset != r::SR || !event_.pending() || !event_.quiet()) {
        if (!peek_stable(offset, out[0].word)) return 0;
        out[0].until = offset == r::SR && event_.pending() ? event_.due() : never;
        return 1;
    }
    if (!sr_stable()) return 0;
    std::uint32_t sr = sr_;
    Ticks end = event_.due();
    std::size_t queued = tx_.size();
    const Ticks frame = frame_length();
    unsigned given = 0;
    for (;;) {
        if (end > at) {
            out[given++] = {sr, end};
            if (given == n || end == never) return given;
        }
        // The frame ending at `end`, and the next one starting then (it is
        // sent, so BSY stays); a stalled one never ends.
        bool shifting = false;
        if (queued != 0 && tx_on_) {
            --queued;
            shifting = true;
            end = end + frame < stall_from ? end + frame : never;
        } else {
            end = never;
        }
        sr = sr_word(rx_.size(), queued, shifting);
    }
}

// write_dr, kick and the frame_done calls the frames would make, as long as
// no model but this one acts: nothing shifts in (one-line mode), no interrupt,
// request, wire listener, bit reversal, flag or stall to carry along.
bool Spi::plan_quiet_frames(unsigned bytes, QuietFrames& p) const {
    if (!event_.quiet() || event_.pending() || !event_.registered() || !tx_on_ || shifting_ || !tx_.empty() ||
        frame_bits_ != 8 || (cr1_ & r::CR1_LSBFIRST) || modf_ || ovr_ || stall_from != never || ctx_.wire_tap ||
        (bytes != 1 && bytes != 2))
        return false;
    const Ticks frame = frame_length();
    const std::size_t rx = rx_.size();
    p.n = bytes;
    p.start = ctx_.clock.now();
    p.end[0] = p.start + frame;
    p.end[1] = p.end[0] + frame;
    // The first frame shifts at once; the second waits in the FIFO until then.
    p.sr[0] = sr_word(rx, bytes - 1, true);
    p.sr[1] = sr_word(rx, 0, bytes == 2);
    p.sr[2] = sr_word(rx, 0, false);
    return true;
}

void Spi::quiet_frames_at(std::uint32_t value, const QuietFrames& p, unsigned ended) {
    const auto b0 = std::uint16_t(value & 0xFFu), b1 = std::uint16_t((value >> 8) & 0xFFu);
    if (frame_ticks_hz_ != ctx_.pclk_hz) {
        frame_ticks_ = frame_ticks();
        frame_ticks_hz_ = ctx_.pclk_hz;
    }
    if (ended == p.n) {
        // All over: the FIFO is left empty, as it was, and the last frame was the one shifted.
        shifting_ = false;
        shift_ = p.n == 2 ? b1 : b0;
        frame_start_ = p.n == 2 ? p.end[0] : p.start;
        sr_ = sr_value();
        return;
    }
    tx_.push_back(b0);
    if (p.n == 2) tx_.push_back(b1);
    tx_.pop_front();
    shift_ = b0;
    frame_start_ = p.start;
    shifting_ = true;
    if (ended != 0 && p.n == 2) {
        tx_.pop_front();
        shift_ = b1;
        frame_start_ = p.end[0];
    }
    sr_ = sr_value();
    ctx_.clock.schedule(event_, p.end[ended]);
}


// Every change of state settles SR and the IRQ line at once, so a read that
// changes nothing leaves both as they are.
std::uint32_t Spi::read(std::uint32_t offset, unsigned bytes) {
    if (offset == r::DR) {
        const std::uint32_t v = read_dr(bytes);
        settle();
        return v;
    }
    if (offset != r::SR) return peek(offset);
    const std::uint32_t v = sr_;
    if (modf_) modf_sr_read_ = true;
    if (ovr_ && ovr_dr_read_) {
        ovr_ = false, ovr_dr_read_ = false;
        settle();
    }
    return v;
}

void Spi::write(std::uint32_t offset, std::uint32_t value, unsigned bytes) {
    switch (offset) {
        case r::CR1: write_cr1(value & 0xFFFFu); break;
        case r::CR2: write_cr2(value & 0x7FFFu); break;
        case r::DR: write_dr(value, bytes); break;
        case r::CRCPR: crcpr_ = value & 0xFFFFu; break;
        case 0x1C: i2scfgr_ = value & 0x0FBFu; break;
        case 0x20: i2spr_ = value & 0x03FFu; break;
        default: break;
    }
    settle();
}

void Spi::write_cr1(std::uint32_t v) {
    if (modf_ && modf_sr_read_) modf_ = false, modf_sr_read_ = false;
    const std::uint32_t timing = r::CR1_BR | r::CR1_CPOL | r::CR1_CPHA | r::CR1_LSBFIRST;
    if (busy() && ((v ^ cr1_) & timing)) ctx_.report_misuse("SPI1 clock or bit order changed during a transfer");
    if (v & r::CR1_CRCEN) ctx_.report_misuse("SPI1 CRC is not modelled");
    const bool was_on = cr1_ & r::CR1_SPE;
    if (ctx_.wire_tap && ((v ^ cr1_) & r::CR1_CPOL)) ctx_.wire_tap->spi_idle(ctx_.clock.now(), v & r::CR1_CPOL);
    set_cr1(v);
    frame_ticks_hz_ = 0;
    // Internal NSS low while master (SSM = 1, SSI = 0): mode fault.
    if ((v & r::CR1_SPE) && (v & r::CR1_MSTR) && (v & r::CR1_SSM) && !(v & r::CR1_SSI)) {
        modf_ = true;
        modf_sr_read_ = false;
        set_cr1(cr1_ & ~(r::CR1_SPE | r::CR1_MSTR));
        if (shifting_) abort_frame("SPI1 mode fault during a frame (frame cut short)");
        return;
    }
    if (was_on && !(cr1_ & r::CR1_SPE) && shifting_) abort_frame("SPI1 disabled during a frame (frame cut short)");
    kick();
}

void Spi::write_cr2(std::uint32_t v) {
    const std::uint32_t ds = (v & r::CR2_DS) >> r::CR2_DS_pos;
    if (ds < 3) {
        // Unused data sizes read back as 8 bits.
        ctx_.report_misuse("SPI1 CR2.DS set to a reserved size (forced to 8 bits)");
        v = (v & ~r::CR2_DS) | (r::DS_8BIT << r::CR2_DS_pos);
    }
    if ((v & r::CR2_DS) != (cr2_ & r::CR2_DS) && (busy() || !tx_.empty()))
        ctx_.report_misuse("SPI1 frame size changed with frames queued");
    if ((v & (r::CR2_TXDMAEN | r::CR2_RXDMAEN)) && !(cr2_ & (r::CR2_TXDMAEN | r::CR2_RXDMAEN)))
        ctx_.report_misuse("SPI1 DMA requests are not modelled");
    set_cr2(v);
    frame_ticks_hz_ = 0;
}

void Spi::tx_full(std::uint16_t frame) {
    char msg[80];
    std::snprintf(msg, sizeof msg, "SPI1 DR written with the TX FIFO full (frame 0x%02X lost)", unsigned(frame));
    ctx_.report_misuse(msg);
}

void Spi::write_dr(std::uint32_t v, unsigned bytes) {
    const unsigned bits = frame_bits();
    const std::uint16_t mask = std::uint16_t((1u << bits) - 1u);
    if (bits <= 8 && bytes >= 2) {
        // Data packing: a 16-bit access carries two frames, low byte first.
        push_tx(std::uint16_t(v & 0xFFu & mask));
        push_tx(std::uint16_t((v >> 8) & 0xFFu & mask));
    } else {
        push_tx(std::uint16_t(v & mask));
    }
    kick();
}

std::uint32_t Spi::read_dr(unsigned bytes) {
    std::uint32_t v = 0;
    const unsigned frames = (frame_bits() <= 8 && bytes >= 2) ? 2 : 1;
    for (unsigned i = 0; i < frames && !rx_.empty(); ++i) {
        v |= std::uint32_t(rx_.front()) << (8 * i);
        rx_.pop_front();
    }
    if (ovr_) ovr_dr_read_ = true;
    return v;
}

void Spi::kick() {
    if (shifting_ || tx_.empty() || !tx_on_) return;
    shift_ = tx_.front();
    tx_.pop_front();
    shifting_ = true;
    frame_start_ = ctx_.clock.now();
    if (frame_ticks_hz_ != ctx_.pclk_hz) {
        frame_ticks_ = frame_ticks();
        frame_ticks_hz_ = ctx_.pclk_hz;
    }
    const Ticks end = frame_start_ + frame_ticks_;
    if (end < stall_from) ctx_.clock.schedule(event_, end);
}

// The frame's first `out` bits as they went out, for a waveform dump.
void Spi::report_frame(unsigned out) const {
    const unsigned bits = frame_bits();
    if (out == 0 || out > bits) return;
    const std::uint16_t wire = (cr1_ & r::CR1_LSBFIRST) ? reverse_bits(shift_, bits) : shift_;
    const Ticks bit = frame_ticks() / bits;
    ctx_.wire_tap->spi_frame(frame_start_, frame_start_ + out * bit, out, std::uint16_t(wire >> (bits - out)),
                             cr1_ & r::CR1_CPOL, cr1_ & r::CR1_CPHA);
}

void Spi::abort_frame(const char* why) {
    if (ctx_.wire_tap) {
        const Ticks bit = frame_ticks() / frame_bits();
        report_frame(unsigned((ctx_.clock.now() - frame_start_) / (bit ? bit : 1)));
    }
    ctx_.clock.cancel(event_);
    shifting_ = false;
    ctx_.report_misuse(why);
}

void Spi::frame_done() {
    shifting_ = false;
    const unsigned bits = frame_bits();
    std::uint16_t wire = shift_;
    if (cr1_ & r::CR1_LSBFIRST) wire = reverse_bits(wire, bits);
    // Two-line mode also shifts a frame in; MISO is not connected and reads 0.
    if (!(cr1_ & r::CR1_BIDIMODE)) {
        if (rx_fill() + frame_bytes() > fifo_bytes)
            ovr_ = true;
        else
            rx_.push_back(0);
    }
    if (ctx_.wire_tap) report_frame(bits);
    kick();  // the next frame follows back to back
    settle();
    if (on_byte) {
        if (bits > 8) on_byte(std::uint8_t(wire >> 8));
        on_byte(std::uint8_t(wire));
    }
}

void Spi::update_irq() {
    if (!irq_level_ && !(cr2_ & (r::CR2_TXEIE | r::CR2_RXNEIE | r::CR2_ERRIE))) return;  // nothing enabled, line low
    const std::uint32_t sr = sr_;
    const bool level = ((cr2_ & r::CR2_TXEIE) && (sr & r::SR_TXE)) || ((cr2_ & r::CR2_RXNEIE) && (sr & r::SR_RXNE)) ||
                       ((cr2_ & r::CR2_ERRIE) && (sr & (r::SR_MODF | r::SR_OVR)));
    if (level != irq_level_) {
        irq_level_ = level;
        update_quiet();
        if (ctx_.set_irq) ctx_.set_irq(irq_line, level);
    }
}

}  // namespace sim
