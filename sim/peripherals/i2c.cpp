/*
 * Models an I2C master as a chain of bus phases, each ended by the single event_. A START in CR2
 * sends the address, then bytes move one at a time to or from target_ until the count runs out,
 * and the bus is then held for software or closed with a STOP. fire() picks the handler from
 * phase_, and each handler sets flags and schedules the next phase. A stretched clock is simply a
 * phase with no event pending, which a later register access resumes. Flags gather in isr_, and
 * read(), write() and fire() finish with update_irq().
 */
#include "sim/peripherals/i2c.hpp"

#include <algorithm>
#include <cmath>

#include "hal/regmap.hpp"
#include "sim/wiretap.hpp"

namespace sim {

namespace r = reg::i2c;

namespace {

// Merge a narrow write into the 32-bit register it lands in.
std::uint32_t merge(std::uint32_t old, std::uint32_t offset, std::uint32_t value, unsigned bytes) {
    // A byte write of 0xAB at offset 1 gives shift 8 and mask 0xFF00, so only bits 8 to 15 of old
    // change.
    if (bytes >= 4) return value;
    const unsigned shift = (offset & 3u) * 8u;
    const std::uint32_t mask = ((bytes == 2 ? 0xFFFFu : 0xFFu) << shift);
    return (old & ~mask) | ((value << shift) & mask);
}

// Flags cleared through ICR sit at the same positions in ISR.
constexpr std::uint32_t icr_clearable = r::ICR_ADDRCF | r::ICR_NACKCF | r::ICR_STOPCF | r::ICR_BERRCF |
                                        r::ICR_ARLOCF | r::ICR_OVRCF | reg::bit(11) | reg::bit(12) | reg::bit(13);

// Bus phases in SCL periods: START or STOP condition, and a byte with its ACK bit.
constexpr unsigned start_bits = 1, stop_bits = 1, byte_bits = 9;

}  // namespace

I2c::I2c(Context& ctx) : ctx_(ctx), event_(Hook<void()>::to<[](I2c* i) { i->fire(); }>(this)), isr_(r::ISR_reset) {}

// The pointer may be null: addresses are then not acknowledged. It is checked again for each byte,
// so detaching in mid-transfer refuses the next written byte and makes reads return 0xFF.
void I2c::attach(I2cTarget* target) { target_ = target; }

// Length of one SCL period in clock ticks, at least 1. The timing fields hold their value minus
// one, and the synchroniser delay counts twice, once per edge. With an 8 MHz kernel clock, PRESC
// 1, SCLL 19, SCLH 15, no digital filter and the analog filter on, this is 36 * 2 * 125 ns + 2 *
// 300 ns = 9.6 us.
Ticks I2c::bit_ticks() const {
    const double kernel = ctx_.i2c1_kernel_hz ? double(ctx_.i2c1_kernel_hz) : 8e6;
    const double t_clk = 1.0 / kernel;
    const double presc = double(((timingr_ & r::TIMINGR_PRESC) >> r::TIMINGR_PRESC_pos) + 1);
    const double scll = double(((timingr_ & r::TIMINGR_SCLL) >> r::TIMINGR_SCLL_pos) + 1);
    const double sclh = double(((timingr_ & r::TIMINGR_SCLH) >> r::TIMINGR_SCLH_pos) + 1);
    const double dnf = double((cr1_ & r::CR1_DNF) >> r::CR1_DNF_pos);
    // Each SCL edge is delayed by the synchroniser: 2 kernel clocks, the digital
    // filter, and about 50 ns of analog filter when it is on.
    const double sync = 2 * t_clk + dnf * t_clk + ((cr1_ & r::CR1_ANFOFF) ? 0.0 : 50e-9);
    const double period = (scll + sclh) * presc * t_clk + 2 * sync;
    const double ticks = std::round(period * double(ticks_per_second));
    return ticks < 1 ? 1 : Ticks(ticks);
}

// Splits the same period for the wire tap. With the settings of the example in bit_ticks() and
// SDADEL 2, SCL is low for 20 * 2 * 125 ns + 300 ns = 5.3 us and data moves 625 ns after the
// falling edge.
WireTap::I2cBit I2c::wire_bit() const {
    const double kernel = ctx_.i2c1_kernel_hz ? double(ctx_.i2c1_kernel_hz) : 8e6;
    const double t_clk = 1.0 / kernel;
    const double presc = double(((timingr_ & r::TIMINGR_PRESC) >> r::TIMINGR_PRESC_pos) + 1);
    const double scll = double(((timingr_ & r::TIMINGR_SCLL) >> r::TIMINGR_SCLL_pos) + 1);
    const double sdadel = double((timingr_ & r::TIMINGR_SDADEL) >> r::TIMINGR_SDADEL_pos);
    const double dnf = double((cr1_ & r::CR1_DNF) >> r::CR1_DNF_pos);
    const double sync = 2 * t_clk + dnf * t_clk + ((cr1_ & r::CR1_ANFOFF) ? 0.0 : 50e-9);
    const Ticks period = bit_ticks();
    auto ticks = [](double s) { return Ticks(std::round(s * double(ticks_per_second))); };
    // SCL low for SCLL plus the synchroniser; data moves SDADEL after SCL fell
    // (at least one kernel clock, and within the low half).
    Ticks low = std::clamp<Ticks>(ticks(scll * presc * t_clk + sync), 1, period > 1 ? period - 1 : 1);
    // Both upper bounds fall back to 1 for very short periods, since std::clamp needs its upper
    // limit to be no less than its lower one.
    Ticks delay = std::clamp<Ticks>(ticks(sdadel * presc * t_clk + t_clk), 1, low / 2 ? low / 2 : 1);
    return WireTap::I2cBit{period, low, delay};
}

// Starts a phase now and books its end. If that end falls at or after stuck_from, phase_ stays as
// it is with nothing pending, and clearing PE is what brings it back to idle.
void I2c::schedule_bits(unsigned bits) {
    wire_from_ = ctx_.clock.now();
    const Ticks at = wire_from_ + bits * bit_ticks();
    if (at >= stuck_from) return;  // a stuck bus finishes nothing
    ctx_.clock.schedule(event_, at);
}

// Gives the start of the phase now on the wire. A held, stretched or stuck bus has no pending
// event and so yields never, even while busy_ is true.
Ticks I2c::wire_busy_since() const { return event_.pending() ? wire_from_ : never; }

std::uint8_t I2c::address7() const { return std::uint8_t((cr2_ >> 1) & 0x7Fu); }

std::uint32_t I2c::peek(std::uint32_t offset) const {
    switch (offset & ~3u) {
        case r::CR1: return cr1_;
        case r::CR2: return cr2_;
        case r::OAR1: return oar1_;
        case r::OAR2: return oar2_;
        case r::TIMINGR: return timingr_;
        case r::TIMEOUTR: return timeoutr_;
        // BUSY is worked out here and not kept in isr_, because a stuck bus must show it without
        // any event having run.
        case r::ISR: return isr_ | (busy_ || ctx_.clock.now() >= stuck_from ? r::ISR_BUSY : 0u);
        case r::RXDR: return rxdr_;
        case r::TXDR: return txdr_;
        default: return 0;
    }
}

// Everything but RXDR: flags move on bus events and writes only; but a bus that
// gets stuck later sets BUSY at that time, with no event.
bool I2c::stable(std::uint32_t offset) const {
    if (offset == r::ISR && stuck_from != never && ctx_.clock.now() < stuck_from) return false;
    return offset != r::RXDR && offset <= r::TXDR;
}

std::uint32_t I2c::read(std::uint32_t offset, unsigned bytes) {
    std::uint32_t v;
    // Any access within the RXDR word consumes the byte, whatever its width; peek() has no such
    // effect.
    if ((offset & ~3u) == r::RXDR)
        v = read_rxdr();
    else
        v = peek(offset);
    update_irq();
    if (bytes < 4) v = (v >> ((offset & 3u) * 8u)) & (bytes == 2 ? 0xFFFFu : 0xFFu);
    return v;
}

void I2c::write(std::uint32_t offset, std::uint32_t value, unsigned bytes) {
    const std::uint32_t reg_off = offset & ~3u;
    // ICR peeks as 0, so a narrow write there clears only flags within its own lane.
    const std::uint32_t v = merge(peek(reg_off), offset, value, bytes);
    switch (reg_off) {
        case r::CR1: write_cr1(v); break;
        case r::CR2: write_cr2(v); break;
        case r::OAR1: oar1_ = v & 0x87FFu; break;
        case r::OAR2: oar2_ = v & 0x87FEu; break;
        case r::TIMINGR:
            if (cr1_ & r::CR1_PE)
                ctx_.report_misuse("I2C1 TIMINGR written while PE = 1 (ignored)");
            else
                timingr_ = v & 0xF0FF'FFFFu;
            break;
        case r::TIMEOUTR: timeoutr_ = v; break;
        case r::ISR:
            if (v & r::ISR_TXE) isr_ |= r::ISR_TXE;  // flush TXDR
            break;
        case r::ICR: isr_ &= ~(v & icr_clearable); break;
        case r::TXDR: write_txdr(std::uint8_t(v)); break;
        default: break;
    }
    update_irq();
}

void I2c::write_cr1(std::uint32_t v) {
    const bool was_on = cr1_ & r::CR1_PE;
    const std::uint32_t filters = r::CR1_ANFOFF | r::CR1_DNF;
    // The filters may still change in the very write that sets or clears PE. When they are
    // refused, the other bits of the write take effect.
    if (was_on && (v & r::CR1_PE) && ((v ^ cr1_) & filters)) {
        ctx_.report_misuse("I2C1 noise filters changed while PE = 1 (ignored)");
        v = (v & ~filters) | (cr1_ & filters);
    }
    cr1_ = v & 0x00FF'FFFFu;
    if (was_on && !(v & r::CR1_PE)) reset_logic();
}

void I2c::write_cr2(std::uint32_t v) {
    const bool start = v & r::CR2_START;
    const bool stop = v & r::CR2_STOP;
    // Software cannot withdraw a START or STOP by writing 0: the bits stay until the bus logic
    // clears them. The other fields are stored even during a transfer, and count_done() reads
    // RELOAD and AUTOEND only when the count ends.
    const std::uint32_t keep = cr2_ & (r::CR2_START | r::CR2_STOP);
    cr2_ = (v & 0x07FF'FFFFu & ~(r::CR2_START | r::CR2_STOP)) | keep;

    if (!(cr1_ & r::CR1_PE)) {
        if (start || stop) ctx_.report_misuse("I2C1 START/STOP requested while PE = 0 (ignored)");
        cr2_ &= ~(r::CR2_START | r::CR2_STOP);
        return;
    }
    // This check comes before the START test because any CR2 write counts as the reload while TCR
    // is up. A 300-byte transfer can thus run as 255 bytes with RELOAD, then 45 with AUTOEND.
    if (phase_ == Phase::held && (isr_ & r::ISR_TCR)) {
        // Reload: the new NBYTES continues the transfer in the same direction.
        if (start) ctx_.report_misuse("I2C1 START while TCR is set (ignored)");
        isr_ &= ~r::ISR_TCR;
        remaining_ = (cr2_ & r::CR2_NBYTES) >> r::CR2_NBYTES_pos;
        resume_count();
        return;
    }
    if (start) {
        // From held this is a repeated START: busy_ stays true and no STOP is sent in between.
        if (phase_ == Phase::idle || phase_ == Phase::held) {
            cr2_ |= r::CR2_START;
            start_transfer();
        } else {
            ctx_.report_misuse("I2C1 START while a transfer is running (ignored)");
        }
        return;
    }
    // A held bus stops at once. During a running phase the request is only noted, and the handler
    // that ends the address or byte acts on it, so no byte is cut short.
    if (stop) {
        if (phase_ == Phase::held) {
            cr2_ |= r::CR2_STOP;
            begin_stop();
        } else if (phase_ == Phase::address || phase_ == Phase::write || phase_ == Phase::read) {
            cr2_ |= r::CR2_STOP;
            stop_requested_ = true;
        }
    }
}

void I2c::write_txdr(std::uint8_t v) {
    if (!(isr_ & r::ISR_TXE)) {
        ctx_.report_misuse("I2C1 TXDR written while not empty (byte lost)");
        return;
    }
    txdr_ = v;
    isr_ &= ~(r::ISR_TXE | r::ISR_TXIS);
    // In the write phase a byte that finds the wire free ends the clock stretch and goes straight
    // out. Outside it, the byte waits in TXDR until resume_count() picks it up.
    if (phase_ == Phase::write) {
        if (to_load_ > 0) --to_load_;
        if (!byte_on_wire_ && remaining_ > 0) load_shifter();
    }
}

std::uint8_t I2c::read_rxdr() {
    // The value is taken first because deliver() puts the stalled byte into rxdr_ and raises RXNE
    // again. Reading while RXNE is clear returns the old byte and changes nothing.
    const std::uint8_t v = rxdr_;
    if (isr_ & r::ISR_RXNE) {
        isr_ &= ~r::ISR_RXNE;
        if (rx_stalled_) {
            rx_stalled_ = false;
            deliver(stalled_byte_);
        }
    }
    return v;
}

void I2c::start_transfer() {
    if (cr2_ & r::CR2_ADD10) ctx_.report_misuse("I2C1 10-bit addressing is not modelled (sent as 7-bit)");
    isr_ &= ~(r::ISR_TC | r::ISR_TCR);
    busy_ = true;
    // Direction, count and address are copied here, so later CR2 writes do not redirect the
    // running transfer.
    reading_ = cr2_ & r::CR2_RD_WRN;
    remaining_ = (cr2_ & r::CR2_NBYTES) >> r::CR2_NBYTES_pos;
    addr7_ = address7();
    ++transfers_;
    byte_index_ = 0;
    phase_ = Phase::address;
    byte_on_wire_ = false;
    rx_stalled_ = false;
    // The bus handlers write to log_.back(), so the entry must exist before the first event. At
    // log_limit the oldest one makes room.
    if (log_.size() == log_limit) log_.pop_front();
    log_.push_back(Board::I2cTransfer{addr7_, reading_, false, {}, ctx_.clock.now()});
    schedule_bits(start_bits + byte_bits);
}

void I2c::address_done() {
    cr2_ &= ~r::CR2_START;
    // Index 0 stands for the address and data bytes count from 1. A refused address never reaches
    // the target's start().
    const bool acked = !refused(0) && target_ != nullptr && target_->start(addr7_, reading_);
    log_.back().acked = acked;
    if (ctx_.wire_tap) {
        const WireTap::I2cBit bit = wire_bit();
        ctx_.wire_tap->i2c_start(wire_from_, bit);
        // The address byte begins one period after the START. Address 0x50 for a read goes out as
        // 0xA1.
        ctx_.wire_tap->i2c_byte(wire_from_ + bit.period, bit, std::uint8_t(addr7_ << 1 | (reading_ ? 1 : 0)), acked);
    }
    if (!acked) {
        // A NACK ends the transfer with a STOP, whatever AUTOEND says.
        isr_ |= r::ISR_NACKF;
        begin_stop();
        return;
    }
    if (stop_requested_) {
        begin_stop();
        return;
    }
    resume_count();
}

// Shared by the end of the address and by a reload. A count of zero ends at once, which allows an
// address-only probe. A read starts clocking by itself, while a write waits until TXDR holds a
// byte.
void I2c::resume_count() {
    if (remaining_ == 0) {
        count_done();
        return;
    }
    if (reading_) {
        phase_ = Phase::read;
        byte_on_wire_ = true;
        schedule_bits(byte_bits);
        return;
    }
    phase_ = Phase::write;
    // to_load_ counts bytes still to be put into TXDR, remaining_ those not yet finished on the
    // wire. For two bytes, the first TXDR write leaves to_load_ at 1 and moves to the shifter, so
    // TXIS rises again. The second leaves 0 and waits in TXDR; byte_sent() loads it later with
    // TXIS down.
    to_load_ = remaining_;
    if (!(isr_ & r::ISR_TXE)) {  // TXDR written ahead of time
        --to_load_;
        load_shifter();
    } else {
        isr_ |= r::ISR_TXIS;
    }
}

// Needs a full TXDR and a free wire. TXE rises each time, but TXIS only while the count still
// wants bytes.
void I2c::load_shifter() {
    shift_ = txdr_;
    isr_ |= r::ISR_TXE;
    byte_on_wire_ = true;
    if (to_load_ > 0)
        isr_ |= r::ISR_TXIS;
    else
        isr_ &= ~r::ISR_TXIS;
    schedule_bits(byte_bits);
}

void I2c::byte_sent() {
    byte_on_wire_ = false;
    ++byte_index_;
    const bool acked = !refused(byte_index_) && target_ != nullptr && target_->write_byte(shift_);
    // A byte that is not acknowledged is logged too, since it was on the wire.
    log_.back().bytes.push_back(shift_);
    if (ctx_.wire_tap) ctx_.wire_tap->i2c_byte(wire_from_, wire_bit(), shift_, acked);
    --remaining_;
    if (!acked) {
        isr_ |= r::ISR_NACKF;
        begin_stop();
        return;
    }
    if (stop_requested_) {
        begin_stop();
        return;
    }
    if (remaining_ == 0) {
        count_done();
        return;
    }
    if (!(isr_ & r::ISR_TXE)) load_shifter();
    // else TXIS is up and SCL is stretched until TXDR is written
}

void I2c::byte_received() {
    byte_on_wire_ = false;
    const std::uint8_t b = target_ != nullptr ? target_->read_byte() : 0xFF;
    log_.back().bytes.push_back(b);
    // The master acknowledges every byte but the last of a count.
    if (ctx_.wire_tap)
        ctx_.wire_tap->i2c_byte(wire_from_, wire_bit(), b,
                                !stop_requested_ && (remaining_ > 1 || (cr2_ & r::CR2_RELOAD)));
    if (isr_ & r::ISR_RXNE) {
        // RXDR still full: SCL is stretched until software reads it.
        rx_stalled_ = true;
        // Nothing is scheduled and remaining_ is left alone; read_rxdr() hands the byte to
        // deliver() later.
        stalled_byte_ = b;
        return;
    }
    deliver(b);
}

// Counting happens here and not on arrival, so a stalled last byte holds back TC or the STOP until
// the byte before it has been read.
void I2c::deliver(std::uint8_t b) {
    rxdr_ = b;
    isr_ |= r::ISR_RXNE;
    --remaining_;
    if (stop_requested_) {
        begin_stop();
        return;
    }
    if (remaining_ == 0) {
        // The master NACKs the last byte of a count unless RELOAD follows.
        count_done();
        return;
    }
    byte_on_wire_ = true;
    schedule_bits(byte_bits);
}

// RELOAD takes precedence over AUTOEND. In the held phase no event is pending, and the transfer
// goes on only through a CR2 write.
void I2c::count_done() {
    if (cr2_ & r::CR2_RELOAD) {
        isr_ |= r::ISR_TCR;
        phase_ = Phase::held;
    } else if (cr2_ & r::CR2_AUTOEND) {
        begin_stop();
    } else {
        isr_ |= r::ISR_TC;
        phase_ = Phase::held;
    }
}

// NACKF is left standing so software can still see why the transfer ended.
void I2c::begin_stop() {
    phase_ = Phase::stopping;
    byte_on_wire_ = false;
    isr_ &= ~(r::ISR_TXIS | r::ISR_TC | r::ISR_TCR);
    schedule_bits(stop_bits);
}

void I2c::stop_done() {
    if (ctx_.wire_tap) ctx_.wire_tap->i2c_stop(wire_from_, wire_bit());
    phase_ = Phase::idle;
    busy_ = false;
    stop_requested_ = false;
    cr2_ &= ~(r::CR2_START | r::CR2_STOP);
    isr_ |= r::ISR_STOPF;
    // This follows a refused address as well, so a target must accept stop() without a successful
    // start().
    if (target_ != nullptr) target_->stop();
}

void I2c::reset_logic() {
    // The lines are released mid-transfer; no STOP condition is formed.
    if (ctx_.wire_tap && busy_) ctx_.wire_tap->i2c_release(ctx_.clock.now());
    // Without the cancel, the old phase's end could fire into a transfer started after PE is set
    // again.
    ctx_.clock.cancel(event_);
    phase_ = Phase::idle;
    busy_ = false;
    byte_on_wire_ = false;
    stop_requested_ = false;
    rx_stalled_ = false;
    remaining_ = to_load_ = 0;
    isr_ = r::ISR_reset;
    cr2_ &= ~(r::CR2_START | r::CR2_STOP);
}

void I2c::fire() {
    switch (phase_) {
        case Phase::address: address_done(); break;
        case Phase::write:
            if (byte_on_wire_) byte_sent();
            break;
        case Phase::read:
            if (byte_on_wire_) byte_received();
            break;
        case Phase::stopping: stop_done(); break;
        default: break;
    }
    // The line is worked out once, after the handler has settled all its flags.
    update_irq();
}

void I2c::update_irq() {
    const std::uint32_t isr = isr_;
    const bool level = ((cr1_ & r::CR1_TXIE) && (isr & r::ISR_TXIS)) ||
                       ((cr1_ & r::CR1_RXIE) && (isr & r::ISR_RXNE)) ||
                       ((cr1_ & r::CR1_ADDRIE) && (isr & r::ISR_ADDR)) ||
                       ((cr1_ & r::CR1_NACKIE) && (isr & r::ISR_NACKF)) ||
                       ((cr1_ & r::CR1_STOPIE) && (isr & r::ISR_STOPF)) ||
                       ((cr1_ & r::CR1_TCIE) && (isr & (r::ISR_TC | r::ISR_TCR))) ||
                       ((cr1_ & r::CR1_ERRIE) && (isr & (r::ISR_BERR | r::ISR_ARLO | r::ISR_OVR)));
    // set_irq is called only when the level changes, so a new path that alters isr_ or the enables
    // in cr1_ must also end in this method.
    if (level != irq_level_) {
        irq_level_ = level;
        if (ctx_.set_irq) ctx_.set_irq(irq_line, level);
    }
}

}  // namespace sim
